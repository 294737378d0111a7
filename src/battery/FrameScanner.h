// The one place that says what counts as a frame on a battery bus.
//
// A packet lexer for the Shinwa frame (7E, address, CID, LEN, LEN payload
// bytes, checksum, end byte): it is fed the bytes of the wire as they come,
// in pieces of any size, and hands out what they hold, in order, as
// classified pieces: a frame with a good checksum, a frame whose checksum is
// wrong, a frame cut short (at the end of the input only), and noise (bytes
// that belong to no frame). Every byte fed goes out in exactly one piece.
//
// It hunts for the start byte anywhere in the input. A start byte whose
// length byte makes the frame longer than the scanner takes, or whose frame
// turns out bad, or is cut short by the end of the input, while a good frame
// begins inside it, was a false start: its bytes up to the next start byte
// are noise, and the scan resumes there. So a 0x7E inside noise never
// swallows a real frame that follows it. A frame not yet whole is waited
// for, whatever begins inside it (its payload may hold a good frame), so the
// pieces do not depend on how the input was cut.
//
// The end byte is passed on, not judged: a frame is complete with the byte
// after its checksum byte, whatever its value (endOk tells whether it was
// 0x0D).
//
// No I/O; usable on any byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class FrameScanner {
public:
    // The longest frame there is: 255 payload bytes.
    static constexpr int MAX_FRAME = 255 + 6;

    enum class Kind {
        FRAME,         // a whole frame with a good checksum
        BAD_CHECKSUM,  // a whole frame whose checksum byte is wrong
        CUT,           // a frame that had begun when the input ended
        NOISE,         // bytes of no frame
    };

    struct Piece {
        Kind kind = Kind::NOISE;
        // The piece's bytes; valid until the scanner is next fed or reset.
        const uint8_t* bytes = nullptr;
        int size = 0;
        // FRAME and BAD_CHECKSUM: the frame's fields.
        uint8_t address = 0;
        uint8_t cid = 0;
        int payloadLength = 0;  // the payload starts at bytes + 4
        bool endOk = false;     // the end byte was 0x0D
        // FRAME: a byte-for-byte copy of the request given to expect().
        bool copy = false;
    };

    // `maxFrame`: frames longer than this (by their length byte) are false
    // starts; 6 to MAX_FRAME.
    explicit FrameScanner(int maxFrame = MAX_FRAME);

    // Forgets every byte held and the request.
    void reset();
    // The request just sent: a frame equal to it is marked as a copy.
    void expect(const uint8_t* request, int size);
    // Takes more bytes of the stream.
    void feed(const uint8_t* bytes, size_t size);
    // The next piece that the bytes fed so far decide; false when none (the
    // bytes held may still become a frame).
    bool next(Piece* out);
    // The input has ended: hands out the rest, one piece per call (a frame
    // begun is CUT, or noise when a good frame begins inside it; noise
    // before it comes first). False when nothing is left.
    bool finish(Piece* out);
    // True while bytes are held that may still become a frame (a start byte
    // has come). Noise is held too, until a start byte or the end of the
    // input ends its run.
    bool frameBegun() const { return firstStart(consumed) < buffer.size(); }
    // The fewest bytes that must still be fed before a good frame (a FRAME
    // piece) can be handed out: the rest of the frame begun at the head of
    // the bytes held (nothing goes out before its own bytes decide it; a
    // whole shortest frame while its length byte has not come); for a bad
    // frame held while a frame begun inside it may turn out good, the rest
    // of the shortest of those, or a whole shortest frame after them. At
    // least 1. (A bad frame may go out sooner, once what begins inside it
    // is shown to be no frame.) A reader of a wire that brings a byte at a
    // time may wait that many bytes' time without finding a frame any later.
    int bytesToFrame() const;

private:
    // What the bytes at `at` (a start byte) are as the start of a frame.
    enum class Start { WHOLE_GOOD, WHOLE_BAD, TOO_LONG, PARTIAL };
    Start examine(size_t at, int* length) const;
    // The first start byte from `at` on (buffer.size() when none).
    size_t firstStart(size_t at) const;
    // The first start byte after `at` (buffer.size() when none).
    size_t nextStart(size_t at) const;
    // True when a whole good frame starts after `from` and before `to`.
    bool goodFrameWithin(size_t from, size_t to) const;
    // True when a frame begun at `at` may still turn out good.
    bool mayBecomeGood(size_t at) const;
    // Hands out `size` bytes from the head as a piece of `kind`.
    Piece take(Kind kind, int size);

    int maxFrame;
    std::vector<uint8_t> buffer;  // bytes fed and not yet handed out, from `consumed`
    size_t consumed = 0;
    std::vector<uint8_t> request;
};

// Which frame on the wire is the answer to a request: the rule of every
// exchange with a pack, apart from the I/O (no I/O here; usable on any byte
// buffer).
//
// The bytes read after a request go through a FrameScanner, and each piece
// is judged against the request:
//   - a frame from the requested address with the request's CID is the
//     answer, wherever it starts, whatever came before it;
//   - a byte-for-byte copy of the request is an echo (an adapter that hears
//     its own transmission). Only the lockout write is answered with a copy
//     of itself: for a request with a payload, the first copy is the answer
//     when nothing else answers before the attempt ends, and a second copy
//     is the answer after the echo. What the exchange just before showed of
//     the bus (BusEcho) decides at once: on a bus whose last answer came
//     without an echo the first copy is the answer; on one whose last answer
//     followed an echo the first copy is the echo;
//   - a frame from another address decides the exchange: it is handed out
//     as such (the caller says "This is not my frame" and fails);
//   - frames of the pack with another CID (a late answer to an earlier
//     request), bad checksums, cut frames and noise are counted and skipped.
// Whether a bus echoes is judged afresh from the bytes of each exchange; it
// is never remembered beyond the next one.
#pragma once

#include "battery/FrameScanner.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// What the scanner's pieces were, counted per pack (and summed per bus).
struct WireCounts {
    uint64_t answers = 0;       // frames taken as the answer
    uint64_t echoes = 0;        // copies of the request not taken as the answer
    uint64_t otherAddress = 0;  // frames from another address
    uint64_t otherCid = 0;      // frames of the pack with another CID
    uint64_t badChecksum = 0;   // frames whose checksum was wrong
    uint64_t cut = 0;           // frames cut short
    uint64_t noiseBytes = 0;    // bytes of no frame
    uint64_t unanswered = 0;    // attempts that ended without an answer

    WireCounts& operator+=(const WireCounts& o);
    WireCounts& operator-=(const WireCounts& o);
    bool operator==(const WireCounts& o) const;
};

// Every count once: its key in the status document, its label for a person,
// its metric (zelmord_pack_<metric>_total) and what that says.
struct WireCountField {
    const char* key;     // "badChecksum"
    const char* label;   // "bad checksums"
    const char* metric;  // "bad_checksum_frames"
    const char* help;    // "frames whose checksum was wrong"
    uint64_t WireCounts::*member;
};
const int WIRE_COUNT_FIELDS = 8;
extern const WireCountField wireCountFields[WIRE_COUNT_FIELDS];

// What a pack's side of the wire showed over some exchanges, for a person:
// the first that applies.
enum class WireVerdict {
    ANSWERED,       // the pack answered
    OTHER_ADDRESS,  // frames came from another address
    BAD_CHECKSUM,   // frames came with bad checksums
    OTHER_CID,      // frames of the pack answering other requests (a late or a talking pack)
    NOISE,          // only bytes that form no whole frame
    ECHO_ONLY,      // only the echo of the requests
    SILENT,         // nothing at all
};
WireVerdict wireVerdict(const WireCounts& c);
// What it means and what to check, in one line.
const char* wireVerdictText(WireVerdict v);

// A piece as judged against the request.
enum class PieceClass { ANSWER, ECHO_FRAME, OTHER_ADDRESS, OTHER_CID, BAD_CHECKSUM, CUT, NOISE };
// "ANSWER", "ECHO", "OTHER ADDRESS", "OTHER CID", "BAD CHECKSUM", "CUT", "NOISE".
const char* pieceClassName(PieceClass c);

// What the last answered exchange showed of the bus.
enum class BusEcho {
    UNKNOWN,  // nothing answered yet, or the last exchange was not answered
    ECHOES,   // its answer came after an echo of the request
    NO_ECHO,  // its answer came with no echo before it
};

class AnswerFinder {
public:
    enum Result {
        PENDING,  // no answer yet
        ANSWER,   // frame() is the answer
        FOREIGN,  // frame() is a frame from another address
    };
    // Each piece as it is judged, in the order of the wire (a copy of the
    // request waiting to be judged is shown when it is).
    using Listener = std::function<void(PieceClass what, const FrameScanner::Piece& piece)>;

    // `maxFrame`: the longest frame taken (longer ones are false starts).
    // `address`: the pack's address; a frame answers only when its address
    // byte equals it.
    AnswerFinder(int maxFrame, int address);

    void setListener(Listener listener) { listener_ = std::move(listener); }

    // A new attempt with `request` (the frame just sent): forgets what the
    // last attempt held.
    // `echo`: what the exchange before showed of the bus (see above).
    void begin(const uint8_t* request, int size, BusEcho echo = BusEcho::UNKNOWN);
    // Bytes read in this attempt.
    Result feed(const uint8_t* bytes, size_t size);
    // The attempt's time is up: judges what is held (a frame begun is cut;
    // a lone copy of a request with a payload is its answer). An attempt
    // that ends without an answer or a foreign frame counts as unanswered.
    Result end();
    // True while the bytes held may still become a frame: the attempt is
    // worth its extra time. (A copy of the request waiting to be judged is
    // judged when the attempt's normal wait ends.)
    bool waiting() const { return scanner.frameBegun(); }
    // The fewest bytes still to come before this attempt can be decided by
    // a frame (FrameScanner::bytesToFrame).
    int bytesToFrame() const { return scanner.bytesToFrame(); }
    // Whether this attempt has shown an echo of its request.
    bool echoSeen() const { return echoSeen_; }
    // The CID of the request of this attempt.
    uint8_t requestCid() const { return requestCid_; }

    // The deciding frame (ANSWER or FOREIGN), until the next begin().
    const uint8_t* frame() const { return decided.data(); }
    int frameSize() const { return static_cast<int>(decided.size()); }

    // Everything counted since construction.
    const WireCounts& counts() const { return counts_; }

private:
    Result judge(const FrameScanner::Piece& piece);
    Result decide(PieceClass what, const FrameScanner::Piece& piece, Result result);
    void show(PieceClass what, const FrameScanner::Piece& piece);
    void resolveCopyAsEcho();

    FrameScanner scanner;
    int address;
    uint8_t requestCid_ = 0;
    bool requestHasPayload = false;
    BusEcho busEcho = BusEcho::UNKNOWN;
    bool echoSeen_ = false;
    std::vector<uint8_t> pendingCopy;  // a copy of a request with a payload, not yet judged
    std::vector<uint8_t> decided;
    bool done = false;  // the attempt is decided (or has ended)
    Result outcome = PENDING;
    WireCounts counts_;
    Listener listener_;
};

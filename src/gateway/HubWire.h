// Wire form of hub messages: length-prefixed binary frames over TCP.
//
// The layout is described in docs/hub-protocol.md. All numbers are
// big-endian. Everything read here comes from the network: every length is
// checked against the bytes actually present before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class cObjectList;

namespace hubwire {

const uint8_t kVersion = 1;
// Bytes of the length field that starts every frame.
const size_t kLengthSize = 4;
// Bytes of the frame header after the length field: version, message type,
// flags (2), send time (8), object count (4).
const size_t kHeaderSize = 16;
// Bytes of an object header: type (4) and field length (4).
const size_t kObjectHeaderSize = 8;
// Largest value of the length field (the frame without its length field).
const uint32_t kMaxBody = 1024 * 1024;

// Appends big-endian fields to a byte vector.
class Writer {
public:
    explicit Writer(std::vector<unsigned char>& out) : out(out) {}
    void u8(uint8_t v) { out.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void f32(float v);
    // Text: u32 byte count, then the bytes (no terminator).
    void text(const std::string& v);

private:
    std::vector<unsigned char>& out;
};

// Reads big-endian fields from a bounded byte range. A read past the end, or
// a malformed text, sets the reader bad; later reads then give zeros.
class Reader {
public:
    Reader(const unsigned char* data, size_t size) : p(data), left(size) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    float f32();
    // A text's byte count must fit in what is left, and a text holds no NUL.
    std::string text();
    // Steps over `n` bytes; false (and bad) when fewer are left.
    bool skip(size_t n) { return take(n); }
    // The next byte to be read.
    const unsigned char* position() const { return p; }
    bool ok() const { return good; }
    size_t remaining() const { return left; }

private:
    bool take(size_t n);
    const unsigned char* p;
    size_t left;
    bool good = true;
    const unsigned char* cur = nullptr;
};

// Deletes a received list together with its objects.
struct ListDeleter {
    void operator()(cObjectList* list) const;
};
using ListPtr = std::unique_ptr<cObjectList, ListDeleter>;

// Appends one frame holding the list's message type, `sentAt` and its
// objects, in list order, to `out`. Returns 0, or -1 (nothing appended) when
// the frame would exceed kMaxBody or an object pointer is null.
int encodeFrame(const cObjectList& list, uint64_t sentAt, std::vector<unsigned char>& out);

enum Status {
    NEED_MORE = 0,  // no complete frame at the start of the buffer yet
    FRAME = 1,      // a frame was decoded into `list`
    SKIP = 2,       // a frame of sound length but bad contents: drop `frameSize` bytes
    RESET = 3       // the length field itself is impossible: the stream is lost
};

struct Decoded {
    Status status = NEED_MORE;
    // Bytes the frame takes at the start of the buffer (FRAME and SKIP).
    size_t frameSize = 0;
    // FRAME: the list, with its message type, send time and every object
    // (types without a class of their own as plain objects with no fields).
    ListPtr list;
    // SKIP and RESET: why.
    std::string error;
};

// Decodes the frame at the start of `data`. Never reads outside
// [data, data + size). Bytes after the first frame are left alone.
Decoded decodeFrame(const unsigned char* data, size_t size);

// Milliseconds since the epoch, now.
uint64_t nowMs();

}  // namespace hubwire

/*
 * Builds and parses the length-prefixed binary frames of hub messages. Writer appends big-endian
 * fields to a caller's vector, and Reader takes them from a bounded range. A Reader goes bad on
 * its first short or malformed read, so callers can read a run of fields and check ok() once.
 * encodeFrame writes zero placeholders for the frame and object lengths and patches them once the
 * sizes are known. decodeFrame checks the length prefix, then the header, then each object in
 * turn, and builds a list that ListDeleter frees together with its objects.
 */
#include "gateway/HubWire.h"

#include "gateway/cObject.h"
#include "gateway/cObjectList.h"

#include <chrono>
#include <cstring>

namespace hubwire {

// Each field goes in with one insert of its bytes, not a push per byte.
void Writer::u16(uint16_t v)
{
    const unsigned char b[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    out.insert(out.end(), b, b + 2);
}

void Writer::u32(uint32_t v)
{
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    out.insert(out.end(), b, b + 4);
}

void Writer::u64(uint64_t v)
{
    unsigned char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
    out.insert(out.end(), b, b + 8);
}

void Writer::f32(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u32(bits);
}

void Writer::text(const std::string& v)
{
    u32(static_cast<uint32_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
}

// Every read goes through here. On success `cur` points at the bytes just taken and `p` moves past
// them. On failure the reader stays bad and `left` drops to 0, so remaining() reports 0 and no
// later take can succeed.
bool Reader::take(size_t n)
{
    if (!good || left < n) {
        good = false;
        left = 0;
        return false;
    }
    cur = p;
    p += n;
    left -= n;
    return true;
}

uint8_t Reader::u8()
{
    return take(1) ? cur[0] : 0;
}

uint16_t Reader::u16()
{
    if (!take(2))
        return 0;
    return static_cast<uint16_t>((cur[0] << 8) | cur[1]);
}

uint32_t Reader::u32()
{
    if (!take(4))
        return 0;
    return (static_cast<uint32_t>(cur[0]) << 24) | (static_cast<uint32_t>(cur[1]) << 16) |
           (static_cast<uint32_t>(cur[2]) << 8) | static_cast<uint32_t>(cur[3]);
}

uint64_t Reader::u64()
{
    // The high word is read first, matching Writer::u64. After a failed first read the second also
    // gives 0, so the result is 0.
    uint64_t high = u32();
    uint64_t low = u32();
    return (high << 32) | low;
}

float Reader::f32()
{
    uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::string Reader::text()
{
    uint32_t n = u32();
    if (!good)
        return std::string();
    // The count is checked against `left` before anything is consumed. A text holding a NUL byte,
    // such as "a\0b", makes the reader bad and yields an empty string.
    if (n > left || std::memchr(p, 0, n) != nullptr) {
        good = false;
        left = 0;
        return std::string();
    }
    // This cannot fail, because n <= left was checked above.
    take(n);
    return std::string(reinterpret_cast<const char*>(cur), n);
}

void ListDeleter::operator()(cObjectList* list) const
{
    if (list) {
        list->deleteObjects();
        delete list;
    }
}

int encodeFrame(const cObjectList& list, uint64_t sentAt, std::vector<unsigned char>& out)
{
    // A failed encode trims `out` back to `start`, so bytes the caller already had in the vector,
    // such as earlier frames, are kept.
    const size_t start = out.size();
    Writer w(out);
    w.u32(0);  // length, filled in below
    w.u8(kVersion);
    w.u8(list.getMsgType());
    w.u16(0);  // flags
    w.u64(sentAt);
    w.u32(static_cast<uint32_t>(list.numObjects()));
    for (int i = 0; i < list.numObjects(); ++i) {
        const cObject* object = list.at(i);
        if (!object) {
            out.resize(start);
            return -1;
        }
        w.u32(object->getType());
        const size_t lengthAt = out.size();
        w.u32(0);
        object->serialize(out);
        // Bytes that serialize appended, not counting the 4-byte placeholder it patches below.
        const size_t fields = out.size() - lengthAt - 4;
        // The size is checked after every object, so encoding stops on the first object that
        // pushes the body, which excludes the 4-byte prefix, past kMaxBody.
        if (out.size() - start - kLengthSize > kMaxBody) {
            out.resize(start);
            return -1;
        }
        for (int k = 0; k < 4; ++k)
            out[lengthAt + static_cast<size_t>(k)] = static_cast<unsigned char>(fields >> (24 - 8 * k));
    }
    // The body is at most kMaxBody here, so it fits in the 4 big-endian bytes written below.
    const size_t body = out.size() - start - kLengthSize;
    for (int k = 0; k < 4; ++k)
        out[start + static_cast<size_t>(k)] = static_cast<unsigned char>(body >> (24 - 8 * k));
    return 0;
}

Decoded decodeFrame(const unsigned char* data, size_t size)
{
    Decoded d;
    // Fewer than 4 bytes: NEED_MORE, with frameSize 0.
    if (size < kLengthSize)
        return d;
    Reader lengthReader(data, kLengthSize);
    const uint32_t body = lengthReader.u32();
    // A length outside these bounds cannot belong to any frame, so the stream position is lost.
    // This is decided before waiting for the rest of the bytes.
    if (body < kHeaderSize || body > kMaxBody) {
        d.status = RESET;
        d.error = "frame length " + std::to_string(body) + " outside " + std::to_string(kHeaderSize) +
                  ".." + std::to_string(kMaxBody);
        return d;
    }
    // size >= kLengthSize here, so the subtraction cannot wrap.
    if (size - kLengthSize < body)
        return d;  // NEED_MORE
    d.frameSize = kLengthSize + body;

    Reader r(data + kLengthSize, body);
    const uint8_t version = r.u8();
    const uint8_t msgType = r.u8();
    r.u16();  // flags: none defined, ignored
    const uint64_t sentAt = r.u64();
    const uint32_t count = r.u32();
    // The version is checked only after frameSize is set, so a SKIP still tells the caller how
    // many bytes to drop.
    if (version != kVersion) {
        d.status = SKIP;
        d.error = "protocol version " + std::to_string(version) + " (expected " +
                  std::to_string(kVersion) + ")";
        return d;
    }
    // Each object needs at least 8 header bytes, so a count that cannot fit is rejected before the
    // loop. For example, 40 remaining bytes allow at most 5 objects.
    if (count > r.remaining() / kObjectHeaderSize) {
        d.status = SKIP;
        d.error = "object count " + std::to_string(count) + " does not fit in the frame";
        return d;
    }

    ListPtr list(new cObjectList);
    list->setMsgType(msgType);
    list->setSentAt(sentAt);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t type = r.u32();
        const uint32_t length = r.u32();
        // ok() catches a short object header, and the length test keeps the fields inside this
        // frame.
        if (!r.ok() || length > r.remaining()) {
            d.status = SKIP;
            d.error = "object " + std::to_string(i) + " runs past the end of the frame";
            return d;
        }
        const unsigned char* fields = r.position();
        r.skip(length);
        cObject* object = cObject::create(type);
        // The object is added before it is parsed, so on failure the returned `list` goes out of
        // scope and frees it with the others.
        list->add(object);
        if (object->parse(fields, length) != 0) {
            d.status = SKIP;
            d.error = "object " + std::to_string(i) + " of type " + std::to_string(type) +
                      " has malformed fields";
            return d;
        }
    }
    // Leftover bytes inside the declared length make the frame SKIP, not FRAME.
    if (r.remaining() != 0) {
        d.status = SKIP;
        d.error = std::to_string(r.remaining()) + " bytes after the last object";
        return d;
    }
    d.status = FRAME;
    d.list = std::move(list);
    return d;
}

uint64_t nowMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace hubwire

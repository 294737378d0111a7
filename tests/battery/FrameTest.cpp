// Shinwa frames: request encoding and byte-by-byte reply reassembly.

#include "battery/ShinwaReply.h"
#include "battery/ShinwaRequest.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The 300-byte buffer holds the longest request, 255 payload bytes + 6. An empty payload is passed
// as nullptr, and a failed encode gives an empty vector.
Bytes encode(uint8_t address, uint8_t cid, const Bytes& payload)
{
    ShinwaRequest r(address, cid, payload.empty() ? nullptr : payload.data(), static_cast<uint8_t>(payload.size()));
    uint8_t out[300];
    int n = r.encode(out, sizeof out);
    return n < 0 ? Bytes() : Bytes(out, out + n);
}

// A well-formed answer frame (end byte 0D).
Bytes frame(uint8_t address, uint8_t cid, const Bytes& payload)
{
    Bytes f = {0x7E, address, cid, static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(ShinwaRequest::checksum(f.data(), static_cast<int>(f.size())));
    f.push_back(0x0D);
    return f;
}

// Index of the byte on which feed() first returned 1, or -1.
int completesAt(ShinwaReply& reply, const Bytes& bytes)
{
    for (size_t i = 0; i < bytes.size(); ++i)
        if (reply.feed(bytes[i]) == 1)
            return static_cast<int>(i);
    return -1;
}

// Expected bytes for requests with three addresses, the CIDs 0x01, 0x5E and 0xE4, and a two-byte
// write on CID 0xF2.
TEST(ShinwaRequest, EncodesTheKnownFrames)
{
    struct Case {
        uint8_t address, cid;
        Bytes payload, expected;
    } cases[] = {
        {1, 0x01, {}, {0x7E, 0x01, 0x01, 0x00, 0xFE, 0x0D}},
        {2, 0x01, {}, {0x7E, 0x02, 0x01, 0x00, 0xFC, 0x0D}},
        {16, 0x01, {}, {0x7E, 0x10, 0x01, 0x00, 0xE0, 0x0D}},
        {1, 0x5E, {}, {0x7E, 0x01, 0x5E, 0x00, 0xFC, 0x0D}},
        {1, 0xE4, {}, {0x7E, 0x01, 0xE4, 0x00, 0xF8, 0x0D}},
        {1, 0xF2, {0x02, 0x58}, {0x7E, 0x01, 0xF2, 0x02, 0x02, 0x58, 0x18, 0x0D}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encode(c.address, c.cid, c.payload), c.expected)
            << "address " << int(c.address) << " cid " << int(c.cid);
}

TEST(ShinwaRequest, EncodeNeedsRoomBeyondTheFrameAndWritesNothingOtherwise)
{
    const uint8_t payload[2] = {0x02, 0x58};
    ShinwaRequest r(1, 0xF2, payload, 2);
    uint8_t out[8];
    // The 8-byte frame fits exactly into 8 bytes.
    EXPECT_EQ(r.encode(out, 8), 8);

    uint8_t untouched[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    // One byte short gives -1, and the check below shows not a single byte is written.
    EXPECT_EQ(r.encode(untouched, 7), -1);
    for (uint8_t b : untouched)
        EXPECT_EQ(b, 0xAA);

    // The payload is a copy: the caller's bytes may go away.
    uint8_t temporary[2] = {0x01, 0x2C};
    // The payload bytes are overwritten after construction, and the encoded frame must still hold
    // 01 2C.
    ShinwaRequest copy(1, 0xF2, temporary, 2);
    temporary[0] = temporary[1] = 0;
    ASSERT_EQ(copy.encode(out, sizeof out), 8);
    EXPECT_EQ(out[4], 0x01);
    EXPECT_EQ(out[5], 0x2C);
}

TEST(ShinwaReply, ReassemblesFramesAmongNoiseAndChecksumErrors)
{
    const Bytes good = {0x7E, 0x01, 0x01, 0x00, 0xFE, 0x0D};
    const Bytes badCrc = {0x7E, 0x01, 0x01, 0x00, 0xFF, 0x0D};
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // completesAt is the index of the byte on which feed() first returned 1. "any end byte" still
    // completes on its 0x00, so the end byte is not checked. After a 6-byte bad frame, the good
    // one completes at index 11 and one CRC error is logged.
    struct Case {
        const char* name;
        Bytes bytes;
        int completesAt;
        int crcErrors;
    } cases[] = {
        {"plain telemetry request", good, 5, 0},
        {"any end byte", {0x7E, 0x01, 0x01, 0x00, 0xFE, 0x00}, 5, 0},
        {"leading noise dropped", join({0x00, 0xFF}, good), 7, 0},
        {"bad checksum then good frame", join(badCrc, good), 11, 1},
        {"cut before the end byte", {0x7E, 0x01, 0x01, 0x00, 0xFE}, -1, 0},
        {"no start byte", {0x01, 0x01, 0x00, 0xFE, 0x0D}, -1, 0},
    };
    for (const Case& c : cases) {
        // Collects log output for this case only, so the CRC errors counted belong to this stream.
        LogCapture log;
        ShinwaReply reply(128);
        EXPECT_EQ(completesAt(reply, c.bytes), c.completesAt) << c.name;
        EXPECT_EQ(log.count("CRC error", "ShinwaReply"), c.crcErrors) << c.name;
        if (c.completesAt >= 0) {
            EXPECT_EQ(reply.address, 1) << c.name;
            EXPECT_EQ(reply.cid, 1) << c.name;
            uint8_t out[128];
            // The frame has no payload, so 0 bytes are copied.
            EXPECT_EQ(reply.payload(out, sizeof out), 0) << c.name;
            // The frame is kept: more bytes change nothing.
            EXPECT_EQ(reply.feed(0x7E), 1) << c.name;
            // count is 5 for this 6-byte frame: start, header and checksum, without the end byte.
            EXPECT_EQ(reply.count, 5) << c.name;
        }
    }
}

TEST(ShinwaReply, CopiesThePayloadOnlyIntoARoomyEnoughOutput)
{
    ShinwaReply reply(128);
    ASSERT_EQ(completesAt(reply, frame(1, 0x01, {0x05, 0x00, 0x00})), 8);
    // 4 header bytes + 3 payload bytes + checksum; the end byte is not counted.
    EXPECT_EQ(reply.count, 8);
    uint8_t out[128] = {0};
    // Two bytes of room cannot take the 3-byte payload, so the call fails and out[0] stays 0.
    EXPECT_EQ(reply.payload(out, 2), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(reply.payload(out, 128), 3);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x05, 0x00, 0x00}));

    ShinwaReply incomplete(128);
    // Before any frame completes, there is no payload to hand out.
    EXPECT_EQ(incomplete.payload(out, 128), -1);
}

TEST(ShinwaReply, TakesAtMost122PayloadBytesInA128ByteBuffer)
{
    // Documented limit: 4 header bytes + 122 payload bytes + checksum fill 127.
    Bytes largest(122, 0x11), tooLarge(123, 0x22);
    ShinwaReply a(128);
    // Index 127 is the end byte of a 128-byte frame, while count fills 127 of the buffer's 128
    // bytes.
    EXPECT_EQ(completesAt(a, frame(1, 0x01, largest)), 127);
    uint8_t out[128];
    EXPECT_EQ(a.payload(out, 128), 122);

    ShinwaReply b(128);
    // The 123-byte payload never completes, yet the next 7-byte frame completes on its last byte,
    // index 6.
    EXPECT_EQ(completesAt(b, frame(1, 0x01, tooLarge)), -1);
    // The parser is ready for the next frame.
    EXPECT_EQ(completesAt(b, frame(1, 0x01, {0x07})), 6);
}

TEST(ShinwaReply, StaysInsideItsBufferWhateverTheLengthByteSays)
{
    // LEN 255 in a 128-byte buffer, then a good frame.
    ShinwaReply reply(128);
    // A 261-byte frame whose payload is all start bytes never completes in 128 bytes, and the good
    // frame after it is still reassembled with its own address.
    EXPECT_EQ(completesAt(reply, frame(9, 0x01, Bytes(255, 0x7E))), -1);
    EXPECT_EQ(completesAt(reply, frame(2, 0x01, {0x01, 0x02})), 7);
    EXPECT_EQ(reply.address, 2);

    // Random streams into small buffers; AddressSanitizer guards the bounds.
    std::mt19937 rng(12345);
    for (int capacity = 0; capacity <= 16; ++capacity) {
        ShinwaReply small(capacity);
        uint8_t out[300];
        for (int i = 0; i < 5000; ++i) {
            // One draw in four forces a start byte, so false starts and header bytes come often.
            int b = (rng() % 4 == 0) ? 0x7E : static_cast<int>(rng() % 256);
            if (small.feed(b) == 1) {
                int p = small.payload(out, sizeof out);
                EXPECT_GE(p, 0);
                // Header and checksum, 4 + 1 bytes, must fit with the payload in the buffer's
                // capacity.
                EXPECT_LE(p + 5, capacity);
                break;
            }
        }
    }
    ShinwaReply none(0);
    // A buffer of capacity 0 cannot hold even an empty frame, so nothing completes and count stays
    // 0.
    EXPECT_EQ(completesAt(none, frame(1, 0x01, {})), -1);
    EXPECT_EQ(none.count, 0);
}

}  // namespace

// Feeds arbitrary bytes to the answer-frame parser, with the first byte
// choosing the buffer size, and checks what a completed frame claims: its
// payload copy stays within the stored frame and the frame's checksum holds.
//
// Then builds a well-formed frame from the input (address, command, payload
// that fits the buffer) and embeds it in noise taken from the input: noise
// before it (followed, when the noise holds a start byte, by enough filler for
// any frame begun in the noise to end) and noise after it. Unless the noise
// itself held a good frame, the parser must complete exactly at the frame's
// last byte, with its address, command and payload, and stay completed
// through the noise after it. With its checksum spoiled, the frame must not
// complete.
#include "battery/ShinwaReply.h"
#include "battery/ShinwaRequest.h"
#include "check.h"
#include "quiet_log.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Longest run of bytes after a start byte before its frame ends (address,
// command, length, 255 payload bytes, checksum, end byte).
const size_t kLongestFrameRest = 3 + 255 + 2;

void checkCompleted(const ShinwaReply& reply)
{
    uint8_t out[256];
    int p = reply.payload(out, sizeof out);
    FUZZ_CHECK(p >= 0 && p + 5 == reply.count && reply.count <= reply.capacity);
    FUZZ_CHECK(reply.buffer[0] == SHINWA_START && reply.buffer[3] == p);
    FUZZ_CHECK(ShinwaRequest::checksum(reply.buffer, reply.count - 1) == reply.buffer[reply.count - 1]);
    FUZZ_CHECK(p == 0 || reply.payload(out, p - 1) == -1);
}

void embeddedFrame(int capacity, const uint8_t* data, size_t size)
{
    // A buffer of `capacity` bytes holds frames of up to capacity - 6
    // payload bytes (ShinwaReply.h).
    if (capacity < 6 || size < 4)
        return;
    const uint8_t address = data[0];
    const uint8_t cid = data[1];
    const bool spoiled = data[2] & 0x80;
    const uint8_t flip = static_cast<uint8_t>(1 + (data[2] & 0x7F));
    const size_t payloadLength = data[3] % (capacity - 6 + 1);
    data += 4;
    size -= 4;
    const size_t before = size > 0 ? data[0] % (size + 1) : 0;
    // Layout of the rest: noise before, payload, noise after.
    const uint8_t* noise = data;
    const size_t payloadAt = before;
    std::vector<uint8_t> frame = {SHINWA_START, address, cid, static_cast<uint8_t>(payloadLength)};
    for (size_t i = 0; i < payloadLength; ++i)
        frame.push_back(payloadAt + i < size ? data[payloadAt + i] : static_cast<uint8_t>(i));
    uint8_t sum = ShinwaRequest::checksum(frame.data(), static_cast<int>(frame.size()));
    frame.push_back(spoiled ? static_cast<uint8_t>(sum ^ flip) : sum);
    frame.push_back(SHINWA_END);
    const size_t afterAt = payloadAt + payloadLength < size ? payloadAt + payloadLength : size;

    ShinwaReply reply(capacity);
    for (size_t i = 0; i < before; ++i)
        if (reply.feed(noise[i]) == 1)
            return;  // the noise held a good frame
    if (std::memchr(noise, SHINWA_START, before)) {
        for (size_t i = 0; i < kLongestFrameRest; ++i)
            if (reply.feed(0) == 1)
                return;
    }
    for (size_t i = 0; i + 1 < frame.size(); ++i)
        FUZZ_CHECK(reply.feed(frame[i]) == 0);
    if (spoiled) {
        FUZZ_CHECK(reply.feed(frame.back()) == 0);
        return;
    }
    FUZZ_CHECK(reply.feed(frame.back()) == 1);
    checkCompleted(reply);
    uint8_t out[256];
    FUZZ_CHECK(reply.address == address && reply.cid == cid);
    FUZZ_CHECK(reply.payload(out, sizeof out) == static_cast<int>(payloadLength));
    FUZZ_CHECK(std::memcmp(out, frame.data() + 4, payloadLength) == 0);
    for (size_t i = afterAt; i < size; ++i)
        FUZZ_CHECK(reply.feed(data[i]) == 1);
    FUZZ_CHECK(reply.address == address && reply.payload(out, sizeof out) == static_cast<int>(payloadLength));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelmorfuzz::quietLogging(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int capacity = data[0] % 2 ? 128 : data[0] / 2;
    {
        ShinwaReply reply(capacity);
        for (size_t i = 1; i < size; ++i) {
            if (reply.feed(data[i]) != 1)
                continue;
            checkCompleted(reply);
            // A completed frame stays completed.
            FUZZ_CHECK(reply.feed(0x7E) == 1);
            break;
        }
    }
    embeddedFrame(capacity, data + 1, size - 1);
    return 0;
}

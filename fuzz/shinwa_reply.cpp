// Feeds arbitrary bytes to the answer-frame parser, with the first byte
// choosing the buffer size, and checks what a completed frame claims: its
// payload copy stays within the stored frame and the frame's checksum holds.
#include "battery/ShinwaReply.h"
#include "battery/ShinwaRequest.h"
#include "check.h"
#include "quiet_log.h"

#include <cstddef>
#include <cstdint>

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
    ShinwaReply reply(capacity);
    for (size_t i = 1; i < size; ++i) {
        if (reply.feed(data[i]) != 1)
            continue;
        uint8_t out[256];
        int p = reply.payload(out, sizeof out);
        FUZZ_CHECK(p >= 0 && p + 5 == reply.count && reply.count <= reply.capacity);
        FUZZ_CHECK(reply.buffer[0] == SHINWA_START && reply.buffer[3] == p);
        FUZZ_CHECK(ShinwaRequest::checksum(reply.buffer, reply.count - 1) == reply.buffer[reply.count - 1]);
        FUZZ_CHECK(reply.payload(out, p - 1) == -1);
        // A completed frame stays completed.
        FUZZ_CHECK(reply.feed(0x7E) == 1);
        break;
    }
    return 0;
}

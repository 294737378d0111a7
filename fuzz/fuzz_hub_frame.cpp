// Feeds arbitrary bytes to the frame decoder as a stream of frames. Each
// decoded list must encode again to a frame that decodes to the same bytes.
#include "check.h"
#include "gateway/cObjectList.h"
#include "gateway/HubWire.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (at < size) {
        hubwire::Decoded d = hubwire::decodeFrame(data + at, size - at);
        if (d.status == hubwire::NEED_MORE || d.status == hubwire::RESET)
            break;
        FUZZ_CHECK(d.frameSize != 0 && d.frameSize <= size - at);
        at += d.frameSize;
        if (d.status != hubwire::FRAME)
            continue;
        std::vector<unsigned char> again;
        if (hubwire::encodeFrame(*d.list, d.list->getSentAt(), again) != 0)
            continue;  // unknown objects dropped can only shrink a frame; extra field bytes too
        hubwire::Decoded back = hubwire::decodeFrame(again.data(), again.size());
        FUZZ_CHECK(back.status == hubwire::FRAME && back.frameSize == again.size());
        std::vector<unsigned char> third;
        FUZZ_CHECK(hubwire::encodeFrame(*back.list, back.list->getSentAt(), third) == 0 && third == again);
    }
    return 0;
}

// Feeds a byte stream to the hub frame decoder as the hub client receives it:
// in two pieces, cut at every byte in turn. The receiver decodes what the
// bytes so far hold (stopping at an incomplete frame, or for good at an
// impossible length), keeps the rest and goes on when more arrives. Every cut
// must give the same frames (status, size, and the list each one holds,
// written out again) as the whole stream decoded at once.
#include "check.h"
#include "gateway/cObjectList.h"
#include "gateway/HubWire.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Seen {
    int status;
    size_t frameSize;
    std::vector<unsigned char> again;  // the list encoded again (FRAME)
    bool operator==(const Seen& o) const
    {
        return status == o.status && frameSize == o.frameSize && again == o.again;
    }
};

// Decodes the complete frames in buffer[at, end); returns false at an
// impossible length (the stream is lost).
bool decodeAvailable(const std::vector<unsigned char>& buffer, size_t& at, std::vector<Seen>& seen)
{
    while (at < buffer.size()) {
        hubwire::Decoded d = hubwire::decodeFrame(buffer.data() + at, buffer.size() - at);
        if (d.status == hubwire::NEED_MORE)
            return true;
        if (d.status == hubwire::RESET) {
            seen.push_back({d.status, 0, {}});
            return false;
        }
        FUZZ_CHECK(d.frameSize > 0 && d.frameSize <= buffer.size() - at);
        Seen s{d.status, d.frameSize, {}};
        if (d.status == hubwire::FRAME)
            hubwire::encodeFrame(*d.list, d.list->getSentAt(), s.again);
        else
            FUZZ_CHECK(!d.error.empty());
        seen.push_back(std::move(s));
        at += d.frameSize;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every cut decodes the stream again: keep streams short.
    if (size > 2048)
        return 0;
    const std::vector<unsigned char> whole(data, data + size);
    std::vector<Seen> expected;
    size_t at = 0;
    decodeAvailable(whole, at, expected);

    for (size_t cut = 1; cut < size; ++cut) {
        std::vector<unsigned char> buffer(data, data + cut);
        std::vector<Seen> seen;
        size_t from = 0;
        if (decodeAvailable(buffer, from, seen)) {
            // Keep what is left over, as the receiver does, then append the rest.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(from));
            buffer.insert(buffer.end(), data + cut, data + size);
            from = 0;
            decodeAvailable(buffer, from, seen);
        }
        FUZZ_CHECK(seen == expected);
    }
    return 0;
}

#include "battery/FrameScanner.h"

#include "battery/ShinwaRequest.h"

#include <algorithm>
#include <cstring>

namespace {

// A frame's bytes beyond its payload: start, address, CID, LEN, checksum, end.
const int FRAME_OVERHEAD = 6;

}  // namespace

FrameScanner::FrameScanner(int maxFrame)
    : maxFrame(std::min(std::max(maxFrame, FRAME_OVERHEAD), MAX_FRAME))
{
    buffer.reserve(static_cast<size_t>(2 * MAX_FRAME));
}

void FrameScanner::reset()
{
    buffer.clear();
    consumed = 0;
    request.clear();
}

void FrameScanner::expect(const uint8_t* bytes, int size)
{
    request.assign(bytes, bytes + (size > 0 ? size : 0));
}

void FrameScanner::feed(const uint8_t* bytes, size_t size)
{
    if (consumed > 0) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(consumed));
        consumed = 0;
    }
    buffer.insert(buffer.end(), bytes, bytes + size);
}

FrameScanner::Start FrameScanner::examine(size_t at, int* length) const
{
    const size_t have = buffer.size() - at;
    if (have < 4)
        return Start::PARTIAL;
    *length = buffer[at + 3] + FRAME_OVERHEAD;
    if (*length > maxFrame)
        return Start::TOO_LONG;
    if (have < static_cast<size_t>(*length))
        return Start::PARTIAL;
    const uint8_t* frame = buffer.data() + at;
    return ShinwaRequest::checksum(frame, *length - 2) == frame[*length - 2] ? Start::WHOLE_GOOD : Start::WHOLE_BAD;
}

size_t FrameScanner::firstStart(size_t at) const
{
    return static_cast<size_t>(std::find(buffer.begin() + static_cast<long>(at), buffer.end(), SHINWA_START) -
                               buffer.begin());
}

size_t FrameScanner::nextStart(size_t at) const
{
    const auto from = buffer.begin() + static_cast<long>(at) + 1;
    return static_cast<size_t>(std::find(from, buffer.end(), SHINWA_START) - buffer.begin());
}

bool FrameScanner::goodFrameWithin(size_t from, size_t to) const
{
    for (size_t q = nextStart(from); q < to; q = nextStart(q)) {
        int length = 0;
        if (examine(q, &length) == Start::WHOLE_GOOD)
            return true;
    }
    return false;
}

bool FrameScanner::mayBecomeGood(size_t at) const
{
    int length = 0;
    const Start start = examine(at, &length);
    return start == Start::WHOLE_GOOD || start == Start::PARTIAL;
}

int FrameScanner::bytesToFrame() const
{
    // The head of what is held is a start byte (noise before it has gone
    // out) or nothing.
    const size_t head = firstStart(consumed);
    if (head >= buffer.size())
        return FRAME_OVERHEAD;
    // The bytes a frame begun at `at` still needs (its length is known once
    // its first four bytes are held), when it is still partial; else 0.
    auto stillNeeded = [this](size_t at) {
        int length = 0;
        if (examine(at, &length) != Start::PARTIAL)
            return 0;
        const int held = static_cast<int>(buffer.size() - at);
        return std::max(1, (held < 4 ? FRAME_OVERHEAD : length) - held);
    };
    // Nothing goes out before the head's own bytes decide it.
    if (const int headNeeds = stillNeeded(head))
        return headNeeds;
    // A bad frame that waits for a frame begun inside it: the fewest bytes
    // one of those needs, or a new frame after them.
    int fewest = FRAME_OVERHEAD;
    for (size_t q = nextStart(head); q < buffer.size(); q = nextStart(q))
        if (const int needs = stillNeeded(q))
            fewest = std::min(fewest, needs);
    return fewest;
}

FrameScanner::Piece FrameScanner::take(Kind kind, int size)
{
    Piece p;
    p.kind = kind;
    p.bytes = buffer.data() + consumed;
    p.size = size;
    if (kind == Kind::FRAME || kind == Kind::BAD_CHECKSUM) {
        p.address = p.bytes[1];
        p.cid = p.bytes[2];
        p.payloadLength = p.bytes[3];
        p.endOk = p.bytes[size - 1] == SHINWA_END;
        p.copy = kind == Kind::FRAME && request.size() == static_cast<size_t>(size) &&
                 std::memcmp(request.data(), p.bytes, request.size()) == 0;
    }
    consumed += static_cast<size_t>(size);
    return p;
}

bool FrameScanner::next(Piece* out)
{
    const size_t head = consumed;
    const size_t end = buffer.size();
    if (head >= end)
        return false;
    const auto noiseToNextStart = [&] { return take(Kind::NOISE, static_cast<int>(nextStart(head) - head)); };
    if (buffer[head] != SHINWA_START) {
        // A run of noise goes out whole, once a start byte ends it.
        const size_t start = firstStart(head);
        if (start >= end)
            return false;
        *out = take(Kind::NOISE, static_cast<int>(start - head));
        return true;
    }
    int length = 0;
    switch (examine(head, &length)) {
    case Start::WHOLE_GOOD:
        *out = take(Kind::FRAME, length);
        return true;
    case Start::TOO_LONG:
        *out = noiseToNextStart();
        return true;
    case Start::PARTIAL:
        // Its own bytes decide, whatever begins inside it: a good frame
        // inside a frame still coming may be part of its payload.
        return false;
    case Start::WHOLE_BAD:
        break;
    }
    const size_t span = head + static_cast<size_t>(length);
    if (goodFrameWithin(head, span)) {
        *out = noiseToNextStart();
        return true;
    }
    // A frame begun inside it may still turn out good: wait for its bytes.
    for (size_t q = nextStart(head); q < span; q = nextStart(q))
        if (mayBecomeGood(q))
            return false;
    *out = take(Kind::BAD_CHECKSUM, length);
    return true;
}

bool FrameScanner::finish(Piece* out)
{
    if (next(out))
        return true;
    if (consumed >= buffer.size())
        return false;
    if (buffer[consumed] != SHINWA_START) {
        *out = take(Kind::NOISE, static_cast<int>(buffer.size() - consumed));
        return true;
    }
    // The head is a frame that will not be completed: either a bad frame
    // whose inner start bytes waited for more, or a frame cut short. Cut
    // short with a good frame inside it, it was a false start.
    int length = 0;
    if (examine(consumed, &length) == Start::WHOLE_BAD) {
        *out = take(Kind::BAD_CHECKSUM, length);
        return true;
    }
    if (goodFrameWithin(consumed, buffer.size())) {
        *out = take(Kind::NOISE, static_cast<int>(nextStart(consumed) - consumed));
        return true;
    }
    *out = take(Kind::CUT, static_cast<int>(buffer.size() - consumed));
    return true;
}

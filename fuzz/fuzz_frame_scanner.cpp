// Feeds a byte stream to the frame scanner and to the answer finder in
// chunks of sizes taken from the input, after a request chosen by the input,
// and checks what they make of it.
//
// The scanner (fed in the chunks, then finished):
//   - every byte fed comes out in exactly one piece, in order: the pieces
//     concatenate to the stream, and no piece holds a byte not yet fed;
//   - FRAME: a start byte, LEN + 6 bytes, within the longest frame taken, a
//     good checksum; its fields are its bytes'; `copy` exactly when it equals
//     the request;
//   - BAD_CHECKSUM: the same, with a wrong checksum, never a copy;
//   - CUT: only from finish(), the last piece, a start byte whose frame the
//     stream ends inside, and no whole good frame begins inside it;
//   - NOISE: a start byte only as its first byte, followed by a start byte
//     or the end of the stream; one that begins with a start byte is a false
//     start the stream shows to be one (its frame is longer than the longest
//     taken, or a whole good frame begins inside its span). Fed in chunks, a
//     false start goes out up to the last byte fed and the rest of its run
//     follows as noise of its own: such pieces are joined first;
//   - every whole good frame of the stream (not longer than the longest
//     taken) begins inside a FRAME piece: noise swallows none;
//   - fed in chunks, the pieces are those of the stream fed whole;
//   - frameBegun() exactly when a start byte is held;
//   - bytesToFrame() is at least 1, and no FRAME piece goes out before that
//     many more bytes have been fed.
// The finder (same chunks, then end() unless it decided), against the
// answer rule written out again on the scanner's pieces:
//   - it shows the scanner's pieces in the scanner's order, each once, up to
//     the deciding one, and nothing after it; only a copy of a request with
//     a payload is shown later, when it is judged (before the deciding piece
//     or at the end);
//   - a taken ANSWER has the request's address and CID, LEN + 6 bytes and a
//     good checksum, or is a byte-exact copy of a request with a payload; it
//     is the first frame of the pack with the request's CID (not a copy),
//     unless a second copy of a request with a payload comes first; a lone
//     copy of a request with a payload is the answer at the end;
//   - OTHER_ADDRESS (FOREIGN) frames have another address; OTHER_CID frames
//     the pack's address and another CID; ECHO frames equal the request;
//   - frame() is the deciding piece; after a decision, more bytes and end()
//     change nothing and show nothing;
//   - the counts add up: answers, echoes, frames of another address or CID,
//     bad checksums and cut frames are the pieces so shown, noiseBytes the
//     bytes of the NOISE pieces, and an undecided attempt is one unanswered;
//   - when waiting() is false after the last chunk, end() shows only noise
//     (and a copy waiting to be judged): an attempt that does not extend its
//     wait loses no frame.
//
// Input: the request (low 2 bits: CID 01, 5E, F2 with a 2-byte payload, E4;
// bit 2: the finder's address is the request's plus 256, so that no frame
// answers, as for a pack whose address does not fit the address byte); the
// request's address; the longest frame taken (0: 128, as the daemon's
// exchanges; else the value, which the scanner holds to 6 to 261); the
// F2 payload (2 bytes); the number of chunk sizes (low 4 bits: 0 feeds the
// stream whole), the chunk sizes (used in turn; 0 feeds nothing, then one
// byte); then the stream.
#include "battery/AnswerFinder.h"
#include "battery/FrameScanner.h"
#include "battery/ShinwaRequest.h"
#include "check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Seen {
    FrameScanner::Piece piece;  // `bytes` not kept: see `data`
    Bytes data;
    size_t at = 0;          // offset in the stream
    size_t handedAt = 0;    // bytes fed when it went out
    bool fromFinish = false;
};

bool goodChecksum(const uint8_t* frame, int size)
{
    return ShinwaRequest::checksum(frame, size - 2) == frame[size - 2];
}

// The length of a whole frame with a good checksum at `at` in `stream`, not
// longer than `maxFrame`; 0 when there is none.
size_t goodFrameAt(const Bytes& stream, size_t at, int maxFrame)
{
    if (stream[at] != SHINWA_START || stream.size() - at < 4)
        return 0;
    const size_t length = stream[at + 3] + 6u;
    if (length > static_cast<size_t>(maxFrame) || stream.size() - at < length)
        return 0;
    return goodChecksum(&stream[at], static_cast<int>(length)) ? length : 0;
}

// Feeds `stream` to `feed` in the chunks `sizes` give (all of it at once
// when there are none), calling `after` after each chunk with the bytes fed
// so far; stops when `after` returns false.
template <typename Feed, typename After>
void inChunks(const Bytes& stream, const Bytes& sizes, Feed feed, After after)
{
    size_t at = 0, turn = 0;
    while (at < stream.size()) {
        size_t n = stream.size() - at;
        if (!sizes.empty()) {
            n = sizes[turn++ % sizes.size()];
            if (n == 0) {
                feed(stream.data() + at, 0);
                n = 1;
            }
            n = std::min(n, stream.size() - at);
        }
        feed(stream.data() + at, n);
        at += n;
        if (!after(at))
            return;
    }
}

// The scanner's pieces of `stream` fed in chunks, checked piece by piece.
std::vector<Seen> scan(const Bytes& stream, const Bytes& sizes, int maxFrame, const Bytes& request)
{
    FrameScanner scanner(maxFrame);
    scanner.expect(request.data(), static_cast<int>(request.size()));
    std::vector<Seen> seen;
    std::vector<std::pair<size_t, int>> needs;  // bytes fed, bytesToFrame() then
    size_t consumed = 0, fed = 0;
    const auto take = [&](const FrameScanner::Piece& p, bool fromFinish) {
        FUZZ_CHECK(p.size > 0 && consumed + static_cast<size_t>(p.size) <= fed);
        FUZZ_CHECK(std::memcmp(p.bytes, &stream[consumed], static_cast<size_t>(p.size)) == 0);
        Seen s;
        s.piece = p;
        s.piece.bytes = nullptr;
        s.data.assign(p.bytes, p.bytes + p.size);
        s.at = consumed;
        s.handedAt = fed;
        s.fromFinish = fromFinish;
        seen.push_back(s);
        consumed += static_cast<size_t>(p.size);
    };
    FrameScanner::Piece p;
    inChunks(
        stream, sizes, [&](const uint8_t* bytes, size_t n) { scanner.feed(bytes, n); },
        [&](size_t at) {
            fed = at;
            while (scanner.next(&p))
                take(p, false);
            // Held bytes: a start byte among them exactly when frameBegun().
            FUZZ_CHECK(scanner.frameBegun() ==
                       (std::find(stream.begin() + static_cast<long>(consumed), stream.begin() + static_cast<long>(fed),
                                  SHINWA_START) != stream.begin() + static_cast<long>(fed)));
            needs.push_back({fed, scanner.bytesToFrame()});
            FUZZ_CHECK(needs.back().second >= 1);
            return true;
        });
    // No frame went out sooner than bytesToFrame() said.
    for (const auto& need : needs) {
        for (const Seen& s : seen) {
            if (s.piece.kind == FrameScanner::Kind::FRAME && s.handedAt > need.first) {
                FUZZ_CHECK(s.handedAt - need.first >= static_cast<size_t>(need.second));
                break;
            }
        }
    }
    while (scanner.finish(&p))
        take(p, true);
    FUZZ_CHECK(consumed == stream.size());
    FUZZ_CHECK(!scanner.finish(&p) && !scanner.next(&p) && !scanner.frameBegun());
    return seen;
}

void checkPieces(const std::vector<Seen>& seen, const Bytes& stream, int maxFrame, const Bytes& request)
{
    for (size_t i = 0; i < seen.size(); ++i) {
        const Seen& s = seen[i];
        const Bytes& b = s.data;
        const int size = static_cast<int>(b.size());
        switch (s.piece.kind) {
        case FrameScanner::Kind::FRAME:
        case FrameScanner::Kind::BAD_CHECKSUM: {
            const bool good = s.piece.kind == FrameScanner::Kind::FRAME;
            FUZZ_CHECK(b[0] == SHINWA_START && size >= 6 && size == b[3] + 6 && size <= maxFrame);
            FUZZ_CHECK(goodChecksum(b.data(), size) == good);
            FUZZ_CHECK(s.piece.address == b[1] && s.piece.cid == b[2] && s.piece.payloadLength == b[3]);
            FUZZ_CHECK(s.piece.endOk == (b[size - 1] == SHINWA_END));
            FUZZ_CHECK(s.piece.copy == (good && b == request));
            break;
        }
        case FrameScanner::Kind::CUT: {
            FUZZ_CHECK(s.fromFinish && i + 1 == seen.size() && b[0] == SHINWA_START);
            FUZZ_CHECK(size < 4 || (b[3] + 6 > size && b[3] + 6 <= maxFrame));
            for (int q = 1; q < size; ++q)
                FUZZ_CHECK(goodFrameAt(stream, s.at + static_cast<size_t>(q), maxFrame) == 0);
            break;
        }
        case FrameScanner::Kind::NOISE: {
            FUZZ_CHECK(std::find(b.begin() + 1, b.end(), SHINWA_START) == b.end());
            const size_t after = s.at + b.size();
            FUZZ_CHECK(after == stream.size() || stream[after] == SHINWA_START);
            if (b[0] != SHINWA_START)
                break;
            // A false start: its frame is too long, or a good frame begins
            // inside its span (or inside the stream, when the span is unknown).
            size_t span = stream.size() - s.at;
            if (span >= 4) {
                const size_t length = stream[s.at + 3] + 6u;
                if (length > static_cast<size_t>(maxFrame))
                    break;
                span = std::min(span, length);
            }
            bool shown = false;
            for (size_t q = 1; q < span && !shown; ++q)
                shown = goodFrameAt(stream, s.at + q, maxFrame) > 0;
            FUZZ_CHECK(shown);
            break;
        }
        }
    }
}

// True when a FRAME piece holds the start of every whole good frame of the stream.
bool everyGoodFrameFound(const std::vector<Seen>& seen, const Bytes& stream, int maxFrame)
{
    std::vector<bool> inFrame(stream.size(), false);
    for (const Seen& s : seen)
        if (s.piece.kind == FrameScanner::Kind::FRAME)
            std::fill(inFrame.begin() + static_cast<long>(s.at), inFrame.begin() + static_cast<long>(s.at + s.data.size()),
                      true);
    for (size_t q = 0; q < stream.size(); ++q)
        if (!inFrame[q] && goodFrameAt(stream, q, maxFrame) > 0)
            return false;
    return true;
}

// `seen` with each NOISE piece that does not begin with a start byte joined
// to the NOISE piece before it: a false start goes out as noise up to the
// next start byte fed, so a cut may end it early and the rest of its run
// follows as a piece of its own.
std::vector<Seen> joinNoise(const std::vector<Seen>& seen)
{
    std::vector<Seen> joined;
    for (const Seen& s : seen) {
        if (!joined.empty() && joined.back().piece.kind == FrameScanner::Kind::NOISE &&
            s.piece.kind == FrameScanner::Kind::NOISE && s.data[0] != SHINWA_START) {
            joined.back().data.insert(joined.back().data.end(), s.data.begin(), s.data.end());
            joined.back().piece.size = static_cast<int>(joined.back().data.size());
        } else {
            joined.push_back(s);
        }
    }
    return joined;
}

bool samePieces(const std::vector<Seen>& a, const std::vector<Seen>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].piece.kind != b[i].piece.kind || a[i].at != b[i].at || a[i].data.size() != b[i].data.size())
            return false;
    return true;
}

struct Shown {
    PieceClass what;
    Bytes data;
    bool operator==(const Shown& o) const { return what == o.what && data == o.data; }
};

// The answer rule (AnswerFinder.h) applied to the scanner's pieces of an
// attempt: what the finder must show, in order, and its result.
AnswerFinder::Result rule(const std::vector<Seen>& pieces, int address, const Bytes& request,
                          std::vector<Shown>* shown)
{
    const bool withPayload = request[3] > 0;
    const Seen* held = nullptr;  // a copy of a request with a payload, not yet judged
    const auto decide = [&](PieceClass what, const Bytes& frame) {
        if (held)
            shown->push_back(Shown{PieceClass::ECHO_FRAME, held->data});
        shown->push_back(Shown{what, frame});
    };
    for (const Seen& s : pieces) {
        switch (s.piece.kind) {
        case FrameScanner::Kind::NOISE:
            shown->push_back(Shown{PieceClass::NOISE, s.data});
            continue;
        case FrameScanner::Kind::BAD_CHECKSUM:
            shown->push_back(Shown{PieceClass::BAD_CHECKSUM, s.data});
            continue;
        case FrameScanner::Kind::CUT:
            shown->push_back(Shown{PieceClass::CUT, s.data});
            continue;
        case FrameScanner::Kind::FRAME:
            break;
        }
        if (s.data == request) {
            if (!withPayload) {
                shown->push_back(Shown{PieceClass::ECHO_FRAME, s.data});
            } else if (!held) {
                held = &s;
            } else {
                decide(PieceClass::ANSWER, s.data);
                return AnswerFinder::ANSWER;
            }
        } else if (s.data[1] != address) {
            decide(PieceClass::OTHER_ADDRESS, s.data);
            return AnswerFinder::FOREIGN;
        } else if (s.data[2] != request[2]) {
            shown->push_back(Shown{PieceClass::OTHER_CID, s.data});
        } else {
            decide(PieceClass::ANSWER, s.data);
            return AnswerFinder::ANSWER;
        }
    }
    if (held) {
        shown->push_back(Shown{PieceClass::ANSWER, held->data});  // a lone copy: the answer
        return AnswerFinder::ANSWER;
    }
    return AnswerFinder::PENDING;
}

// The finder on the same chunks; `pieces` are the scanner's for them.
void find(const Bytes& stream, const Bytes& sizes, int maxFrame, int address, const Bytes& request,
          const std::vector<Seen>& pieces)
{
    AnswerFinder finder(maxFrame, address);
    std::vector<Shown> shown;
    finder.setListener([&](PieceClass what, const FrameScanner::Piece& p) {
        shown.push_back(Shown{what, Bytes(p.bytes, p.bytes + p.size)});
    });
    finder.begin(request.data(), static_cast<int>(request.size()));
    FUZZ_CHECK(finder.requestCid() == request[2]);
    AnswerFinder::Result result = AnswerFinder::PENDING;
    inChunks(
        stream, sizes, [&](const uint8_t* bytes, size_t n) { result = finder.feed(bytes, n); },
        [&](size_t) { return result == AnswerFinder::PENDING; });
    if (result == AnswerFinder::PENDING) {
        const size_t shownBeforeEnd = shown.size();
        const bool waiting = finder.waiting();
        result = finder.end();
        // Nothing held that could become a frame: the end finds only noise
        // (and judges a copy that waited).
        if (!waiting)
            for (size_t i = shownBeforeEnd; i < shown.size(); ++i)
                FUZZ_CHECK(shown[i].what == PieceClass::NOISE ||
                           (shown[i].what == PieceClass::ANSWER && shown[i].data == request));
    }

    // Each shown piece for itself.
    const bool withPayload = request[3] > 0;
    WireCounts counted;
    for (size_t i = 0; i < shown.size(); ++i) {
        const Bytes& b = shown[i].data;
        const bool last = i + 1 == shown.size();
        switch (shown[i].what) {
        case PieceClass::ANSWER:
            ++counted.answers;
            FUZZ_CHECK(last && result == AnswerFinder::ANSWER);
            FUZZ_CHECK(b.size() >= 6 && b[0] == SHINWA_START && b.size() == b[3] + 6u &&
                       goodChecksum(b.data(), static_cast<int>(b.size())));
            FUZZ_CHECK((b[1] == address && b[2] == request[2]) || (withPayload && b == request));
            break;
        case PieceClass::OTHER_ADDRESS:
            ++counted.otherAddress;
            FUZZ_CHECK(last && result == AnswerFinder::FOREIGN);
            FUZZ_CHECK(b[1] != address && goodChecksum(b.data(), static_cast<int>(b.size())));
            break;
        case PieceClass::ECHO_FRAME:
            ++counted.echoes;
            FUZZ_CHECK(b == request);
            break;
        case PieceClass::OTHER_CID:
            ++counted.otherCid;
            FUZZ_CHECK(b[1] == address && b[2] != request[2]);
            break;
        case PieceClass::BAD_CHECKSUM:
            ++counted.badChecksum;
            break;
        case PieceClass::CUT:
            ++counted.cut;
            break;
        case PieceClass::NOISE:
            counted.noiseBytes += b.size();
            break;
        }
    }
    if (result == AnswerFinder::PENDING)
        counted.unanswered = 1;
    FUZZ_CHECK(finder.counts() == counted);
    FUZZ_CHECK((wireVerdict(finder.counts()) == WireVerdict::ANSWERED) == (result == AnswerFinder::ANSWER));

    // The pieces in the scanner's order, judged by the rule.
    std::vector<Shown> expected;
    FUZZ_CHECK(rule(pieces, address, request, &expected) == result);
    FUZZ_CHECK(shown == expected);

    if (result != AnswerFinder::PENDING) {
        FUZZ_CHECK(finder.frameSize() == static_cast<int>(shown.back().data.size()) &&
                   std::equal(shown.back().data.begin(), shown.back().data.end(), finder.frame()));
        // Decided: more bytes and the end change nothing.
        const size_t count = shown.size();
        FUZZ_CHECK(finder.feed(stream.data(), stream.size()) == result);
        FUZZ_CHECK(finder.end() == result);
        FUZZ_CHECK(shown.size() == count && finder.counts() == counted);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6)
        return 0;
    static const uint8_t cids[] = {SHINWA_CID_TELEMETRY, SHINWA_CID_READ_LOCKTIME, SHINWA_CID_WRITE_LOCKTIME,
                                   SHINWA_CID_RELEASE_LOCK};
    const uint8_t cid = cids[data[0] & 3];
    const uint8_t requestAddress = data[1];
    const int address = requestAddress + ((data[0] & 4) ? 256 : 0);
    const int maxFrameAsked = data[2] == 0 ? 128 : data[2];
    const int maxFrame = std::min(std::max(maxFrameAsked, 6), static_cast<int>(FrameScanner::MAX_FRAME));
    const uint8_t lockPayload[2] = {data[3], data[4]};
    const size_t chunkSizes = data[5] & 15;
    size_t at = 6;
    if (size - at < chunkSizes)
        return 0;
    const Bytes sizes(data + at, data + at + chunkSizes);
    at += chunkSizes;
    const Bytes stream(data + at, data + size);

    Bytes request(16);
    const bool withPayload = cid == SHINWA_CID_WRITE_LOCKTIME;
    const int n = ShinwaRequest(requestAddress, cid, withPayload ? lockPayload : nullptr, withPayload ? 2 : 0)
                      .encode(request.data(), static_cast<int>(request.size()));
    FUZZ_CHECK(n == (withPayload ? 8 : 6));
    request.resize(static_cast<size_t>(n));

    const std::vector<Seen> whole = scan(stream, {}, maxFrameAsked, request);
    checkPieces(whole, stream, maxFrame, request);
    FUZZ_CHECK(everyGoodFrameFound(whole, stream, maxFrame));
    const std::vector<Seen> chunked = scan(stream, sizes, maxFrameAsked, request);
    if (!sizes.empty()) {
        const std::vector<Seen> joined = joinNoise(chunked);
        checkPieces(joined, stream, maxFrame, request);
        FUZZ_CHECK(samePieces(whole, joined));  // hence every good frame found here too
    }
    find(stream, sizes, maxFrameAsked, address, request, chunked);
    return 0;
}

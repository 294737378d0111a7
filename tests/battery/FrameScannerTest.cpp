// The frame scanner and the answer rule on byte streams: noise before,
// between and inside frames, false starts, cut frames, echoes, other
// addresses and CIDs; fed whole and byte by byte.

#include "battery/AnswerFinder.h"
#include "battery/FrameScanner.h"
#include "battery/ShinwaRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a well-formed frame of payload.size() + 6 bytes: start byte 0x7E, address, CID, length,
// payload, checksum, end byte 0x0D. A payload longer than 255 bytes would wrap the length byte.
Bytes frame(uint8_t address, uint8_t cid, Bytes payload = {})
{
    Bytes f = {0x7E, address, cid, static_cast<uint8_t>(payload.size())};
    for (uint8_t b : payload)
        f.push_back(b);
    // The checksum covers the start byte, the header and the payload, but not the end byte that
    // follows.
    f.push_back(ShinwaRequest::checksum(f.data(), static_cast<int>(f.size())));
    f.push_back(0x0D);
    return f;
}

Bytes badChecksum(Bytes f)
{
    // Flips bits in the checksum byte, second from the end, so the frame keeps its length and end
    // byte but no longer checks out.
    f[f.size() - 2] ^= 0x55;
    return f;
}

// Joins the parts in order; the tests use it to wrap frames in noise or place frames back to back.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        for (uint8_t b : p)
            out.push_back(b);
    return out;
}

// The pieces as "KIND:size" words, e.g. "NOISE:1 FRAME:6".
std::string scan(const Bytes& stream, bool byteByByte, int maxFrame = FrameScanner::MAX_FRAME)
{
    // Each call uses a fresh scanner, so nothing held from an earlier case can leak into the next
    // one.
    FrameScanner s(maxFrame);
    std::string out;
    size_t total = 0;
    const auto word = [&](const FrameScanner::Piece& p) {
        // The words are indexed by the integer value of Kind, so this array relies on Kind running
        // FRAME, BAD, CUT, NOISE from zero.
        static const char* names[] = {"FRAME", "BAD", "CUT", "NOISE"};
        out += std::string(out.empty() ? "" : " ") + names[static_cast<int>(p.kind)] + ":" + std::to_string(p.size);
        total += static_cast<size_t>(p.size);
    };
    FrameScanner::Piece p;
    if (byteByByte) {
        for (uint8_t b : stream) {
            s.feed(&b, 1);
            // One byte can close more than one piece, such as a false start's noise and the frame
            // after it, so pieces are drained until next() gives none.
            while (s.next(&p))
                word(p);
        }
    } else {
        s.feed(stream.data(), stream.size());
        while (s.next(&p))
            word(p);
    }
    // finish() hands out whatever is still held once the stream is over, for example a header
    // whose frame never ends, which shows up as CUT.
    while (s.finish(&p))
        word(p);
    // The sizes must add up to the stream's length, so no byte is dropped or counted twice between
    // pieces.
    EXPECT_EQ(total, stream.size()) << "every byte in one piece";
    return out;
}

TEST(FrameScanner, ClassifiesEveryByteOfTheStream)
{
    const Bytes telemetry = frame(1, 0x01, {0x03, 0x01, 0x1F, 0x40});
    const Bytes request = frame(1, 0x01);
    // Each case gives a stream and the pieces it must split into. In "a false start inside noise",
    // the 0x11 before the start byte comes out as its own NOISE:1, and the rejected 7E 22 comes
    // out as NOISE:2.
    struct Case {
        const char* name;
        Bytes stream;
        std::string pieces;
    } cases[] = {
        {"one frame", request, "FRAME:6"},
        {"a stray byte before it", cat({{0x00}, request}), "NOISE:1 FRAME:6"},
        {"noise between frames", cat({request, {0xFF, 0x00, 0x12}, telemetry}), "FRAME:6 NOISE:3 FRAME:10"},
        {"noise after the last frame", cat({telemetry, {0x55, 0x55}}), "FRAME:10 NOISE:2"},
        {"a bad checksum, then a good frame", cat({badChecksum(telemetry), request}), "BAD:10 FRAME:6"},
        // 7E 00 00 05 promises 11 bytes; the real frame begins inside them.
        {"a false start swallows nothing", cat({{0x7E, 0x00, 0x00, 0x05}, request}), "NOISE:4 FRAME:6"},
        {"a false start inside noise", cat({{0x11, 0x7E, 0x22}, telemetry}), "NOISE:1 NOISE:2 FRAME:10"},
        {"a length beyond the longest frame", cat({{0x7E, 0x01, 0x01, 0xFF}, request}), "NOISE:4 FRAME:6"},
        {"a frame cut short", Bytes(telemetry.begin(), telemetry.end() - 3), "CUT:7"},
        {"a frame waiting only for its end byte", Bytes(request.begin(), request.end() - 1), "CUT:5"},
        {"a bad frame with a start byte in its payload", badChecksum(frame(1, 0x01, {0x7E, 0x7E, 0x00})),
         "BAD:9"},
        // Byte by byte, the inner frame is whole before the outer one is.
        {"a good frame inside a frame's payload", frame(1, 0x01, cat({{0x10}, frame(9, 0x01), {0x20}})),
         "FRAME:14"},
        {"a lone start byte", {0x7E}, "CUT:1"},
        {"nothing", {}, ""},
    };
    // Feeding the stream whole and feeding it byte by byte must give the same words, so piece
    // boundaries cannot depend on how the bytes arrive.
    for (const Case& c : cases) {
        EXPECT_EQ(scan(c.stream, false), c.pieces) << c.name;
        EXPECT_EQ(scan(c.stream, true), c.pieces) << c.name << " (byte by byte)";
    }
    // The longest frame a 128-byte buffer takes: 122 payload bytes.
    EXPECT_EQ(scan(frame(1, 0x01, Bytes(122, 0x00)), false, 128), "FRAME:128");
    // With 123 payload bytes the frame is 4 + 123 + 2 = 129 bytes, one over the limit of 128. The
    // scanner does not treat it as a frame. Its zero payload holds no start byte, so all 129 bytes
    // come out as a single NOISE piece, and the request after it is still found.
    EXPECT_EQ(scan(cat({frame(1, 0x01, Bytes(123, 0x00)), request}), false, 128), "NOISE:129 FRAME:6");
}

TEST(FrameScanner, SaysHowManyBytesAFrameStillNeedsNeverMoreThanTheStreamTakes)
{
    // 4 header bytes + 3 payload bytes + checksum + end byte.
    const Bytes answer = frame(1, 0x01, {0x10, 0x20, 0x30});  // 9 bytes
    // What is held -> the fewest bytes before a frame can be whole.
    const struct {
        const char* name;
        Bytes held;
        int needs;
    } exact[] = {
        {"nothing", {}, 6},
        {"noise", {0x00, 0x11, 0x22}, 6},
        {"a start byte", {0x7E}, 5},
        {"start, address and CID", {0x7E, 0x01, 0x01}, 3},
        {"a frame's header (9 bytes in all)", Bytes(answer.begin(), answer.begin() + 4), 5},
        {"all of it but its end byte", Bytes(answer.begin(), answer.end() - 1), 1},
        {"a false start (too long) before a header", cat({{0x7E, 0x01, 0x01, 0xFF}, {0x7E, 0x01, 0x01, 0x00}}), 2},
    };
    // Pending pieces are drained first, so bytesToFrame() is asked about only what the scanner
    // still holds.
    for (const auto& c : exact) {
        FrameScanner s(128);
        s.feed(c.held.data(), c.held.size());
        FrameScanner::Piece p;
        while (s.next(&p)) {
        }
        EXPECT_EQ(s.bytesToFrame(), c.needs) << c.name;
    }
    // Fed byte by byte: after every byte, the next good frame is never
    // handed out sooner than the bytes said.
    const Bytes streams[] = {
        cat({{0x00, 0x7E}, answer}),
        cat({{0x7E, 0x02, 0x01, 0x40}, answer}),  // a long false start with the answer inside it
        cat({badChecksum(frame(1, 0x01, {1, 2})), frame(2, 0x5E, {7, 8, 9, 10})}),
        cat({{0x7E, 0x2B, 0x00, 0x00, 0x05, 0x7E, 0x40, 0xC0, 0x8C}, answer}),  // a bad frame whose inner start is too long
        cat({frame(1, 0x03, Bytes(40, 0x7E)), answer}),  // start bytes inside a payload
    };
    for (const Bytes& stream : streams) {
        FrameScanner s(128);
        std::vector<size_t> frameEnds;  // bytes fed when a frame was handed out
        // needs[i] is bytesToFrame() after i + 1 bytes have been fed.
        std::vector<int> needs;
        FrameScanner::Piece p;
        for (size_t i = 0; i < stream.size(); ++i) {
            s.feed(&stream[i], 1);
            while (s.next(&p))
                if (p.kind == FrameScanner::Kind::FRAME)
                    frameEnds.push_back(i + 1);
            needs.push_back(s.bytesToFrame());
        }
        // For every prefix of the stream, the first frame handed out later must come at least as
        // many bytes later as bytesToFrame() said. A reader that asks for exactly that many bytes
        // therefore never reads past a frame's end.
        for (size_t fed = 1; fed <= stream.size(); ++fed) {
            for (size_t end : frameEnds) {
                // Only the next frame counts; prefixes after the last frame are not checked.
                if (end > fed) {
                    EXPECT_LE(static_cast<size_t>(needs[fed - 1]), end - fed) << "after " << fed << " bytes";
                    break;
                }
            }
        }
    }
}

TEST(FrameScanner, HandsOutTheFramesFieldsAndMarksACopyOfTheRequest)
{
    const Bytes request = frame(2, 0xF2, {0x02, 0x58});
    // The second frame differs from the request only in its last payload byte, 0x59 against 0x58.
    Bytes stream = cat({request, frame(2, 0xF2, {0x02, 0x59})});
    // Only the end byte changes, so the second frame's checksum still matches.
    stream[stream.size() - 1] = 0x00;  // an end byte that is not 0x0D
    FrameScanner s;
    // With the request registered, a frame identical to it is marked as a copy.
    s.expect(request.data(), static_cast<int>(request.size()));
    s.feed(stream.data(), stream.size());
    FrameScanner::Piece p;
    // The first frame is byte for byte the request, so it is marked as a copy, and its 0x0D end
    // byte is reported as good.
    ASSERT_TRUE(s.next(&p));
    EXPECT_TRUE(p.copy);
    EXPECT_TRUE(p.endOk);
    ASSERT_TRUE(s.next(&p));
    EXPECT_EQ(p.kind, FrameScanner::Kind::FRAME);  // the end byte is passed on, not judged
    EXPECT_FALSE(p.copy);
    EXPECT_FALSE(p.endOk);
    EXPECT_EQ(p.address, 2);
    EXPECT_EQ(p.cid, 0xF2);
    EXPECT_EQ(p.payloadLength, 2);
    // Index 5 is the second payload byte, after start, address, CID, length and the first payload
    // byte.
    EXPECT_EQ(p.bytes[5], 0x59);
    // Both frames have been handed out and no byte is left over.
    EXPECT_FALSE(s.next(&p));
}

// What an attempt came to, and the classes the finder showed.
struct Outcome {
    // The last result from feed() or end().
    AnswerFinder::Result result;
    // The listener's class names, joined by ", ".
    std::string classes;
    // The finder's frame once the attempt is over; every case that stays PENDING expects it to be
    // empty.
    Bytes frame;
};

// Runs one attempt for the given address. Byte by byte, feeding stops as soon as a result other
// than PENDING comes back; bytes after that are never fed.
Outcome find(const Bytes& request, const Bytes& stream, int address, bool byteByByte)
{
    AnswerFinder f(128, address);
    Outcome o{AnswerFinder::PENDING, "", {}};
    // Records the class of each piece in the order the finder reports it.
    f.setListener([&](PieceClass c, const FrameScanner::Piece&) {
        o.classes += std::string(o.classes.empty() ? "" : ", ") + pieceClassName(c);
    });
    f.begin(request.data(), static_cast<int>(request.size()));
    if (byteByByte) {
        for (size_t i = 0; i < stream.size() && o.result == AnswerFinder::PENDING; ++i)
            o.result = f.feed(&stream[i], 1);
    } else {
        o.result = f.feed(stream.data(), stream.size());
    }
    // end() settles an attempt that is still undecided once the stream has run out.
    if (o.result == AnswerFinder::PENDING)
        o.result = f.end();
    o.frame.assign(f.frame(), f.frame() + f.frameSize());
    return o;
}

TEST(AnswerFinder, TakesTheFirstFrameOfThePackWithTheRequestsCidWhereverItStarts)
{
    const Bytes telemetryRequest = frame(1, 0x01);
    const Bytes telemetry = frame(1, 0x01, {0x03, 0x01, 0x1F, 0x40});
    const Bytes lockRequest = frame(1, 0x5E);
    const Bytes lockAnswer = frame(1, 0x5E, {0x00, 0x00, 0x02, 0x58});
    const Bytes write = frame(1, 0xF2, {0x02, 0x58});
    // For each stream, the expected result, the answer frame and the classes the listener sees. An
    // echo is a frame identical to the request. A frame from another address ends the attempt as
    // FOREIGN, while one with another CID is only skipped.
    struct Case {
        const char* name;
        Bytes request;
        Bytes stream;
        AnswerFinder::Result result;
        Bytes answer;
        std::string classes;
    } cases[] = {
        {"the answer alone", telemetryRequest, telemetry, AnswerFinder::ANSWER, telemetry, "ANSWER"},
        {"a stray byte, the echo, the answer", telemetryRequest, cat({{0x00}, telemetryRequest, telemetry}),
         AnswerFinder::ANSWER, telemetry, "NOISE, ECHO, ANSWER"},
        {"only the echo", telemetryRequest, telemetryRequest, AnswerFinder::PENDING, {}, "ECHO"},
        // A late answer to the lockout-time read, then the telemetry.
        {"a stray byte and another CID first", telemetryRequest, cat({{0x00}, lockAnswer, telemetry}),
         AnswerFinder::ANSWER, telemetry, "NOISE, OTHER CID, ANSWER"},
        {"another CID only", telemetryRequest, cat({{0x00}, lockAnswer}), AnswerFinder::PENDING, {},
         "NOISE, OTHER CID"},
        {"the lockout time after a telemetry frame", lockRequest, cat({telemetry, lockAnswer}),
         AnswerFinder::ANSWER, lockAnswer, "OTHER CID, ANSWER"},
        // Another address decides the exchange, whatever its CID.
        {"another address with another CID", telemetryRequest, cat({frame(3, 0x5E, {0, 0, 1, 1}), telemetry}),
         AnswerFinder::FOREIGN, frame(3, 0x5E, {0, 0, 1, 1}), "OTHER ADDRESS"},
        {"an answer whose payload holds a frame of another address", telemetryRequest,
         frame(1, 0x01, cat({{0x10}, frame(9, 0x01), {0x20}})), AnswerFinder::ANSWER,
         frame(1, 0x01, cat({{0x10}, frame(9, 0x01), {0x20}})), "ANSWER"},
        {"a bad checksum, then the answer", telemetryRequest, cat({badChecksum(telemetry), telemetry}),
         AnswerFinder::ANSWER, telemetry, "BAD CHECKSUM, ANSWER"},
        {"the answer cut short", telemetryRequest, Bytes(telemetry.begin(), telemetry.end() - 2),
         AnswerFinder::PENDING, {}, "CUT"},
        // The lockout write is answered with a copy of itself.
        {"a write answered by its copy", write, write, AnswerFinder::ANSWER, write, "ANSWER"},
        {"a write's echo and its answer", write, cat({write, write}), AnswerFinder::ANSWER, write, "ECHO, ANSWER"},
        {"a stray byte before a write's copy", write, cat({{0x00}, write}), AnswerFinder::ANSWER, write,
         "NOISE, ANSWER"},
        {"a write's echo, then another answer", write, cat({write, frame(1, 0xF2, {0x00})}), AnswerFinder::ANSWER,
         frame(1, 0xF2, {0x00}), "ECHO, ANSWER"},
    };
    // Every case must give the same result, frame and classes whether the stream is fed whole or
    // byte by byte.
    for (const Case& c : cases) {
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byteByByte ? " (byte by byte)" : ""));
            // The finder listens for address 1, so frames with address 3 count as another address.
            Outcome o = find(c.request, c.stream, 1, byteByByte);
            EXPECT_EQ(o.result, c.result);
            EXPECT_EQ(o.frame, c.answer);
            EXPECT_EQ(o.classes, c.classes);
        }
    }
}

TEST(AnswerFinder, ACopyOfTheWriteIsJudgedByWhatTheExchangeBeforeShowedOfTheBus)
{
    const Bytes write = frame(1, 0xF2, {0x02, 0x58});
    struct Case {
        const char* name;
        BusEcho echo;
        Bytes stream;
        AnswerFinder::Result atFeed;  // decided as soon as the bytes are in
        AnswerFinder::Result atEnd;
        std::string classes;
    } cases[] = {
        {"no echo: the copy answers at once", BusEcho::NO_ECHO, write, AnswerFinder::ANSWER, AnswerFinder::ANSWER,
         "ANSWER"},
        {"an echoing bus, a pack that does not answer", BusEcho::ECHOES, write, AnswerFinder::PENDING,
         AnswerFinder::PENDING, "ECHO"},
        {"an echoing bus: echo, then answer", BusEcho::ECHOES, cat({write, write}), AnswerFinder::ANSWER,
         AnswerFinder::ANSWER, "ECHO, ANSWER"},
        {"not known: the lone copy answers at the end", BusEcho::UNKNOWN, write, AnswerFinder::PENDING,
         AnswerFinder::ANSWER, "ANSWER"},
    };
    // Each case uses the same write request; only what is known of the bus echo and the bytes fed
    // change.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerFinder f(128, 1);
        std::string classes;
        f.setListener([&](PieceClass what, const FrameScanner::Piece&) {
            classes += std::string(classes.empty() ? "" : ", ") + pieceClassName(what);
        });
        // The echo knowledge passed to begin() decides how a lone frame identical to the write is
        // classed.
        f.begin(write.data(), static_cast<int>(write.size()), c.echo);
        // With UNKNOWN, feed() still returns PENDING after the lone copy, and only end() turns it
        // into ANSWER. With ECHOES, the lone copy is classed as ECHO and the attempt stays
        // pending.
        EXPECT_EQ(f.feed(c.stream.data(), c.stream.size()), c.atFeed);
        // end() repeats a result already decided at feed().
        EXPECT_EQ(f.end(), c.atEnd);
        EXPECT_EQ(classes, c.classes);
    }
}

TEST(AnswerFinder, CountsWhatEachAttemptSawAndTellsWhatItMeans)
{
    const Bytes request = frame(1, 0x01);
    AnswerFinder f(128, 1);
    // Two noise bytes, one frame with a bad checksum, then the request's own echo, and no answer.
    const Bytes noisy = cat({{0x00, 0x00}, badChecksum(frame(1, 0x01, {1, 2})), request});
    f.begin(request.data(), static_cast<int>(request.size()));
    f.feed(noisy.data(), noisy.size());
    EXPECT_EQ(f.end(), AnswerFinder::PENDING);
    WireCounts c = f.counts();
    EXPECT_EQ(c.noiseBytes, 2u);
    EXPECT_EQ(c.badChecksum, 1u);
    EXPECT_EQ(c.echoes, 1u);
    // The attempt ended PENDING, so it counts as unanswered.
    EXPECT_EQ(c.unanswered, 1u);
    // With noise, a bad checksum, an echo and an unanswered attempt all counted, the verdict is
    // BAD_CHECKSUM.
    EXPECT_EQ(wireVerdict(c), WireVerdict::BAD_CHECKSUM);

    struct Case {
        WireCounts counts;
        WireVerdict verdict;
    };
    WireCounts silent, echo, noise, other;
    silent.unanswered = 3;
    echo.echoes = 3;
    noise.noiseBytes = 40;
    // The same 40 noise bytes plus a single frame from another address give OTHER_ADDRESS instead
    // of NOISE.
    other = noise;
    other.otherAddress = 1;
    // The verdict's text goes into the failure message.
    for (const Case& v : {Case{silent, WireVerdict::SILENT}, Case{echo, WireVerdict::ECHO_ONLY},
                          Case{noise, WireVerdict::NOISE}, Case{other, WireVerdict::OTHER_ADDRESS}})
        EXPECT_EQ(wireVerdict(v.counts), v.verdict) << wireVerdictText(v.verdict);
}

}  // namespace

// Drives a battery's bus exchanges with a scripted pack and checks each
// call's request and result against what came on the wire, as the battery's
// trace (setTrace) shows it.
//
// Each call gets a fresh socket pair as its bus. The pack's answer is put on
// it during the pause after the call's first request, and the pack's side is
// then closed for writing: the read finds the whole answer at once (at most
// 128 bytes, one read) and the next read finds the end of input, which
// closes the bus as lost. So an attempt never waits for its read's wait to
// pass: it ends with the answer or a frame from another address, or with the
// end of input (and a lost bus the next call replaces, through the battery's
// bus opener at a service, as the daemon does). The time-outs of a silent or
// noisy pack are not reached here (the bus tests cover them). The program
// replaces `usleep` with a no-op that answers, so the battery's pauses cost
// nothing; the daemon's timing is not touched.
//
// Checked, for every exchange of a call (EXCHANGE to the next one):
//   - one attempt, with the request written on the bus (start byte, the
//     battery's address, the command, the payload, checksum, end byte);
//   - at most one deciding piece, the last one: an ANSWER has the battery's
//     address and the request's CID, LEN + 6 bytes and a good checksum (a
//     copy of the lockout write is such a frame too); an OTHER ADDRESS frame
//     has another address and a good checksum; ECHO pieces equal the request,
//     OTHER CID frames have the battery's address and another CID;
//   - the exchange that met the answer shows the pieces a frame finder fed
//     that answer shows (the battery passes on every byte read, in order);
//   - "This is not my frame" (error) is logged once for each exchange that
//     met a frame from another address, and never otherwise;
//   - the battery's wire counts grow by the pieces shown (noise by its
//     bytes) and by one unanswered attempt for each undecided one; progress
//     is reported once per attempt and once per wake-up burst.
// And each result:
//   - readTelemetry, releaseLock: 1 exactly when an ANSWER came with a
//     payload; writeLockTime: 1 exactly when an ANSWER came; readLockTime: 1
//     exactly when an ANSWER came with at least 4 payload bytes, its value
//     the frame's bytes 6 and 7; a frame from another address gives 0;
//   - whatever the scanner makes of the rest: an answer without a start byte
//     is only noise and gives 0; one that begins with a whole good frame of
//     the battery with the request's CID has it as its ANSWER, one that
//     begins with a good frame of another address fails as not mine;
//   - service: with the anti-theft service due, the lockout read takes the
//     answer, a read value other than the battery's own is written, the next
//     service is scheduled exactly when the read succeeded, and the result
//     is 0 (after a lockout read decided before the end of input the bus is
//     open for one more exchange, the write or the telemetry, which finds
//     the end of input); else as readTelemetry, then a lock release when the
//     telemetry says the lock is engaged, or the wake-up burst when a
//     telemetry exchange decided before the end of input failed.
//
// Input: the battery's address; then per call (at most 8): the call (low 3
// bits; bit 3: the anti-theft service is due), a 16-bit value (the lockout
// time written, or the battery's own for a service), the answer's length (0
// to 128) and the answer.
#include "battery/AnswerFinder.h"
#include "battery/ShinwaRequest.h"
#include "battery/ZelmorBattery.h"
#include "check.h"
#include "quiet_log.h"

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/StringQueueAppender.hh>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The answer of the current call and the pack's side of its bus, until the
// first pause puts it on the bus.
Bytes pendingAnswer;
int pendingPeer = -1;

}  // namespace

// The pauses of an exchange: none; the first one of a call answers.
extern "C" int usleep(useconds_t)
{
    if (pendingPeer >= 0) {
        FUZZ_CHECK(pendingAnswer.empty() || write(pendingPeer, pendingAnswer.data(), pendingAnswer.size()) ==
                                                    static_cast<ssize_t>(pendingAnswer.size()));
        shutdown(pendingPeer, SHUT_WR);
        pendingPeer = -1;
    }
    return 0;
}

namespace {

enum Call { TELEMETRY, READ_LOCK, WRITE_LOCK, RELEASE, SERVICE, CALLS };

// The battery's error lines (its bus's too).
log4cpp::StringQueueAppender* errors = nullptr;

int notMineLogged()
{
    int n = 0;
    auto& queue = errors->getQueue();
    for (; !queue.empty(); queue.pop())
        if (queue.front().find("This is not my frame") != std::string::npos)
            ++n;
    return n;
}

struct Piece {
    PieceClass what;
    Bytes bytes;
    bool operator==(const Piece& o) const { return what == o.what && bytes == o.bytes; }
};

// One exchange as the trace showed it.
struct Exchange {
    uint8_t cid = 0;
    int attempts = 0;
    Bytes request;
    std::vector<Piece> pieces;
    const Piece* deciding(PieceClass what) const
    {
        return !pieces.empty() && pieces.back().what == what ? &pieces.back() : nullptr;
    }
};

struct Trace {
    std::vector<Exchange> exchanges;
    int attempts = 0;
    int bursts = 0;
    int progress = 0;

    void operator()(const WireEvent& e)
    {
        switch (e.type) {
        case WireEvent::EXCHANGE:
            exchanges.emplace_back();
            exchanges.back().cid = e.cid;
            break;
        case WireEvent::ATTEMPT:
            FUZZ_CHECK(!exchanges.empty() && e.attempt == exchanges.back().attempts + 1);
            ++exchanges.back().attempts;
            ++attempts;
            break;
        case WireEvent::SENT:
            FUZZ_CHECK(!exchanges.empty());
            exchanges.back().request.assign(e.bytes, e.bytes + e.size);
            break;
        case WireEvent::PIECE:
            FUZZ_CHECK(!exchanges.empty() && e.size > 0);
            exchanges.back().pieces.push_back(Piece{e.piece, Bytes(e.bytes, e.bytes + e.size)});
            break;
        case WireEvent::BURST:
            ++bursts;
            break;
        case WireEvent::TIME_OUT:
        case WireEvent::DISCARDED:
            break;
        }
    }
};
Trace* trace = nullptr;

bool goodFrame(const Bytes& b)
{
    return b.size() >= 6 && b[0] == SHINWA_START && b.size() == b[3] + 6u &&
           ShinwaRequest::checksum(b.data(), static_cast<int>(b.size()) - 2) == b[b.size() - 2];
}

// The pieces of one exchange, each for itself; its counts added to `counted`.
void checkExchange(const Exchange& x, int address, WireCounts* counted)
{
    FUZZ_CHECK(x.attempts == 1);
    FUZZ_CHECK(x.request.size() >= 6 && x.request[1] == static_cast<uint8_t>(address) && x.request[2] == x.cid);
    bool decided = false;
    for (const Piece& p : x.pieces) {
        FUZZ_CHECK(!decided);  // nothing after the deciding piece
        const Bytes& b = p.bytes;
        switch (p.what) {
        case PieceClass::ANSWER:
            decided = true;
            ++counted->answers;
            FUZZ_CHECK(goodFrame(b) && b[1] == address && b[2] == x.cid);
            FUZZ_CHECK(b != x.request || x.request[3] > 0);
            break;
        case PieceClass::OTHER_ADDRESS:
            decided = true;
            ++counted->otherAddress;
            FUZZ_CHECK(goodFrame(b) && b[1] != address);
            break;
        case PieceClass::ECHO_FRAME:
            ++counted->echoes;
            FUZZ_CHECK(b == x.request);
            break;
        case PieceClass::OTHER_CID:
            ++counted->otherCid;
            FUZZ_CHECK(goodFrame(b) && b[1] == address && b[2] != x.cid);
            break;
        case PieceClass::BAD_CHECKSUM:
            ++counted->badChecksum;
            break;
        case PieceClass::CUT:
            ++counted->cut;
            break;
        case PieceClass::NOISE:
            counted->noiseBytes += b.size();
            break;
        }
    }
    if (!decided)
        ++counted->unanswered;
}

// What a frame finder shows for `answer` after `request`, read whole;
// `beforeEnd`: whether it decided before the end of input.
std::vector<Piece> reference(const Bytes& answer, int address, const Bytes& request, BusEcho echo, bool* beforeEnd)
{
    std::vector<Piece> shown;
    AnswerFinder finder(ZelmorBattery::BUFFER_SIZE, address);
    finder.setListener([&](PieceClass what, const FrameScanner::Piece& p) {
        shown.push_back(Piece{what, Bytes(p.bytes, p.bytes + p.size)});
    });
    finder.begin(request.data(), static_cast<int>(request.size()), echo);
    *beforeEnd = finder.feed(answer.data(), answer.size()) != AnswerFinder::PENDING;
    if (!*beforeEnd)
        finder.end();
    return shown;
}

// The request frame a call writes.
Bytes requestFrame(int address, uint8_t cid, const uint8_t* payload, uint8_t length)
{
    uint8_t frame[ZelmorBattery::BUFFER_SIZE];
    const int n = ShinwaRequest(static_cast<uint8_t>(address), cid, payload, length).encode(frame, sizeof frame);
    return Bytes(frame, frame + n);
}

// Everything the battery wrote on the bus.
Bytes written(int peer)
{
    Bytes bytes;
    uint8_t chunk[512];
    for (;;) {
        ssize_t n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

int pendingBus = -1;  // the bus the opener hands out next

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelmorfuzz::quietLogging(true);
    errors = new log4cpp::StringQueueAppender("errors");
    errors->setThreshold(log4cpp::Priority::ERROR);
    cQlog::getLog("ZelmorBattery").addAppender(errors);  // the category owns it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int address = data[0];
    ZelmorBattery battery("fuzz pack", "/dev/fuzz-bus", 0x1234ABCDu, address, 0);
    battery.bus.setOpener([](const char*, bool) {
        int fd = pendingBus;
        pendingBus = -1;
        return fd;
    });
    Trace calls;
    trace = &calls;
    battery.setTrace([](const WireEvent& e) { (*trace)(e); });
    battery.setProgress([] { ++trace->progress; });
    notMineLogged();  // forget earlier lines
    size_t at = 1;
    for (int count = 0; count < 8 && at + 4 <= size; ++count) {
        const int call = (data[at] & 7) % CALLS;
        const bool antiTheftDue = data[at] & 8;
        const uint16_t value = static_cast<uint16_t>(data[at + 1] << 8 | data[at + 2]);
        size_t length = data[at + 3] % (ZelmorBattery::BUFFER_SIZE + 1);
        at += 4;
        if (length > size - at)
            length = size - at;
        const Bytes answer(data + at, data + at + length);
        at += length;

        // A fresh bus with the answer waiting on it.
        battery.bus.close();
        int pair[2];
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
        pendingAnswer = answer;
        pendingPeer = pair[1];
        const bool viaOpener = call == SERVICE && battery.bus.lost();
        if (viaOpener)
            pendingBus = pair[0];
        else
            battery.bus.attach(pair[0]);

        const uint8_t lockPayload[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        uint8_t cid = SHINWA_CID_TELEMETRY;
        if (call == READ_LOCK || (call == SERVICE && antiTheftDue))
            cid = SHINWA_CID_READ_LOCKTIME;
        else if (call == WRITE_LOCK)
            cid = SHINWA_CID_WRITE_LOCKTIME;
        else if (call == RELEASE)
            cid = SHINWA_CID_RELEASE_LOCK;
        const Bytes request =
            requestFrame(address, cid, call == WRITE_LOCK ? lockPayload : nullptr, call == WRITE_LOCK ? 2 : 0);

        calls = Trace();
        const WireCounts before = battery.wireCounts();
        const BusEcho echoBefore = battery.busEcho();  // what the first exchange starts from
        int result = 0;
        uint16_t got = 0xFFFF;
        switch (call) {
        case TELEMETRY:
            result = battery.readTelemetry();
            break;
        case READ_LOCK:
            result = battery.readLockTime(&got);
            break;
        case WRITE_LOCK:
            result = battery.writeLockTime(value);
            break;
        case RELEASE:
            result = battery.releaseLock();
            break;
        case SERVICE:
            battery.lockTime = value;
            battery.nextAntiTheft = antiTheftDue ? 0 : INT64_MAX;
            result = battery.service();
            break;
        }

        // The first request on the bus is the call's.
        const Bytes bytes = written(pair[1]);
        FUZZ_CHECK(bytes.size() >= request.size() && std::equal(request.begin(), request.end(), bytes.begin()));

        // Every exchange for itself; the first one met the answer.
        FUZZ_CHECK(!calls.exchanges.empty());
        WireCounts counted;
        int notMine = 0;
        for (const Exchange& x : calls.exchanges) {
            checkExchange(x, address, &counted);
            notMine += x.deciding(PieceClass::OTHER_ADDRESS) ? 1 : 0;
        }
        const Exchange& first = calls.exchanges.front();
        FUZZ_CHECK(first.request == request);
        bool open = false;  // decided before the end of input: the bus stays open
        FUZZ_CHECK(first.pieces == reference(answer, address, request, echoBefore, &open));
        for (size_t i = 1; i < calls.exchanges.size(); ++i)
            FUZZ_CHECK(calls.exchanges[i].pieces.empty());  // the answer was used up
        FUZZ_CHECK(notMineLogged() == notMine);
        WireCounts grown = battery.wireCounts();
        grown -= before;
        FUZZ_CHECK(grown == counted);
        FUZZ_CHECK(calls.progress == calls.attempts + calls.bursts);

        // Without the scanner: what the answer's bytes alone decide.
        const Piece* answered = first.deciding(PieceClass::ANSWER);
        const bool foreign = first.deciding(PieceClass::OTHER_ADDRESS) != nullptr;
        if (std::find(answer.begin(), answer.end(), SHINWA_START) == answer.end()) {
            FUZZ_CHECK(result == 0 && notMine == 0);
            for (const Piece& p : first.pieces)
                FUZZ_CHECK(p.what == PieceClass::NOISE);
        }
        if (answer.size() >= 6 && answer[0] == SHINWA_START && answer[3] + 6u <= answer.size()) {
            const Bytes head(answer.begin(), answer.begin() + answer[3] + 6);
            if (goodFrame(head) && head.size() <= ZelmorBattery::BUFFER_SIZE && head != request) {
                if (head[1] == address && head[2] == cid)
                    FUZZ_CHECK(answered && answered->bytes == head);
                else if (head[1] != address)
                    FUZZ_CHECK(foreign && first.pieces.size() == 1);
            }
        }

        // The result from the answer taken.
        const int payload = answered ? answered->bytes[3] : -1;
        switch (call) {
        case TELEMETRY:
        case RELEASE:
            FUZZ_CHECK(result == (payload > 0));
            FUZZ_CHECK(calls.exchanges.size() == 1);
            break;
        case READ_LOCK:
            FUZZ_CHECK(result == (payload >= 4));
            if (result == 1)
                FUZZ_CHECK(got == (answered->bytes[6] << 8 | answered->bytes[7]));
            FUZZ_CHECK(calls.exchanges.size() == 1);
            break;
        case WRITE_LOCK:
            FUZZ_CHECK(result == (answered != nullptr));
            FUZZ_CHECK(calls.exchanges.size() == 1);
            break;
        case SERVICE: {
            std::vector<uint8_t> cids;
            for (const Exchange& x : calls.exchanges)
                cids.push_back(x.cid);
            if (antiTheftDue) {
                // The lockout read took the answer; a read lockout time
                // schedules the next service and is corrected when it differs.
                FUZZ_CHECK(result == 0);
                const bool read = payload >= 4;
                FUZZ_CHECK((battery.nextAntiTheft > 0) == read);
                const bool differs = read && (answered->bytes[6] << 8 | answered->bytes[7]) != value;
                // An exchange decided before the end of input leaves the
                // bus open for one more, which finds the end of input.
                Bytes expected = {SHINWA_CID_READ_LOCKTIME};
                if (open)
                    expected.push_back(differs ? SHINWA_CID_WRITE_LOCKTIME : SHINWA_CID_TELEMETRY);
                FUZZ_CHECK(cids == expected);
                if (open && differs)
                    FUZZ_CHECK(calls.exchanges[1].request == requestFrame(address, SHINWA_CID_WRITE_LOCKTIME,
                                                                          lockPayload, 2));
                FUZZ_CHECK(calls.bursts == 0);
            } else {
                FUZZ_CHECK(result == (payload > 0));
                const bool release = result == 1 && battery.telemetry.antiTheftEngaged();
                FUZZ_CHECK(cids == (release ? Bytes{SHINWA_CID_TELEMETRY, SHINWA_CID_RELEASE_LOCK}
                                            : Bytes{SHINWA_CID_TELEMETRY}));
                // A failed exchange decided before the end of input leaves
                // the bus open: the pack is woken (and the end of input
                // closes the bus).
                FUZZ_CHECK(calls.bursts == (open && result == 0 ? 1 : 0));
            }
            if (viaOpener)
                FUZZ_CHECK(pendingBus == -1);  // the lost bus was opened again
            break;
        }
        }
        if (foreign)
            FUZZ_CHECK(result == 0);

        pendingPeer = -1;
        close(pair[1]);
        if (pendingBus >= 0) {
            close(pendingBus);
            pendingBus = -1;
        }
    }
    trace = nullptr;
    return 0;
}

#include "battery/ZelmorBattery.h"

#include "battery/ShinwaChildCMD.h"
#include "battery/ShinwaReply.h"
#include "battery/ShinwaRequest.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// What one attempt's read came to, beside the finder's ANSWER and FOREIGN.
const int READ_ERROR = -1;
const int NOTHING = AnswerFinder::PENDING;  // nothing came within the wait
const int NO_ANSWER = 3;                    // bytes came, none of them an answer

void copyText(char* field, size_t size, const char* text)
{
    std::memset(field, 0, size);
    if (text)
        std::memcpy(field, text, ZelmorBattery::utf8Prefix(text, size - 1));
}

void pause(int us)
{
    usleep(static_cast<useconds_t>(us));
}

}  // namespace

size_t ZelmorBattery::utf8Prefix(const char* text, size_t maxBytes)
{
    size_t n = 0;
    while (n < maxBytes && text[n] != '\0')
        ++n;
    if (text[n] == '\0' || n == 0)
        return n;
    // Cut: step back over continuation bytes to the start of the character
    // that the cut falls in, and keep it only when it is whole.
    size_t start = n;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    if (start == n)
        return n;  // the cut falls between two characters
    const unsigned char lead = static_cast<unsigned char>(text[start]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return start + length <= n ? start + length : start;
}

ZelmorBattery::ZelmorBattery(const char* label, const char* port, uint32_t serial, int address, int lockTime)
    : log("ZelmorBattery"),
      bus(this->label, this->port),
      serial(serial),
      address(address),
      lockTime(lockTime),
      nextAntiTheft(0),
      clock(monotonicSeconds),
      finder(BUFFER_SIZE, address)
{
    finder.setListener([this](PieceClass what, const FrameScanner::Piece& piece) {
        if (what == PieceClass::ECHO_FRAME)
            log.debug("Skipped the echo of the request (%d bytes)", piece.size);
        else if (what == PieceClass::OTHER_CID)
            log.debug("Skipped a frame with CID 0x%02X in answer to CID 0x%02X", piece.cid, finder.requestCid());
        else if (what == PieceClass::BAD_CHECKSUM)
            log.debug("Skipped a frame with a bad checksum (%d bytes)", piece.size);
        else if (what == PieceClass::NOISE)
            log.debug("Skipped %d bytes of noise", piece.size);
        WireEvent e;
        e.type = WireEvent::PIECE;
        e.piece = what;
        e.bytes = piece.bytes;
        e.size = static_cast<size_t>(piece.size);
        show(e);
    });
    copyText(this->label, sizeof this->label, label);
    copyText(this->port, sizeof this->port, port);
}

ZelmorBattery::~ZelmorBattery()
{
    bus.close();
    log.debug("Battery %s destroyed", label);
}

void ZelmorBattery::dump() const
{
    log.debug("%s:(0x%08X)", label, serial);
    log.debug(" - fd     : %d", bus.fd());
    log.debug(" - serial : %s", port);
    log.debug(" - address: %d", address);
}

int64_t ZelmorBattery::monotonicSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

int ZelmorBattery::answerBoundMs() const
{
    int byteUs = bus.byteTimeUs();
    if (byteUs <= 0)
        byteUs = DEFAULT_BYTE_US;
    return (BUFFER_SIZE * byteUs + 999) / 1000;
}

int ZelmorBattery::discardWaiting()
{
    // The bytes are read out only for a trace; otherwise they are just dropped.
    uint8_t bytes[2 * BUFFER_SIZE];
    size_t shown = 0;
    const int n = trace_ ? bus.discardInput(bytes, sizeof bytes, &shown) : bus.discardInput();
    if (n <= 0)
        return 0;
    log.debug("Discarded %d bytes of earlier input before a request", n);
    WireEvent e;
    e.type = WireEvent::DISCARDED;
    e.count = n;
    e.bytes = bytes;
    e.size = shown;
    show(e);
    return n;
}

int ZelmorBattery::readAnswer()
{
    bool received = false;
    bool gathered = false;  // slept for bytes on their way: read what came, even at the end
    using Steady = std::chrono::steady_clock;
    const Steady::time_point waitEnd = Steady::now() + std::chrono::milliseconds(SerialBus::WAIT_MS);
    const Steady::time_point bound = waitEnd + std::chrono::milliseconds(answerBoundMs());
    const int byteUs = bus.byteTimeUs();
    uint8_t chunk[BUFFER_SIZE];
    for (;;) {
        // A frame begun when the read's wait ends gets the time of one more
        // longest frame; nothing more, whatever the pack keeps sending.
        const Steady::time_point until = finder.waiting() ? bound : waitEnd;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
        if (left <= 0 && !gathered)
            break;
        const int n = bus.read(chunk, sizeof chunk, static_cast<int>(std::max<long long>(left, 0)));
        gathered = false;
        if (n < 0) {
            const int r = finder.end();
            return r != AnswerFinder::PENDING ? r : READ_ERROR;
        }
        if (n == 0)
            continue;
        received = true;
        const int r = finder.feed(chunk, static_cast<size_t>(n));
        if (r != AnswerFinder::PENDING)
            return r;
        // No frame can be whole before its last byte has come: on a wire
        // that brings a byte at a time, sleep until it can have (the bytes
        // before it are on their way, one byte's time apart), not a wake-up
        // per byte. Never past the attempt's end, and only a sleep earns the
        // read after the end: a bus that keeps bringing bytes ends the
        // attempt at its bound all the same.
        const long long gatherUs = static_cast<long long>(finder.bytesToFrame() - 1) * byteUs;
        if (gatherUs > 0) {
            const Steady::time_point end = finder.waiting() ? bound : waitEnd;
            const auto room = std::chrono::duration_cast<std::chrono::microseconds>(end - Steady::now()).count();
            if (room > 0) {
                pause(static_cast<int>(std::min<long long>(gatherUs, room)));
                gathered = true;
            }
        }
    }
    const int r = finder.end();
    if (r == AnswerFinder::PENDING) {
        WireEvent e;
        e.type = WireEvent::TIME_OUT;
        show(e);
        return received ? NO_ANSWER : NOTHING;
    }
    return r;
}

int ZelmorBattery::transact(uint8_t* buffer, int readSize, int writeLength)
{
    if (bus.fd() < 0 || !buffer || readSize <= 0 || writeLength < 0 || writeLength > BUFFER_SIZE)
        return -1;
    uint8_t request[BUFFER_SIZE];
    std::memcpy(request, buffer, static_cast<size_t>(writeLength));
    WireEvent e;
    e.type = WireEvent::EXCHANGE;
    e.cid = writeLength > 2 ? request[2] : 0;
    show(e);
    const BusEcho echo = busEcho_;
    busEcho_ = BusEcho::UNKNOWN;  // until this exchange is answered
    for (int attempt = 0; attempt < ATTEMPTS && bus.fd() >= 0; ++attempt) {
        if (progress_)
            progress_();
        if (stopping_ && stopping_())
            return -1;
        e.type = WireEvent::ATTEMPT;
        e.attempt = attempt + 1;
        show(e);
        // Input waiting now can only answer an earlier request (or attempt).
        discardWaiting();
        if (bus.write(request, static_cast<size_t>(writeLength)) < 0)
            continue;  // lost (the loop ends), or no room within the wait: this attempt failed
        e.type = WireEvent::SENT;
        e.bytes = request;
        e.size = static_cast<size_t>(writeLength);
        show(e);
        pause(ANSWER_PAUSE_US);
        finder.begin(request, writeLength, echo);
        const int r = readAnswer();
        if (r == AnswerFinder::ANSWER)
            busEcho_ = finder.echoSeen() ? BusEcho::ECHOES : BusEcho::NO_ECHO;
        if (r == AnswerFinder::ANSWER || r == AnswerFinder::FOREIGN) {
            const int n = std::min(finder.frameSize(), readSize);
            std::memcpy(buffer, finder.frame(), static_cast<size_t>(n));
            return n;
        }
        // Bytes came, but no answer among them: as a read that returned
        // bytes, this exchange has had its answer, and it fails.
        if (r == NO_ANSWER)
            return -1;
        if (r == READ_ERROR && bus.fd() >= 0)
            pause(READ_ERROR_PAUSE_US);
    }
    return -1;
}

void ZelmorBattery::wake()
{
    if (bus.fd() < 0 || (stopping_ && stopping_()))
        return;
    // The text says 25 although the burst is 35 frames: kept as it stands.
    log.debug("TX 25 CID = 0x01 commands to wake the battery");
    uint8_t frame[BUFFER_SIZE];
    int n;
    {
        ShinwaRequest request(static_cast<uint8_t>(address), SHINWA_CID_TELEMETRY, nullptr, 0);
        n = request.encode(frame, sizeof frame);
    }
    if (progress_)
        progress_();
    WireEvent e;
    e.type = WireEvent::BURST;
    e.count = bus.writeRepeated(frame, static_cast<size_t>(n), WAKE_FRAMES);
    e.bytes = frame;
    e.size = static_cast<size_t>(n);
    show(e);
    // A pack may answer any of the burst's frames: discard what comes until
    // the line has been quiet for the time of one answer (and the pause a
    // pack takes before answering), so that no such answer is read later.
    const int quietMs = answerBoundMs() + ANSWER_PAUSE_US / 1000;
    const int discarded = bus.flushWhenQuiet(quietMs, WAKE_QUIET_MAX_MS, [this] {
        if (progress_)
            progress_();
        return !(stopping_ && stopping_());
    });
    if (discarded > 0) {
        log.debug("Discarded %d bytes after the wake-up burst", discarded);
        e.type = WireEvent::DISCARDED;
        e.afterBurst = true;
        e.count = discarded;
        e.bytes = nullptr;
        e.size = 0;
        show(e);
    }
}

int ZelmorBattery::exchange(uint8_t cid, const uint8_t* payload, uint8_t length, uint8_t* payloadOut,
                            int* payloadLength)
{
    uint8_t buffer[BUFFER_SIZE];
    int n;
    {
        ShinwaRequest request(static_cast<uint8_t>(address), cid, payload, length);
        n = request.encode(buffer, sizeof buffer);
    }
    if (n < 0)
        return 0;
    int got = transact(buffer, sizeof buffer, n);
    if (got <= 0)
        return 0;
    ShinwaReply reply(BUFFER_SIZE);
    bool complete = false;
    for (int i = 0; i < got && !complete; ++i)
        complete = reply.feed(buffer[i]) == 1;
    if (!complete)
        return 0;
    if (reply.address != address) {
        log.error("This is not my frame");
        return 0;
    }
    if (payloadOut) {
        int p = reply.payload(payloadOut, BUFFER_SIZE);
        if (payloadLength)
            *payloadLength = p;
    }
    return 1;
}

int ZelmorBattery::readTelemetry()
{
    log.debug("Sample %s", label);
    uint8_t payload[BUFFER_SIZE];
    int length = 0;
    if (!exchange(SHINWA_CID_TELEMETRY, nullptr, 0, payload, &length) || length <= 0)
        return 0;
    ShinwaChildCMD decoder;
    decoder.decode(telemetry, payload, length);
    telemetry.dump();
    return 1;
}

int ZelmorBattery::readLockTime(uint16_t* value)
{
    // The answer's bytes 6 and 7, big-endian: the third and fourth payload
    // bytes of a frame of this pack with the request's CID.
    uint8_t payload[BUFFER_SIZE];
    int length = 0;
    if (!exchange(SHINWA_CID_READ_LOCKTIME, nullptr, 0, payload, &length) || length < 4)
        return 0;
    if (value)
        *value = static_cast<uint16_t>(payload[2] << 8 | payload[3]);
    return 1;
}

int ZelmorBattery::writeLockTime(uint16_t value)
{
    const uint8_t payload[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
    return exchange(SHINWA_CID_WRITE_LOCKTIME, payload, 2, nullptr, nullptr);
}

int ZelmorBattery::releaseLock()
{
    uint8_t payload[BUFFER_SIZE];
    int length = 0;
    if (!exchange(SHINWA_CID_RELEASE_LOCK, nullptr, 0, payload, &length))
        return 0;
    return length > 0 ? 1 : 0;
}

int ZelmorBattery::serviceAntiTheft()
{
    log.debug("Service antiTheft %s", label);
    uint16_t packValue = 0;
    if (!readLockTime(&packValue))
        return 0;
    log.debug("Lockout time: %d", packValue);
    if (static_cast<int>(packValue) != lockTime) {
        if (writeLockTime(static_cast<uint16_t>(lockTime & 0xFFFF)))
            log.debug("Updated lock timeout to  %d", lockTime);
    }
    return 1;
}

int ZelmorBattery::service()
{
    // The log shows the wall clock; the schedule runs on `clock`.
    log.debug("timeNow: %lld", static_cast<long long>(time(nullptr)));
    const int64_t now = clock();
    const WireCounts before = finder.counts();
    bus.reopen(now);
    if (nextAntiTheft < now) {
        if (serviceAntiTheft() == 1)
            nextAntiTheft = now + ANTI_THEFT_INTERVAL;
    }
    if (!readTelemetry()) {
        wake();
        const int answered = readTelemetry();
        noteOutcome(answered, before);
        return answered;
    }
    noteOutcome(1, before);
    if (telemetry.antiTheftEngaged()) {
        log.error("Anti-Theft was enabled, releasing lock");
        ++lockReleases_;
        releaseLock();
    }
    return 1;
}

void ZelmorBattery::noteSpread()
{
    if (spreadWarnMv == 0)
        return;  // off: nothing to work out
    const CellSpread spread = telemetry.cellSpread();
    if (!spread.known())
        return;
    const bool high = spread.spreadMv() > spreadWarnMv;
    if (high && !spreadHigh)
        log.info("Battery %s: cell spread %d mV is above %d mV (cells from %.3f to %.3f V)", label,
                 spread.spreadMv(), spreadWarnMv, spread.lowestMv / 1000.0, spread.highestMv / 1000.0);
    else if (!high && spreadHigh)
        log.info("Battery %s: cell spread %d mV is back within %d mV", label, spread.spreadMv(), spreadWarnMv);
    spreadHigh = high;
}

void ZelmorBattery::noteOutcome(int answered, const WireCounts& before)
{
    if (!answered && stopping_ && stopping_())
        return;  // cut short by the stop: no poll to speak of
    ++polls_;
    if (answered) {
        ++answeredPolls_;
        noteSpread();
        if (!everAnswered_ && silenceLogged)
            log.info("Battery %s: first answer, at poll %llu since start", label,
                     static_cast<unsigned long long>(polls_));
        everAnswered_ = true;
        if (badChecksumLogged)
            log.info("Battery %s: answers on %s pass their checksums again", label, port);
        badChecksumPolls = 0;
        badChecksumLogged = false;
        return;
    }
    if (bus.fd() < 0)
        return;  // a lost bus says so itself
    WireCounts poll = finder.counts();
    poll -= before;
    badChecksumPolls = poll.badChecksum > 0 ? badChecksumPolls + 1 : 0;
    if (badChecksumPolls >= BAD_CHECKSUM_POLLS && !badChecksumLogged) {
        log.info("Battery %s: answers on %s keep failing their checksums (%d polls in a row); check the bus's baud "
                 "rate, parity and wiring",
                 label, port, badChecksumPolls);
        badChecksumLogged = true;
    }
    if (!everAnswered_ && !silenceLogged && polls_ >= SILENT_POLLS) {
        log.info("Battery %s: no answer yet from address %d on %s after %llu polls since start: %s", label, address,
                 port, static_cast<unsigned long long>(polls_), wireVerdictText(wireVerdict(poll)));
        silenceLogged = true;
    }
}

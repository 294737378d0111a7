#include "battery/ZelmorBattery.h"

#include "battery/ShinwaChildCMD.h"
#include "battery/ShinwaReply.h"
#include "battery/ShinwaRequest.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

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
      clock(monotonicSeconds)
{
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

int ZelmorBattery::leadingFrame(const uint8_t* bytes, int n, const uint8_t* request, int requestLength,
                                bool* echo) const
{
    *echo = false;
    if (n < 6 || bytes[0] != 0x7E || requestLength < 3)
        return 0;
    const int length = bytes[3] + 6;
    if (n < length || ShinwaRequest::checksum(bytes, length - 2) != bytes[length - 2])
        return 0;
    *echo = length == requestLength && std::memcmp(bytes, request, static_cast<size_t>(length)) == 0;
    if (*echo || (bytes[1] == static_cast<uint8_t>(address) && bytes[2] != request[2]))
        return length;
    return 0;
}

int ZelmorBattery::readOwnAnswer(uint8_t* buffer, int readSize, const uint8_t* request, int requestLength)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(SerialBus::WAIT_MS);
    bool echoSkipped = false;
    int n = bus.readAnswer(buffer, readSize);
    for (;;) {
        if (n == 0 && echoSkipped && !echoSeen) {
            // Nothing followed the copy of the request: on a bus that has not
            // shown an echo, it was the pack's answer (an answer to a write
            // may repeat the request).
            std::memcpy(buffer, request, static_cast<size_t>(requestLength));
            return requestLength;
        }
        if (n <= 0)
            return n;
        bool echo = false;
        const int skip = leadingFrame(buffer, n, request, requestLength, &echo);
        if (skip == 0 || (echo && echoSkipped)) {
            if (echoSkipped)
                echoSeen = true;  // an echo, then an answer
            else if (skip == 0)
                echoAbsent = true;  // an answer with no echo before it
            return n;
        }
        if (echo && echoAbsent && !echoSeen)
            return n;  // a bus that does not echo: the copy is the pack's answer
        if (echo) {
            log.debug("Skipped the echo of the request (%d bytes)", skip);
            echoSkipped = true;
        } else {
            log.debug("Skipped a frame with CID 0x%02X in answer to CID 0x%02X", buffer[2], request[2]);
        }
        // Not this request's answer: read on for it within the same wait.
        std::memmove(buffer, buffer + skip, static_cast<size_t>(n - skip));
        n -= skip;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (n == 0 && left <= 0)
            continue;
        n = bus.readAnswer(buffer, readSize, n, n == 0 ? static_cast<int>(left) : SerialBus::WAIT_MS);
    }
}

int ZelmorBattery::transact(uint8_t* buffer, int readSize, int writeLength)
{
    if (bus.fd() < 0 || !buffer || readSize <= 0 || writeLength < 0 || writeLength > BUFFER_SIZE)
        return -1;
    uint8_t request[BUFFER_SIZE];
    std::memcpy(request, buffer, static_cast<size_t>(writeLength));
    for (int attempt = 0; attempt < ATTEMPTS && bus.fd() >= 0; ++attempt) {
        // Input waiting now can only answer an earlier request.
        const int earlier = bus.discardInput();
        if (earlier > 0)
            log.debug("Discarded %d bytes of earlier input before a request", earlier);
        if (bus.write(request, static_cast<size_t>(writeLength)) < 0)
            continue;  // lost (the loop ends), or no room within the wait: this attempt failed
        pause(ANSWER_PAUSE_US);
        int n = readOwnAnswer(buffer, readSize, request, writeLength);
        if (n > 0)
            return n;
        if (n < 0 && bus.fd() >= 0)
            pause(READ_ERROR_PAUSE_US);
    }
    return -1;
}

void ZelmorBattery::wake()
{
    if (bus.fd() < 0)
        return;
    // The text says 25 although the burst is 35 frames: kept as it stands.
    log.debug("TX 25 CID = 0x01 commands to wake the battery");
    uint8_t frame[BUFFER_SIZE];
    int n;
    {
        ShinwaRequest request(static_cast<uint8_t>(address), SHINWA_CID_TELEMETRY, nullptr, 0);
        n = request.encode(frame, sizeof frame);
    }
    bus.writeRepeated(frame, static_cast<size_t>(n), WAKE_FRAMES);
    // A pack may answer any of the burst's frames: discard what comes until
    // the line has been quiet for the time of one answer (and the pause a
    // pack takes before answering), so that no such answer is read later.
    const int quietMs = bus.byteTimeUs() * BUFFER_SIZE / 1000 + ANSWER_PAUSE_US / 1000;
    bus.flushWhenQuiet(quietMs, WAKE_QUIET_MAX_MS);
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
    uint8_t buffer[BUFFER_SIZE];
    int n;
    {
        ShinwaRequest request(static_cast<uint8_t>(address), SHINWA_CID_READ_LOCKTIME, nullptr, 0);
        n = request.encode(buffer, sizeof buffer);
    }
    int got = transact(buffer, sizeof buffer, n);
    // The answer is taken as it stands: bytes 6 and 7, big-endian.
    if (got <= 8)
        return 0;
    if (value)
        *value = static_cast<uint16_t>(buffer[6] << 8 | buffer[7]);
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
    bus.reopen(now);
    if (nextAntiTheft < now) {
        if (serviceAntiTheft() == 1)
            nextAntiTheft = now + ANTI_THEFT_INTERVAL;
    }
    if (!readTelemetry()) {
        wake();
        return readTelemetry();
    }
    if (telemetry.antiTheftEngaged()) {
        log.error("Anti-Theft was enabled, releasing lock");
        releaseLock();
    }
    return 1;
}

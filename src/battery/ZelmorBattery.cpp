#include "battery/ZelmorBattery.h"

#include "battery/ShinwaChildCMD.h"
#include "battery/ShinwaReply.h"
#include "battery/ShinwaRequest.h"

#include <cerrno>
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

int ZelmorBattery::transact(uint8_t* buffer, int readSize, int writeLength)
{
    if (bus.fd() < 0 || !buffer || readSize <= 0 || writeLength < 0)
        return -1;
    for (int attempt = 0; attempt < ATTEMPTS && bus.fd() >= 0; ++attempt) {
        if (bus.write(buffer, static_cast<size_t>(writeLength)) < 0)
            continue;  // lost (the loop ends), or no room within the wait: this attempt failed
        pause(ANSWER_PAUSE_US);
        int n = bus.readAnswer(buffer, readSize);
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
    bus.flushInput();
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

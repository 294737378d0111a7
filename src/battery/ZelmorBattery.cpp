#include "battery/ZelmorBattery.h"

#include "battery/ShinwaChildCMD.h"
#include "battery/ShinwaReply.h"
#include "battery/ShinwaRequest.h"

#include <cstring>
#include <ctime>
#include <termios.h>
#include <unistd.h>

namespace {

void copyText(char* field, size_t size, const char* text)
{
    std::memset(field, 0, size);
    if (text)
        std::strncpy(field, text, size - 1);
}

void pause(int us)
{
    usleep(static_cast<useconds_t>(us));
}

}  // namespace

ZelmorBattery::ZelmorBattery(const char* label, const char* port, uint32_t serial, int address, int lockTime)
    : log("ZelmorBattery"), fd(-1), serial(serial), address(address), lockTime(lockTime), nextAntiTheft(0)
{
    copyText(this->label, sizeof this->label, label);
    copyText(this->port, sizeof this->port, port);
}

ZelmorBattery::~ZelmorBattery()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    log.debug("Battery %s destroyed", label);
}

void ZelmorBattery::dump() const
{
    log.debug("%s:(0x%08X)", label, serial);
    log.debug(" - fd     : %d", fd);
    log.debug(" - serial : %s", port);
    log.debug(" - address: %d", address);
}

int ZelmorBattery::transact(uint8_t* buffer, int readSize, int writeLength)
{
    if (fd < 0 || !buffer || readSize <= 0 || writeLength < 0)
        return -1;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        ssize_t written = ::write(fd, buffer, static_cast<size_t>(writeLength));
        (void)written;  // a failed write shows as a missing answer
        pause(ANSWER_PAUSE_US);
        ssize_t n = ::read(fd, buffer, static_cast<size_t>(readSize));
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0)
            pause(READ_ERROR_PAUSE_US);
    }
    return -1;
}

void ZelmorBattery::wake()
{
    if (fd < 0)
        return;
    log.debug("TX 25 CID = 0x01 commands to wake the battery");
    uint8_t frame[BUFFER_SIZE];
    int n;
    {
        ShinwaRequest request(static_cast<uint8_t>(address), SHINWA_CID_TELEMETRY, nullptr, 0);
        n = request.encode(frame, sizeof frame);
    }
    for (int i = 0; i < WAKE_FRAMES; ++i) {
        ssize_t written = ::write(fd, frame, static_cast<size_t>(n));
        (void)written;
    }
    tcflush(fd, TCIFLUSH);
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
    int now = static_cast<int>(time(nullptr));
    log.debug("timeNow: %d", now);
    if (nextAntiTheft < now) {
        if (serviceAntiTheft() == 1)
            nextAntiTheft = now + ANTI_THEFT_INTERVAL;
    }
    if (!readTelemetry()) {
        wake();
        return readTelemetry();
    }
    if (telemetry.alarmWord() & (1u << 15)) {
        log.error("Anti-Theft was enabled, releasing lock");
        releaseLock();
    }
    return 1;
}

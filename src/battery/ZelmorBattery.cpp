#include "battery/ZelmorBattery.h"

#include "gateway/errorText.h"

#include "battery/ShinwaChildCMD.h"
#include "battery/ShinwaReply.h"
#include "battery/ShinwaRequest.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <termios.h>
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

// True when `bytes` end inside a frame that has begun and could still be
// completed in `capacity` bytes: its start byte has come, its end has not,
// and no frame with a good checksum came before it.
bool frameUnfinished(const uint8_t* bytes, int n, int capacity)
{
    int i = 0;
    while (i < n) {
        if (bytes[i] != 0x7E) {
            ++i;
            continue;
        }
        if (n - i < 4)
            return i + 4 <= capacity;
        const int need = bytes[i + 3] + 6;  // through the byte after the checksum
        if (i + need > capacity)
            return false;
        if (n - i < need)
            return true;
        if (ShinwaRequest::checksum(bytes + i, need - 2) == bytes[i + need - 2])
            return false;  // a whole frame: the answer is there
        i += need;
    }
    return false;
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

void ZelmorBattery::loseBus(const std::string& reason)
{
    log.error("Battery %s: bus %s lost (%s); closing it and reopening it at the next polls", label, port,
              reason.c_str());
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    lost = true;
    reopenAt = 0;
    reopenDelay = REOPEN_MIN_S;
    reopenFailedLogged = false;
}

void ZelmorBattery::reopenBus(int64_t now)
{
    if (!lost || fd >= 0 || !busOpener || now < reopenAt)
        return;
    int newFd = busOpener(port, true);
    if (newFd >= 0) {
        fd = newFd;
        lost = false;
        log.info("Battery %s: bus %s reopened", label, port);
        return;
    }
    if (!reopenFailedLogged) {
        log.error("Battery %s: bus %s cannot be reopened yet; trying again with a back-off of up to %d s",
                  label, port, REOPEN_MAX_S);
        reopenFailedLogged = true;
    }
    reopenAt = now + reopenDelay;
    reopenDelay = reopenDelay > REOPEN_MAX_S / 2 ? REOPEN_MAX_S : reopenDelay * 2;
}

int ZelmorBattery::waitBus(short events)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(BUS_WAIT_MS);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            loseBus("poll: " + errorText(errno));
            return -1;
        }
        if (r == 0)
            return 0;
        if (p.revents & POLLNVAL) {
            loseBus("descriptor no longer valid");
            return -1;
        }
        // A hang-up with input still waiting: read that first.
        if ((p.revents & POLLHUP) && !(p.revents & POLLIN)) {
            loseBus("hang-up");
            return -1;
        }
        if ((p.revents & POLLERR) && !(p.revents & (POLLIN | POLLOUT))) {
            loseBus("device error");
            return -1;
        }
        return 1;
    }
}

int ZelmorBattery::busWrite(const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        int ready = waitBus(POLLOUT);
        if (ready <= 0)
            return -1;  // no room within the wait, or lost
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            loseBus("write: " + errorText(errno));
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int ZelmorBattery::busRead(uint8_t* data, size_t size)
{
    int ready = waitBus(POLLIN);
    if (ready < 0)
        return -1;
    if (ready == 0)
        return 0;
    ssize_t n = ::read(fd, data, size);
    if (n > 0)
        return static_cast<int>(n);
    if (n == 0) {
        // Input was reported ready but none came: the far side has gone.
        // (A terminal whose read timer ran out also gives 0: not when poll
        // said there was input.)
        loseBus("end of input");
        return -1;
    }
    if (errno == EINTR || errno == EAGAIN)
        return 0;
    if (errno == EIO || errno == ENXIO || errno == ENODEV || errno == EBADF)
        loseBus("read: " + errorText(errno));
    return -1;
}

int ZelmorBattery::transact(uint8_t* buffer, int readSize, int writeLength)
{
    if (fd < 0 || !buffer || readSize <= 0 || writeLength < 0)
        return -1;
    for (int attempt = 0; attempt < ATTEMPTS && fd >= 0; ++attempt) {
        if (busWrite(buffer, static_cast<size_t>(writeLength)) < 0) {
            if (fd < 0)
                return -1;  // lost
            continue;       // no room on the bus within the wait: this attempt failed
        }
        pause(ANSWER_PAUSE_US);
        int n = busRead(buffer, static_cast<size_t>(readSize));
        if (n > 0) {
            // A frame that has begun but not ended is still on the wire.
            while (n < readSize && frameUnfinished(buffer, n, readSize)) {
                int more = busRead(buffer + n, static_cast<size_t>(readSize - n));
                if (more <= 0)
                    break;
                n += more;
            }
            return n;
        }
        if (n < 0 && fd >= 0)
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
        // A bus with no room for a frame within the wait takes no more of them.
        if (busWrite(frame, static_cast<size_t>(n)) < 0)
            break;
    }
    if (fd >= 0)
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
    const int64_t now = static_cast<int64_t>(time(nullptr));
    log.debug("timeNow: %lld", static_cast<long long>(now));
    reopenBus(now);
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

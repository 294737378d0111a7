// One battery pack: its identity from its device file, the descriptor of the
// serial bus it hangs on, its latest telemetry, and the driver that talks to
// it over the bus (one request frame, one answer per exchange).
#pragma once

#include "battery/ShinwaTelemetry.h"
#include "gateway/cQlog.h"

#include <cstdint>
#include <functional>
#include <string>

class ZelmorBattery {
public:
    // Pause between writing a request and reading its answer.
    static const int ANSWER_PAUSE_US = 100000;
    // Extra pause after a failed read, before the next attempt.
    static const int READ_ERROR_PAUSE_US = 500000;
    // Attempts per exchange.
    static const int ATTEMPTS = 3;
    // Telemetry requests in the wake-up burst.
    static const int WAKE_FRAMES = 35;
    // Seconds between anti-theft services that could read the pack.
    static const int ANTI_THEFT_INTERVAL = 60;
    // Size of the exchange buffers.
    static const int BUFFER_SIZE = 128;
    // Longest wait of any one bus call: a read for its first byte (the
    // terminal's VTIME), a write for room on the bus.
    static constexpr int BUS_WAIT_MS = 1000;
    // Back-off between attempts to reopen a lost bus.
    static const int REOPEN_MIN_S = 1;
    static const int REOPEN_MAX_S = 30;

    // Opens the bus named `port` again after it was lost; a descriptor set
    // up like the first one, or a negative value. `quiet`: failures are
    // logged at debug level only (the battery says once that it failed).
    using BusOpener = std::function<int(const char* port, bool quiet)>;

    // Texts longer than 63 bytes are cut to at most 63, at the end of the
    // last whole UTF-8 character that fits.
    ZelmorBattery(const char* label, const char* port, uint32_t serial, int address, int lockTime);
    // Closes the bus descriptor.
    virtual ~ZelmorBattery();
    ZelmorBattery(const ZelmorBattery&) = delete;
    ZelmorBattery& operator=(const ZelmorBattery&) = delete;

    // The per-poll routine: keeps the pack's lockout time (every 60 s), reads
    // its telemetry (waking it and asking once more when it does not answer)
    // and releases its anti-theft lock when the pack reports it engaged.
    // Returns 1 when a telemetry answer of this pack was decoded, else 0.
    int service();

    // Writes the identity to the debug log.
    void dump() const;

    // Writes `writeLength` bytes of `buffer`, then reads the answer back into
    // `buffer` (at most `readSize` bytes), up to three times. When what has
    // arrived holds the start of a frame that is not complete yet, reading
    // goes on until it is, or until nothing more comes within a read's wait.
    // No bus call waits longer than BUS_WAIT_MS. Returns the number of bytes
    // read (> 0) or -1. A hang-up or an I/O error closes the bus (see
    // setBusOpener).
    int transact(uint8_t* buffer, int readSize, int writeLength);
    // The wake-up burst: 35 telemetry requests back to back, then the input
    // queue is discarded.
    void wake();
    int readTelemetry();
    int readLockTime(uint16_t* value);
    int writeLockTime(uint16_t value);
    int releaseLock();
    int serviceAntiTheft();

    // With an opener, a bus lost to a hang-up or an I/O error is reopened
    // at the following polls, with a back-off; without one it stays closed.
    void setBusOpener(BusOpener opener) { busOpener = std::move(opener); }
    // True while the bus is closed after a loss.
    bool busLost() const { return lost; }

    // The length of the longest start of `text` that has at most `maxBytes`
    // bytes and does not end inside a UTF-8 character.
    static size_t utf8Prefix(const char* text, size_t maxBytes);

    cQlog log;
    int fd;
    char label[64];
    char port[64];
    uint32_t serial;
    int address;
    ShinwaTelemetry telemetry;
    int lockTime;
    // Seconds since the epoch, in 64 bits (also past 2038).
    int64_t nextAntiTheft;

private:
    // Waits up to BUS_WAIT_MS for `events`: 1 ready, 0 timed out, -1 the bus
    // was lost (closed here).
    int waitBus(short events);
    // Writes all of `data`: the byte count, or -1 (no room within the wait,
    // or the bus was lost).
    int busWrite(const uint8_t* data, size_t size);
    // One read after waiting for input: the byte count, 0 when nothing came,
    // -1 on an error (the bus was lost when it was a hang-up or an I/O error).
    int busRead(uint8_t* data, size_t size);
    // Closes the bus after a hang-up or an I/O error, saying why once.
    void loseBus(const std::string& reason);
    // Tries to reopen a lost bus when its back-off has passed.
    void reopenBus(int64_t now);

    // Sends a request with `payload` and parses the answer. Returns 1 when a
    // frame of this pack completed (its payload copied into `payloadOut` when
    // given, its length in `payloadLength`), else 0.
    int exchange(uint8_t cid, const uint8_t* payload, uint8_t length, uint8_t* payloadOut, int* payloadLength);

    BusOpener busOpener;
    bool lost = false;
    bool reopenFailedLogged = false;
    int64_t reopenAt = 0;
    int reopenDelay = REOPEN_MIN_S;
};

// One battery pack: its identity from its device file, the serial bus it
// hangs on, its latest telemetry, and the driver that talks to it over the
// bus (one request frame, one answer per exchange). The driver keeps the
// schedule; all I/O goes through its SerialBus.
#pragma once

#include "battery/SerialBus.h"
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
    // Seconds on the clock that schedules the anti-theft service and the
    // reopening of a lost bus: a clock that never steps (CLOCK_MONOTONIC),
    // so that setting the wall clock moves neither.
    using Clock = std::function<int64_t()>;
    static int64_t monotonicSeconds();

    // Texts longer than 63 bytes are cut to at most 63, at the end of the
    // last whole UTF-8 character that fits.
    ZelmorBattery(const char* label, const char* port, uint32_t serial, int address, int lockTime);
    // Closes the bus.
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
    // No bus call waits longer than SerialBus::WAIT_MS. Returns the number of
    // bytes read (> 0) or -1. A hang-up or an I/O error closes the bus (see
    // SerialBus::setOpener).
    int transact(uint8_t* buffer, int readSize, int writeLength);
    // The wake-up burst: 35 telemetry requests back to back, then the input
    // queue is discarded.
    void wake();
    int readTelemetry();
    int readLockTime(uint16_t* value);
    int writeLockTime(uint16_t value);
    int releaseLock();
    int serviceAntiTheft();

    // Replaces the schedule's clock (tests: a clock they move themselves).
    void setClock(Clock clock) { this->clock = std::move(clock); }

    // The length of the longest start of `text` that has at most `maxBytes`
    // bytes and does not end inside a UTF-8 character.
    static size_t utf8Prefix(const char* text, size_t maxBytes);

    cQlog log;
    char label[64];
    char port[64];
    // The bus `port`: its descriptor (bus.fd(), -1 until the bus is opened
    // and attached) and all I/O with the pack.
    SerialBus bus;
    uint32_t serial;
    int address;
    ShinwaTelemetry telemetry;
    int lockTime;
    // When the anti-theft service is next due, in seconds of `clock`.
    int64_t nextAntiTheft;

private:
    // Sends a request with `payload` and parses the answer. Returns 1 when a
    // frame of this pack completed (its payload copied into `payloadOut` when
    // given, its length in `payloadLength`), else 0.
    int exchange(uint8_t cid, const uint8_t* payload, uint8_t length, uint8_t* payloadOut, int* payloadLength);

    Clock clock;
};

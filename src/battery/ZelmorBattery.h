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
    // Longest wait for the line to fall quiet after the burst.
    static const int WAKE_QUIET_MAX_MS = 5000;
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
    // `buffer` (at most `readSize` bytes), up to three times. Input waiting
    // before a write is discarded first (debug line with its byte count).
    // When what has arrived holds the start of a frame that is not complete
    // yet, reading goes on until it is, or until nothing more comes within a
    // read's wait. A leading frame that is not this request's answer (its
    // echo, or a frame of this pack with another CID) is skipped, and reading
    // goes on within the same wait. A copy of the request is the answer on a
    // bus seen to answer without an echo, or when nothing follows it on a bus
    // not seen to echo (an answer to a write may repeat the request).
    // No bus call waits longer than SerialBus::WAIT_MS. Returns the number of
    // bytes read (> 0) or -1. A hang-up or an I/O error closes the bus (see
    // SerialBus::setOpener).
    int transact(uint8_t* buffer, int readSize, int writeLength);
    // The wake-up burst: 35 telemetry requests back to back, then the input
    // is discarded until the line has been quiet for one answer's time.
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
    // The length of the whole frame at the start of `bytes` when it may not
    // be the answer to `request`: a byte-identical copy of it (`echo` set),
    // or a frame of this pack's address with another CID. 0 otherwise.
    int leadingFrame(const uint8_t* bytes, int n, const uint8_t* request, int requestLength, bool* echo) const;
    // Reads the answer to `request`, skipping stale frames (see transact).
    int readOwnAnswer(uint8_t* buffer, int readSize, const uint8_t* request, int requestLength);

    // Sends a request with `payload` and parses the answer. Returns 1 when a
    // frame of this pack completed (its payload copied into `payloadOut` when
    // given, its length in `payloadLength`), else 0.
    int exchange(uint8_t cid, const uint8_t* payload, uint8_t length, uint8_t* payloadOut, int* payloadLength);

    Clock clock;
    // The bus has shown an echo of a request followed by the pack's answer:
    // a copy of the request is never taken as the answer from then on.
    bool echoSeen = false;
    // The bus has shown an answer with no echo before it: a copy of the
    // request is the pack's answer (unless an echo was seen as well).
    bool echoAbsent = false;
};

// One battery pack: its identity from its device file, the descriptor of the
// serial bus it hangs on, its latest telemetry, and the driver that talks to
// it over the bus (one request frame, one answer per exchange).
#pragma once

#include "battery/ShinwaTelemetry.h"
#include "gateway/cQlog.h"

#include <cstdint>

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

    // Texts longer than 63 characters are cut to 63.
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
    // `buffer` (at most `readSize` bytes), up to three times. Returns the
    // number of bytes read (> 0) or -1.
    int transact(uint8_t* buffer, int readSize, int writeLength);
    // The wake-up burst: 35 telemetry requests back to back, then the input
    // queue is discarded.
    void wake();
    int readTelemetry();
    int readLockTime(uint16_t* value);
    int writeLockTime(uint16_t value);
    int releaseLock();
    int serviceAntiTheft();

    cQlog log;
    int fd;
    char label[64];
    char port[64];
    uint32_t serial;
    int address;
    ShinwaTelemetry telemetry;
    int lockTime;
    int nextAntiTheft;

private:
    // Sends a request with `payload` and parses the answer. Returns 1 when a
    // frame of this pack completed (its payload copied into `payloadOut` when
    // given, its length in `payloadLength`), else 0.
    int exchange(uint8_t cid, const uint8_t* payload, uint8_t length, uint8_t* payloadOut, int* payloadLength);
};

// One battery pack: its identity from its device file, the serial bus it
// hangs on, its latest telemetry, and the driver that talks to it over the
// bus (one request frame, one answer per exchange). The driver keeps the
// schedule; all I/O goes through its SerialBus.
#pragma once

#include "battery/AnswerFinder.h"
#include "battery/SerialBus.h"
#include "battery/ShinwaTelemetry.h"
#include "gateway/cQlog.h"

#include <cstdint>
#include <functional>
#include <string>

// A step of an exchange on the wire, for a trace.
struct WireEvent {
    enum Type {
        EXCHANGE,   // an exchange begins (`cid`: its request's)
        ATTEMPT,    // an attempt begins (`attempt`: 1 to 3)
        SENT,       // a request written
        BURST,      // the wake-up burst: `count` copies of `bytes` written
        PIECE,      // bytes received, as the scanner and the finder judged them
        TIME_OUT,   // the attempt's time ran out without an answer
        DISCARDED,  // input discarded (`afterBurst`: after the burst, else before a request)
    };
    Type type = EXCHANGE;
    uint8_t cid = 0;
    int attempt = 0;
    int count = 0;
    bool afterBurst = false;
    PieceClass piece = PieceClass::NOISE;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
};
using WireTrace = std::function<void(const WireEvent&)>;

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
    // Size of the exchange buffers; also the longest frame taken.
    static const int BUFFER_SIZE = 128;
    // Time of one byte when the bus's speed is not known: 9600 baud.
    static const int DEFAULT_BYTE_US = 1042;
    // Unanswered polls since start before the pack's silence is logged.
    static const int SILENT_POLLS = 3;
    // Polls in a row with bad checksums and no answer before that is logged.
    static const int BAD_CHECKSUM_POLLS = 3;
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
    // After the pause, what arrives goes through the frame scanner until the
    // answer comes (see AnswerFinder: a frame from this pack with the
    // request's CID, wherever it starts in the stream) or a frame from
    // another address does; either is put at the start of `buffer` and its
    // length returned. An attempt ends when the read's wait has passed, or,
    // when a frame has begun by then, one longest frame's time later
    // (answerBoundMs), whatever the pack keeps sending. The next attempt
    // follows only when nothing at all came (or a read failed): bytes that
    // hold no answer fail the exchange, as an answer that fails its checks
    // does. Returns -1 when no attempt found either. A hang-up or an I/O
    // error closes the bus (see SerialBus::setOpener).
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
    // Called at every step of progress: each exchange attempt and the
    // wake-up burst (the daemon's watchdog). Null: none.
    using Progress = std::function<void()>;
    void setProgress(Progress progress) { progress_ = std::move(progress); }
    // Asked before every exchange attempt and during the wait after the
    // wake-up burst: true when the daemon is stopping, and the exchange
    // gives up (fails) instead of going on. Null: never.
    using Stopping = std::function<bool()>;
    void setStopping(Stopping stopping) { stopping_ = std::move(stopping); }
    // A cell spread (CellSpread, of the latest cells) above `mv` millivolts
    // is logged at INFO once per episode, and its return within it; 0, the
    // default, turns that off.
    void setSpreadWarning(int mv) { spreadWarnMv = mv > 0 ? mv : 0; }
    // Every step of the exchanges on the wire is shown to `trace` (null: none).
    void setTrace(WireTrace trace) { trace_ = std::move(trace); }

    // The longest an attempt reads past the read's wait: the time of one
    // longest frame at the bus's speed (9600 baud when it is not known).
    int answerBoundMs() const;
    // What the frame scanner found on the wire for this pack since start.
    const WireCounts& wireCounts() const { return finder.counts(); }
    // What the last exchange showed of the bus, for the next one (see
    // AnswerFinder: a lockout write answered by a copy of itself).
    BusEcho busEcho() const { return busEcho_; }
    // Polls since start, and whether the pack has answered one of them.
    uint64_t polls() const { return polls_; }
    uint64_t answeredPolls() const { return answeredPolls_; }
    bool everAnswered() const { return everAnswered_; }
    // Polls since start that found the anti-theft lock engaged and sent its release.
    uint64_t lockReleases() const { return lockReleases_; }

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
    // One attempt's read: feeds what arrives to the finder until it decides
    // or the attempt's time is up. The finder's ANSWER or FOREIGN, or what
    // else it came to (see the .cpp).
    int readAnswer();
    // Discards input waiting on the bus; its byte count.
    int discardWaiting();
    void show(const WireEvent& event) const
    {
        if (trace_)
            trace_(event);
    }
    // Logs, once per episode, what keeps a pack from answering.
    void noteOutcome(int answered, const WireCounts& before);
    // After an answer: logs the cell spread passing the warning, once per episode.
    void noteSpread();

    // Sends a request with `payload` and parses the answer. Returns 1 when a
    // frame of this pack completed (its payload copied into `payloadOut` when
    // given, its length in `payloadLength`), else 0.
    int exchange(uint8_t cid, const uint8_t* payload, uint8_t length, uint8_t* payloadOut, int* payloadLength);

    Clock clock;
    Progress progress_;
    Stopping stopping_;
    BusEcho busEcho_ = BusEcho::UNKNOWN;
    WireTrace trace_;
    AnswerFinder finder;
    uint64_t polls_ = 0;
    uint64_t answeredPolls_ = 0;
    bool everAnswered_ = false;
    uint64_t lockReleases_ = 0;
    int spreadWarnMv = 0;            // 0: no spread warning
    bool spreadHigh = false;         // the spread is above the warning (said)
    bool silenceLogged = false;      // "no answer yet" said for this episode
    int badChecksumPolls = 0;        // polls in a row whose answers failed their checksums
    bool badChecksumLogged = false;  // said for this episode
};

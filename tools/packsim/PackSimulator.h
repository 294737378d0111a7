// A bus of simulated battery packs behind a pseudo-terminal.
//
// The simulator opens a pseudo-terminal pair; the daemon (or a test) opens
// the slave side as its serial bus, and the simulator answers on the master
// side as one or more packs, each at its own bus address. A pack answers only
// frames addressed to it with a good checksum:
//
//   0x01  telemetry (cells, current, state of charge, capacity, temperatures,
//         alarm and status bytes, cycles, pack voltage, state of health);
//   0x5E  the lockout-time register, in bytes 6 and 7 of a 10-byte answer;
//   0xF2  sets the lockout-time register (2 bytes, big-endian);
//   0xE4  releases the anti-theft lock (alarm bit 15).
//
// A pack answers `replyDelayMs` after the request, unless more bytes arrive
// on the bus before that: a pack drops an answer when the bus is busy (this
// is also why the daemon's wake-up burst gets no answer but the request
// that follows it does). A sleeping pack answers nothing until it has
// received `wakeFrames` telemetry requests in a row.
//
// The wire as it may be in the field, each paced at the baud rate when one
// is set (setBaud):
//   - an echoing adapter (setEcho): every byte the bus user writes comes
//     back to it;
//   - a pack that answers every frame in turn (`everyFrame`): its answers
//     are never dropped, they queue one after another;
//   - a half-duplex pack (`halfDuplex`): what arrives while it transmits is
//     lost (not heard);
//   - late answers (`lateEvery`, `lateMs`): every Nth answer comes after the
//     given delay instead of the usual one;
//   - numbered answers (`numbered`): a telemetry answer carries, as its
//     cycle count, the number of the telemetry request it answers (1 for the
//     pack's first), so that a published value can be traced to its request;
//   - stray bytes: one byte (0x00 unless given) that a driver's turn-around
//     glitch puts on the wire before a transmission: before a pack's answer
//     (`stray`), or before the adapter's echo (setEchoStray); once, or
//     before every Nth;
//   - a chatty pack (`chattyMs`): a pack that keeps talking, frames of its
//     own address with CIDs that no request uses, back to back, for a time
//     or until turned off. Its frames are paced byte by byte (at 9600 baud
//     when no baud rate is set), so that they come cut across reads. It
//     talks whether or not it answers (`silent` stops only the answers); an
//     answer of its own goes between two of its frames;
//   - packs at another speed than the bus user's line (setPackBaud): what
//     the bus user writes reaches the packs, and what the packs send
//     reaches the bus user, as a receiver at the wrong speed reads it
//     (rereadAtBaud), so a bus set to the wrong baud rate can be played.
//
// Every setting can be changed while the simulator runs; all public
// operations are thread-safe. The simulator runs one thread of its own.
#pragma once

#include "battery/FrameScanner.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace packsim {

using Clock = std::chrono::steady_clock;

enum class Fault {
    None,
    Silent,        // no answer at all
    OtherAddress,  // the answer carries another address (arg: that address)
    BadChecksum,   // the answer's checksum byte is wrong
    Short,         // the answer is cut short (arg: bytes kept; default: all
                   //   but the checksum and end bytes)
    Late,          // the whole answer comes arg ms after the request (default 300)
    Split,         // the first half comes at once, the rest arg ms after the
                   //   request (default 400)
    Noise,         // arg noise bytes before the frame (default 4)
};

// "none", "silent", "otheraddr", "badcrc", "short", "late", "split", "noise".
const char* faultName(Fault fault);
// Reads "KIND" or "KIND:ARG". Returns false for an unknown kind or a bad ARG.
bool parseFault(const std::string& text, Fault* fault, int* arg);

// A frame as a pack sends it: 7E, address, CID, LEN, payload, checksum, 0D.
std::vector<uint8_t> makeFrame(uint8_t address, uint8_t cid, const std::vector<uint8_t>& payload = {});

// A stray byte before transmissions: before every `every`th one (1: each;
// 0: none), `count` times in all (0: no limit); "once" is every 1, count 1.
struct StrayByte {
    int every = 0;
    int count = 0;
    uint8_t value = 0x00;
};
// Reads "off", "once" or "N" (before every Nth), each optionally followed by
// ":HH", the byte in hex (default 00). Returns false for anything else.
bool parseStray(const std::string& text, StrayByte* out);
// The form parseStray reads.
std::string strayText(const StrayByte& stray);

// What a UART at `readBaud` reads from `bytes` sent back to back at
// `sentBaud` (start bit, eight data bits, stop bit; the line idle before and
// after): each start is found on a falling edge and every bit sampled in its
// middle; a byte whose stop bit reads low (a framing error) is read as 0x00,
// as a raw Linux terminal passes it on. Equal rates give `bytes` back.
std::vector<uint8_t> rereadAtBaud(const std::vector<uint8_t>& bytes, int sentBaud, int readBaud);

struct PackConfig {
    int address = 1;         // 0 to 255
    unsigned lockTime = 0;   // lockout-time register (16 bits)
    bool locked = false;     // anti-theft lock engaged (alarm bit 15)
    bool asleep = false;     // answers only after a wake-up burst
    int wakeFrames = 10;     // telemetry requests in a row that wake it
    bool silent = false;     // answers nothing
    Fault fault = Fault::None;
    int faultArg = -1;       // the fault's parameter; -1: its default
    int faultCount = 0;      // answers still to fault (answers dropped because
                             //   the bus was busy count too); 0: every answer
    int presentSeconds = 0;  // comes and goes: answers for this long,
    int absentSeconds = 0;   //   then is silent for this long; 0: always there
    int period = 600;        // seconds of one charge/discharge cycle
    int replyDelayMs = 20;   // delay of a normal answer
    // When set, the telemetry answer carries this payload instead of the model's.
    bool fixedPayload = false;
    std::vector<uint8_t> payload;
    bool everyFrame = false;  // answers every frame; none is dropped
    bool halfDuplex = false;  // loses what arrives while it transmits
    int lateEvery = 0;        // every Nth answer comes late (0: none)
    int lateMs = 0;           //   after this delay
    bool numbered = false;    // telemetry answers carry their request's number
    StrayByte stray;          // a stray byte before its answers
    int chattyMs = 0;         // keeps talking this long from when set (-1:
                              //   until turned off; 0: not at all)
};

// Reads a pack description: comma-separated key=value items, for example
// "addr=1,lock=600,antitheft=1,sleep=1,cycle=60:45,fault=badcrc".
// Keys: addr, lock, antitheft, sleep, wake, silent, fault (KIND[:ARG]),
// faults (count), cycle (ON:OFF seconds), period, delay (ms), every (0/1),
// halfduplex (0/1), late (N:MS), numbered (0/1), stray (see parseStray),
// chatty (on, off or MS).
bool parsePackOptions(const std::string& text, PackConfig* out, std::string* error);

// A frame a pack received (addressed to it, good checksum).
struct Request {
    uint8_t cid;
    std::vector<uint8_t> payload;
    Clock::time_point time;
    int number = 0;  // telemetry requests: 1 for the pack's first, and so on
};

struct TraceEntry {
    bool sent;  // false: received
    std::vector<uint8_t> bytes;
    std::string note;
    Clock::time_point time;
};

// "7E 01 01 00 FE 0D"
std::string hex(const std::vector<uint8_t>& bytes);

class PackSimulator {
public:
    PackSimulator();
    ~PackSimulator();
    PackSimulator(const PackSimulator&) = delete;
    PackSimulator& operator=(const PackSimulator&) = delete;

    // Opens the pseudo-terminal (raw mode). Returns 0, or -errno.
    int open();
    // The slave side's path, to be opened as the serial bus.
    std::string slavePath() const;
    // Starts answering (opens the pseudo-terminal first if needed).
    // Returns 0, or -errno.
    int start();
    // Stops answering; the pseudo-terminal stays open.
    void stop();
    // Stops and closes the master side: the bus's far side hangs up.
    void hangUp();

    // Adds a pack; false when the address is taken or out of range.
    bool addPack(const PackConfig& config);
    bool removePack(int address);
    std::vector<int> addresses() const;

    // Changes a pack's settings; false when there is no such pack. `change`
    // runs under the simulator's lock: it must not call the simulator.
    bool update(int address, const std::function<void(PackConfig&)>& change);
    bool config(int address, PackConfig* out) const;
    bool setSilent(int address, bool silent);
    bool setFault(int address, Fault fault, int arg = -1, int count = 0);
    bool setLocked(int address, bool locked);
    bool setLockTime(int address, unsigned lockTime);
    bool setAsleep(int address, bool asleep);
    // The lockout-time register, or -1 when there is no such pack.
    int lockTime(int address) const;
    // 1 locked, 0 released, -1 no such pack.
    int locked(int address) const;

    // Frames received by a pack, oldest first (at most the latest 10000).
    std::vector<Request> requests(int address) const;
    // Forgets the received frames of one pack, or of all with -1.
    void clearRequests(int address = -1);
    // Waits until a pack has received at least `count` frames.
    bool waitForRequests(int address, size_t count, std::chrono::milliseconds timeout) const;
    // Number of writes made on the bus so far (answers, parts of answers,
    // injected bytes), and a wait for it to reach `count`.
    size_t sentCount() const;
    bool waitForSent(size_t count, std::chrono::milliseconds timeout) const;

    // Every frame (and stray byte run) received and sent, oldest first (at
    // most the latest 10000).
    std::vector<TraceEntry> trace() const;
    // Also prints each trace entry as it happens, one line each (null: off).
    void setTraceOutput(FILE* out);

    // Writes raw bytes on the bus now.
    bool inject(const std::vector<uint8_t>& bytes);

    // Paces what the packs send as a real wire does: one byte every ten bit
    // times at `baud` (start, eight data bits, stop). 0, the default, sends
    // each answer at once and in one piece.
    void setBaud(int baud);
    // An echoing adapter: every byte the bus user writes is sent back to it.
    void setEcho(bool on);
    // A stray byte before the echo of what the bus user writes (each piece
    // the simulator reads counts as one write: a burst read at once is one).
    void setEchoStray(const StrayByte& stray);
    // The packs' line speed when it differs from the bus user's (the baud
    // rate of setBaud, 9600 when none is set); 0, the default: the same.
    void setPackBaud(int baud);
    // A pack starts or stops talking (see PackConfig::chattyMs).
    bool setChatty(int address, int ms);

    // Runs a text command (see commandHelp()); the answer goes to `reply`.
    // Returns 1 when done, 0 for an error, -1 for "quit".
    int command(const std::string& line, std::string* reply);
    static const char* commandHelp();

private:
    // The commands on one pack (`w`: the command's words), as command().
    int packCommand(const std::vector<std::string>& w, std::string* reply);
    // The settings of the packs (of pack `only` when not -1), a line each.
    std::string statusText(int only) const;

    struct Pack {
        PackConfig config;
        Clock::time_point created;
        int wakeCount = 0;
        int telemetryRequests = 0;  // numbers the telemetry requests
        int answers = 0;            // answers sent (or put off), for `lateEvery`
        int answerTurns = 0;        // answers made, for its stray byte
        Clock::time_point chattyUntil{};  // talks until then (max(): for good)
        int chatter = 0;                  // frames of chatter sent
        std::deque<Request> received;
    };
    struct Output {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
        bool cancellable;
        std::string note;
        size_t offset = 0;         // bytes already on the wire (paced output)
        Clock::time_point begun{};  // when its first byte went out
        int from = -1;             // the pack that sends it (-1: none)
        bool answer = false;       // a pack's answer (or its first part), not yet sent
        int unpacedBaud = 0;       // paced at this rate when the bus has none (chatter)
    };
    // True while pack `address` has an answer on the wire.
    bool transmitting(int address) const;

    void run();
    void notifyThread();
    void onBytes(const uint8_t* data, size_t n, Clock::time_point now);
    // Takes the pieces the packs' scanner has decided (all it holds when
    // `finish`: the input has gone stale).
    void takePieces(Clock::time_point now, bool finish);
    void onFrame(const std::vector<uint8_t>& frame, Clock::time_point now);
    // Queues the next frame of every chatty pack with nothing on the way.
    void chatter(Clock::time_point now);
    void startChatter(Pack& pack, Clock::time_point now);
    // The bytes as they cross between the bus user's line and the packs'.
    std::vector<uint8_t> toPacks(std::vector<uint8_t> bytes) const;
    std::vector<uint8_t> fromPacks(std::vector<uint8_t> bytes) const;
    void answer(Pack& pack, uint8_t cid, const std::vector<uint8_t>& payload, Clock::time_point now, int number);
    // The payload of the answer to request `cid` with `request`'s payload,
    // and what the request changes in the pack (`note`: what the trace says
    // of it); false when the pack answers no such request.
    static bool answerPayload(Pack& pack, uint8_t cid, const std::vector<uint8_t>& request, Clock::time_point now,
                              int number, std::vector<uint8_t>* payload, std::string* note);
    // Queues an answer's frame, timed as its fault and the pack's settings
    // say.
    void queueAnswer(const PackConfig& config, Fault fault, int arg, const std::vector<uint8_t>& frame,
                     const std::string& note, Clock::time_point now);
    void addTrace(bool sent, const std::vector<uint8_t>& bytes, const std::string& note, Clock::time_point now);
    void sendDue(Clock::time_point now);
    Pack* find(int address);
    const Pack* find(int address) const;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::map<int, Pack> packs;
    std::vector<Output> outputs;
    FrameScanner scanner;  // the frames the packs hear
    size_t rxHeld = 0;     // bytes fed to it and not yet handed out
    Clock::time_point lastRx;
    std::deque<TraceEntry> traceLog;
    size_t sent = 0;
    FILE* traceOut = nullptr;
    int baud = 0;
    int packBaud = 0;
    bool echo = false;
    StrayByte echoStray;
    int echoTurns = 0;
    Clock::time_point started;

    int master = -1;
    int slaveHold = -1;  // keeps the slave side open while the bus user closes it
    int eventFd = -1;
    std::string slaveName;
    std::thread thread;  // started and joined by the owner's thread only
    bool running = false;
    bool stopping = false;
};

}  // namespace packsim

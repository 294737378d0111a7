// The serial bus that a battery pack hangs on: its descriptor and all I/O on
// it. Every call is bounded in time; a hang-up or an I/O error closes the bus
// ("lost"), and an opener, when one is given, opens it again with a back-off.
// The driver (ZelmorBattery) decides what is sent when; this class only moves
// bytes.
#pragma once

#include "gateway/cQlog.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class SerialBus {
public:
    // Longest wait of any one bus call: a read for its first byte (the
    // terminal's VTIME), a write for room on the bus.
    static constexpr int WAIT_MS = 1000;
    // Back-off between attempts to reopen a lost bus.
    static const int REOPEN_MIN_S = 1;
    static const int REOPEN_MAX_S = 30;

    // Opens the bus named `port` again after it was lost; a descriptor set
    // up like the first one, or a negative value. `quiet`: failures are
    // logged at debug level only (the bus says once that it failed).
    using Opener = std::function<int(const char* port, bool quiet)>;

    // `label` and `port` name the battery and the bus in messages; both must
    // outlive the bus (they are the battery's own fields).
    SerialBus(const char* label, const char* port);
    // Closes the descriptor.
    ~SerialBus();
    SerialBus(const SerialBus&) = delete;
    SerialBus& operator=(const SerialBus&) = delete;

    // The descriptor of the opened bus, -1 while there is none.
    int fd() const { return descriptor; }
    // Takes over `fd` (the bus as opened at start-up), closing any earlier one.
    void attach(int fd);
    // Closes the descriptor (any descriptor of 0 or more) with closeBus.
    void close();
    // Gives the descriptor up without closing it: the caller owns it now
    // (and closes it with closeBus).
    int detach()
    {
        int fd = descriptor;
        descriptor = -1;
        byteUs = 0;
        return fd;
    }

    // With an opener, a bus lost to a hang-up or an I/O error is reopened by
    // reopen(), with a back-off; without one it stays closed.
    void setOpener(Opener opener) { opener_ = std::move(opener); }
    // True while the bus is closed after a loss.
    bool lost() const { return lost_; }
    // Tries to reopen a lost bus when its back-off has passed; `now` in
    // seconds on a clock that never steps (the driver's schedule clock).
    void reopen(int64_t now);

    // Writes all of `data`: the byte count, or -1 (no room within the wait,
    // or the bus was lost).
    int write(const uint8_t* data, size_t size);
    // One read after waiting up to `waitMs` for input: the byte count, 0
    // when nothing came, -1 on an error (the bus was lost when it was a
    // hang-up or an I/O error).
    int read(uint8_t* data, size_t size, int waitMs = WAIT_MS);
    // Writes `frame` `count` times back to back; stops at the first write
    // that finds no room within the wait (a bus that takes no more). The
    // number of frames written.
    int writeRepeated(const uint8_t* frame, size_t size, int count);
    // Discards the input received but not yet read; returns how many bytes
    // that was (0 when there was none). Up to `room` of them are read into
    // `shown` first (their number in `*shownSize`), so that a trace can show
    // them: what waited can tell of an earlier answer.
    int discardInput(uint8_t* shown = nullptr, size_t room = 0, size_t* shownSize = nullptr);
    // Reads and discards input until the line has been quiet for `quietMs`,
    // or `maxMs` have passed, or `goOn` (asked after every read; null:
    // always) says to stop; then discards all input received. Returns the
    // number of bytes discarded.
    int flushWhenQuiet(int quietMs, int maxMs, const std::function<bool()>& goOn = nullptr);
    // Time of one byte on the wire (start, eight data bits, stop) at the
    // bus's speed, in microseconds; 0 when the speed is not known. Asked of
    // the terminal once, when the bus is attached or reopened: the speed is
    // set when a bus is opened and stays.
    int byteTimeUs() const { return byteUs; }

private:
    // Waits up to `ms` for `events`: 1 ready, 0 timed out, -1 the bus was
    // lost (closed here).
    int wait(short events, int ms = WAIT_MS);
    // Closes the bus after a hang-up or an I/O error, saying why once.
    void lose(const std::string& reason);
    // Takes `fd` as the bus and asks it for its speed.
    void use(int fd);

    cQlog log;  // the battery's category: the messages are the battery's
    const char* label;
    const char* port;
    int descriptor = -1;
    int byteUs = 0;  // byteTimeUs() of the descriptor
    Opener opener_;
    bool lost_ = false;
    bool reopenFailedLogged = false;
    int64_t reopenAt = 0;
    int reopenDelay = REOPEN_MIN_S;
};

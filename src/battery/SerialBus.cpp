/*
 * Moves bytes over one serial descriptor with every wait bounded by poll. read() and write() first
 * pass through wait(); a poll failure, an invalid descriptor, a hang-up with no input, a device
 * error with nothing ready, end of input or one of the listed read errors goes to lose(), which
 * closes the descriptor and sets the lost flag. The caller's periodic reopen() then calls the
 * opener on a doubling back-off, and use() takes the new descriptor. flushWhenQuiet() drains
 * through read() and ends with discardInput(); the byte time is read from the terminal only in
 * use().
 */
#include "battery/SerialBus.h"

#include "battery/BusClaim.h"
#include "gateway/SerialConfig.h"
#include "util/ErrorText.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

SerialBus::SerialBus(const char* label, const char* port) : log("ZelmorBattery"), label(label), port(port) {}

SerialBus::~SerialBus()
{
    close();
}

void SerialBus::attach(int fd)
{
    // Closing only a different descriptor keeps attach() of the descriptor already held from
    // closing it and then using a closed one.
    if (fd != descriptor)
        close();
    use(fd);
}

void SerialBus::use(int fd)
{
    descriptor = fd;
    byteUs = 0;
    struct termios tio;
    if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
        const unsigned baud = qserial::baudOfSpeed(cfgetospeed(&tio));
        // Ten bits per byte over the output speed, in whole microseconds: at 9600 baud, 10 000 000
        // / 9600 gives 1041; a speed that maps to 0 leaves 0.
        byteUs = baud > 0 ? static_cast<int>(10 * 1000000 / baud) : 0;
    }
}

void SerialBus::close()
{
    closeBus(descriptor);  // the process's last user of the device gives it up
    descriptor = -1;
    byteUs = 0;
}

void SerialBus::lose(const std::string& reason)
{
    log.error("Battery %s: bus %s lost (%s); closing it and reopening it at the next polls", label, port,
              reason.c_str());
    close();
    lost_ = true;
    // Resetting the due time and the delay means the back-off of an earlier loss does not carry
    // over to this one.
    reopenAt = 0;
    reopenDelay = REOPEN_MIN_S;
    reopenFailedLogged = false;
}

void SerialBus::reopen(int64_t now)
{
    // Nothing is tried unless the bus was lost, is still closed, has an opener and its due time
    // has come.
    if (!lost_ || descriptor >= 0 || !opener_ || now < reopenAt)
        return;
    int newFd = opener_(port, true);
    if (newFd >= 0) {
        use(newFd);
        lost_ = false;
        log.info("Battery %s: bus %s reopened", label, port);
        return;
    }
    if (!reopenFailedLogged) {
        log.error("Battery %s: bus %s cannot be reopened yet; trying again with a back-off of up to %d s", label,
                  port, REOPEN_MAX_S);
        reopenFailedLogged = true;
    }
    reopenAt = now + reopenDelay;
    // The delay doubles until it would pass half the maximum, then sticks at it: the waits run 1,
    // 2, 4, 8, 16, then 30 s from then on.
    reopenDelay = reopenDelay > REOPEN_MAX_S / 2 ? REOPEN_MAX_S : reopenDelay * 2;
}

int SerialBus::wait(short events, int ms)
{
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The time left is worked out again on each pass, so a poll interrupted by a signal does
        // not stretch the whole wait past `ms`; once it has run out, poll only looks and does not
        // wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{descriptor, events, 0};
        int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            lose("poll: " + errorText(errno));
            return -1;
        }
        if (r == 0)
            return 0;
        if (p.revents & POLLNVAL) {
            lose("descriptor no longer valid");
            return -1;
        }
        // A hang-up with input still waiting: read that first.
        if ((p.revents & POLLHUP) && !(p.revents & POLLIN)) {
            lose("hang-up");
            return -1;
        }
        // An error flagged together with input or room is returned as ready, so the read or write
        // itself meets the error.
        if ((p.revents & POLLERR) && !(p.revents & (POLLIN | POLLOUT))) {
            lose("device error");
            return -1;
        }
        return 1;
    }
}

int SerialBus::write(const uint8_t* data, size_t size)
{
    if (descriptor < 0)
        return -1;
    size_t done = 0;
    while (done < size) {
        // Each piece of the write waits up to WAIT_MS of its own, so a write in several pieces can
        // take longer than one wait in all.
        int ready = wait(POLLOUT);
        if (ready <= 0)
            return -1;  // no room within the wait, or lost
        ssize_t n = ::write(descriptor, data + done, size - done);
        if (n < 0) {
            // An interrupted or would-block write goes back to poll for room instead of losing the
            // bus.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            lose("write: " + errorText(errno));
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int SerialBus::read(uint8_t* data, size_t size, int waitMs)
{
    if (descriptor < 0)
        return -1;
    int ready = wait(POLLIN, waitMs);
    if (ready < 0)
        return -1;
    if (ready == 0)
        return 0;
    ssize_t n = ::read(descriptor, data, size);
    if (n > 0)
        return static_cast<int>(n);
    if (n == 0) {
        // Input was reported ready but none came: the far side has gone.
        // (A terminal whose read timer ran out also gives 0: not when poll
        // said there was input.)
        lose("end of input");
        return -1;
    }
    // An interrupted or would-block read counts as nothing received; an error outside the list
    // below returns -1 but leaves the bus open.
    if (errno == EINTR || errno == EAGAIN)
        return 0;
    if (errno == EIO || errno == ENXIO || errno == ENODEV || errno == EBADF)
        lose("read: " + errorText(errno));
    return -1;
}

int SerialBus::writeRepeated(const uint8_t* frame, size_t size, int count)
{
    int written = 0;
    for (; written < count; ++written) {
        // A bus with no room for a frame within the wait takes no more of them.
        if (write(frame, size) < 0)
            break;
    }
    return written;
}

int SerialBus::discardInput(uint8_t* shown, size_t room, size_t* shownSize)
{
    if (shownSize)
        *shownSize = 0;
    int waiting = 0;
    // FIONREAD gives how many bytes wait unread; no descriptor, a failing ioctl or an empty queue
    // returns 0 without flushing.
    if (descriptor < 0 || ioctl(descriptor, FIONREAD, &waiting) != 0 || waiting <= 0)
        return 0;
    if (shown && room > 0) {
        ssize_t n = ::read(descriptor, shown, std::min(room, static_cast<size_t>(waiting)));
        if (n > 0 && shownSize)
            *shownSize = static_cast<size_t>(n);
    }
    // The returned count is the FIONREAD figure, including the bytes read into `shown`; the flush
    // drops the rest, along with any that came after the count was taken.
    tcflush(descriptor, TCIFLUSH);
    return waiting;
}

int SerialBus::flushWhenQuiet(int quietMs, int maxMs, const std::function<bool()>& goOn)
{
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(maxMs);
    uint8_t sink[256];
    int discarded = 0;
    while (descriptor >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            break;
        // Each read waits the smaller of the quiet time and the time left: with quietMs 50 and
        // maxMs 500, draining ends at the first 50 ms without input, or at 500 ms.
        const int n = read(sink, sizeof sink, static_cast<int>(std::min<long long>(left, quietMs)));
        if (n <= 0)
            break;  // quiet (or lost)
        discarded += n;
        if (goOn && !goOn())
            break;
    }
    // Bytes that came in after the last read are counted and dropped here too.
    return discarded + discardInput();
}

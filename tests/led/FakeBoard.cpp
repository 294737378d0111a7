#include "FakeBoard.h"

#include "led/LEDboard.h"
#include "led/LEDmap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The live instance. It is null when none exists, and the static functions dereference it, so they
// may run only while a FakeBoard is alive.
FakeBoard* current = nullptr;

}  // namespace

// `previous` and `previousBoard` are captured before this instance takes over, so the destructor
// can hand both back.
FakeBoard::FakeBoard() : previous(current), previousBoard(&ledBoard())
{
    current = this;
    // The function pointers are the same for every instance, so one table, built once, serves them
    // all.
    static const LEDboard board = {&FakeBoard::open, &FakeBoard::ioctl, &FakeBoard::write, &FakeBoard::close};
    useLEDboard(&board);
}

// Undoes the constructor in reverse. Instances must be destroyed in the reverse order of their
// construction, or `current` would be left pointing at a destroyed one.
FakeBoard::~FakeBoard()
{
    useLEDboard(previousBoard);
    current = previous;
}

void FakeBoard::setLEDs(std::vector<BoardLED> table)
{
    std::lock_guard<std::mutex> g(lock);
    leds = std::move(table);
}

void FakeBoard::setOpenFails(bool fails)
{
    std::lock_guard<std::mutex> g(lock);
    openFails = fails;
}

// The next `count` writes fail with EIO.
void FakeBoard::failWrites(int count)
{
    std::lock_guard<std::mutex> g(lock);
    writesToFail = count;
}

int FakeBoard::failedWrites() const
{
    std::lock_guard<std::mutex> g(lock);
    return writeErrors;
}

void FakeBoard::setCountAnswer(int answer)
{
    std::lock_guard<std::mutex> g(lock);
    countAnswer = answer;
}

void FakeBoard::setTableAnswer(int answer)
{
    std::lock_guard<std::mutex> g(lock);
    tableAnswer = answer;
}

std::vector<BoardOpen> FakeBoard::opens() const
{
    std::lock_guard<std::mutex> g(lock);
    return opened;
}

// Opens not yet closed; nonzero after the board's user is done means a descriptor was left open.
int FakeBoard::openDescriptors() const
{
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (const BoardOpen& o : opened)
        n += o.closed ? 0 : 1;
    return n;
}

int FakeBoard::badCloses() const
{
    std::lock_guard<std::mutex> g(lock);
    return closeErrors;
}

std::vector<BoardWrite> FakeBoard::writes() const
{
    std::lock_guard<std::mutex> g(lock);
    return written;
}

std::vector<BoardWrite> FakeBoard::writesTo(int fd) const
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<BoardWrite> out;
    for (const BoardWrite& w : written)
        if (w.fd == fd)
            out.push_back(w);
    return out;
}

// `write` notifies the condition variable. The predicate is checked under the lock against the
// recorded writes, and the call returns false if it still fails when the timeout runs out.
bool FakeBoard::waitFor(const std::function<bool(const std::vector<BoardWrite>&)>& done,
                        std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, timeout, [&] { return done(written); });
}

// Only open descriptors match, so a descriptor already closed is treated as unknown. Callers hold
// the lock.
BoardOpen* FakeBoard::find(int fd)
{
    for (BoardOpen& o : opened)
        if (o.fd == fd && !o.closed)
            return &o;
    return nullptr;
}

// Descriptors count up from `nextFd` and are never reused, so a stale descriptor never matches a
// later open. A null path is recorded as empty.
int FakeBoard::open(const char* path, int flags)
{
    std::lock_guard<std::mutex> g(current->lock);
    if (current->openFails) {
        errno = ENOENT;
        return -1;
    }
    int fd = current->nextFd++;
    current->opened.push_back({path ? path : "", flags, fd, false});
    return fd;
}

int FakeBoard::ioctl(int fd, unsigned long request, void* arg)
{
    std::lock_guard<std::mutex> g(current->lock);
    if (!current->find(fd)) {
        errno = EBADF;
        return -1;
    }
    if (request == LED_REQ_COUNT) {
        int n = static_cast<int>(current->leds.size());
        // INT_MIN means no scripted answer. `lastCount` keeps what was answered, even a scripted
        // value, because the table request relies on it.
        current->lastCount = current->countAnswer != INT_MIN ? current->countAnswer : n;
        return current->lastCount;
    }
    if (request == LED_REQ_TABLE) {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        // Never more entries than the count answered: that is what the
        // caller made room for.
        size_t n = current->leds.size();
        // With 8 LEDs and a count answer of 3, only 3 entries are filled; a negative count answer
        // sets no limit.
        if (current->lastCount >= 0 && static_cast<size_t>(current->lastCount) < n)
            n = static_cast<size_t>(current->lastCount);
        auto* out = static_cast<unsigned char*>(arg);
        for (size_t i = 0; i < n; ++i) {
            unsigned char* entry = out + i * LED_ENTRY_SIZE;
            // Each entry: the number's two bytes in host order, two filler bytes, then the name
            // truncated to `LED_NAME_SIZE`. The zeroing gives a shorter name a terminating zero; a
            // name that fills the field has none.
            std::memset(entry, 0, LED_ENTRY_SIZE);
            std::memcpy(entry, &current->leds[i].number, sizeof(uint16_t));
            entry[2] = 0xAB;  // bytes the daemon does not read
            entry[3] = 0xCD;
            const std::string& name = current->leds[i].name;
            std::memcpy(entry + LED_NAME_OFFSET, name.data(), std::min(name.size(), LED_NAME_SIZE));
        }
        return current->tableAnswer != INT_MIN ? current->tableAnswer : static_cast<int>(n);
    }
    // Any other request is refused as unsupported.
    errno = ENOTTY;
    return -1;
}

ssize_t FakeBoard::write(int fd, const void* data, size_t size)
{
    std::lock_guard<std::mutex> g(current->lock);
    if (!current->find(fd)) {
        errno = EBADF;
        return -1;
    }
    // A failing write consumes one from the count and is counted, but it is not recorded.
    if (current->writesToFail > 0) {
        --current->writesToFail;
        ++current->writeErrors;
        errno = EIO;
        return -1;
    }
    // Only writes of exactly one Record are recorded and wake waiters; a write of any other size
    // still reports success.
    if (size == sizeof(Record)) {
        Record r;
        std::memcpy(r.data(), data, sizeof r);
        current->written.push_back({fd, r, std::chrono::steady_clock::now()});
        current->changed.notify_all();
    }
    return static_cast<ssize_t>(size);
}

int FakeBoard::close(int fd)
{
    std::lock_guard<std::mutex> g(current->lock);
    BoardOpen* o = current->find(fd);
    if (!o) {
        // Closing an unknown or already closed descriptor is counted as a bad close.
        ++current->closeErrors;
        errno = EBADF;
        return -1;
    }
    o->closed = true;
    return 0;
}

// Four buses with a green and a red LED each: bus b has green 2b−1 and red 2b, so bus 1 gives 1
// and 2, and bus 4 gives 7 and 8.
std::vector<BoardLED> defaultLEDs()
{
    std::vector<BoardLED> out;
    for (int bus = 1; bus <= 4; ++bus) {
        out.push_back({static_cast<uint16_t>(2 * bus - 1), "LED_BUS" + std::to_string(bus) + "_GREEN"});
        out.push_back({static_cast<uint16_t>(2 * bus), "LED_BUS" + std::to_string(bus) + "_RED"});
    }
    return out;
}

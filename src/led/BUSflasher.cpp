#include "led/BUSflasher.h"

#include "util/ThreadName.h"
#include "config/ConfigSchema.h"
#include "led/LEDboard.h"
#include "led/LEDmap.h"
#include "led/cLED.h"

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <utility>

BUSflasher::BUSflasher()
    : log("BUSflasher"), active(false), thread(), threadStarted(false), busIndex(-1)
{
}

BUSflasher::~BUSflasher()
{
    stop();
}

void BUSflasher::attach(DeviceResponding device, const char* port)
{
    if (busIndex < 0)
        busIndex = ledBusIndex(port);
    if (!led)
        led = makeLED(port);
    if (!device || !led)
        return;
    busDevices.push_back(std::move(device));
}

std::unique_ptr<cLED> BUSflasher::makeLED(const char* port)
{
    int bus = ledBusIndex(port);
    if (bus < 0) {
        log.debug("Serial port for led not found\n");
        return nullptr;
    }
    const LEDbusConfig& row = ledBusConfig[bus];
    const char* greenName = configText(row.greenKey);
    const char* redName = configText(row.redKey);
    const char* path = configText(LED_DEVICE_KEY);

    const LEDboard& board = ledBoard();
    int fd = board.open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return nullptr;

    int count = board.ioctl(fd, LED_REQ_COUNT, nullptr);
    if (count <= 0 || count > LED_COUNT_MAX) {
        board.close(fd);
        return nullptr;
    }
    std::vector<unsigned char> table(static_cast<size_t>(count) * LED_ENTRY_SIZE);
    if (board.ioctl(fd, LED_REQ_TABLE, table.data()) <= 0) {
        board.close(fd);
        return nullptr;
    }

    int green = -1;
    int red = -1;
    scanLEDtable(table.data(), table.size(), greenName, redName, green, red, &log);
    if (green == -1 || red == -1) {
        board.close(fd);
        return nullptr;
    }
    return std::make_unique<cLED>(fd, red, green);
}

void BUSflasher::startThread()
{
    if (threadStarted)
        return;
    active.store(true);
    if (busDevices.empty())
        return;
    int rc = pthread_create(&thread, nullptr, &BUSflasher::run, this);
    if (rc != 0) {
        log.error("Cannot start the flasher thread: %s", std::strerror(rc));
        return;
    }
    threadStarted = true;
}

void* BUSflasher::run(void* self)
{
    // Bus index 0 to 3 gives "led-bus1" to "led-bus4".
    char name[] = "led-bus?";
    name[7] = static_cast<char>('1' + (static_cast<BUSflasher*>(self)->busIndex & 3));
    setThreadName(name);
    static_cast<BUSflasher*>(self)->flash();
    return nullptr;
}

namespace {

using Clock = std::chrono::steady_clock;
// Every bus steps on the same half-second grid of the monotonic clock, so
// that the buses' steps fall together (one wake-up of the processor for all
// of them) and do not drift apart or from the grid.
constexpr Clock::duration kGrid = std::chrono::milliseconds(500);

// The first grid point at or after `t`.
Clock::time_point onGrid(Clock::time_point t)
{
    Clock::duration since = t.time_since_epoch();
    Clock::duration rest = since % kGrid;
    return rest == Clock::duration::zero() ? t : t - rest + kGrid;
}

// The deadline `step` after `deadline`; when that has already passed (the
// thread was held up for longer than a step), the next grid point from now.
Clock::time_point nextStep(Clock::time_point deadline, Clock::duration step)
{
    Clock::time_point next = deadline + step;
    Clock::time_point now = Clock::now();
    return next < now ? onGrid(now) : next;
}

}  // namespace

bool BUSflasher::pauseUntil(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> hold(wakeLock);
    return !wake.wait_until(hold, deadline, [this] { return !active.load(); });
}

void BUSflasher::flash()
{
    if (!led || busDevices.empty())
        return;
    log.debug("%p START", static_cast<void*>(this));
    // The first step waits for the grid (the pair is still dark).
    Clock::time_point deadline = onGrid(Clock::now());
    bool stopped = !pauseUntil(deadline);
    while (!stopped && active.load()) {
        led->setOff(1);
        if (!active.load())
            break;
        deadline = nextStep(deadline, std::chrono::seconds(1));
        pauseUntil(deadline);
        // Per device: its colour lit for half a second, then dark for half a
        // second. False when the flashing is to stop.
        auto toggleAndHold = [&] {
            led->toggle();
            if (!active.load())
                return false;
            deadline = nextStep(deadline, std::chrono::milliseconds(500));
            pauseUntil(deadline);
            return true;
        };
        for (const DeviceResponding& responding : busDevices) {
            led->setColour(responding() ? 1 : 0);
            if (!toggleAndHold() || !toggleAndHold()) {
                stopped = true;
                break;
            }
        }
    }
    log.debug("%p DONE", static_cast<void*>(this));
}

void BUSflasher::stop()
{
    {
        // Under the lock, so that a thread about to wait sees the change.
        std::lock_guard<std::mutex> hold(wakeLock);
        active.store(false);
    }
    wake.notify_all();
    if (threadStarted) {
        pthread_join(thread, nullptr);
        threadStarted = false;
    }
    if (led) {
        int fd = led->getFd();
        led.reset();
        if (fd >= 0)
            ledBoard().close(fd);
    }
    busDevices.clear();
}

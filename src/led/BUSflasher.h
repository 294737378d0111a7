// The activity flasher of one serial bus.
//
// The bus keeps the battery devices attached to it, each as the function that
// tells whether its last poll was answered, and, on a thread of its own,
// flashes its LED pair once per device and cycle: 1 s dark, then per device
// 0.5 s green (last poll answered) or red (failed, or no answer yet) and
// 0.5 s dark. The pair is found by name in the board's LED table when the
// first device is attached (see led/LEDmap.h).
//
// Ownership: the bus owns its cLED and the board descriptor the channel was
// made with; stop() (and so the destructor) joins the thread, destroys the
// channel, which leaves the pair dark, and then closes the descriptor. The
// devices are not owned: whatever a device's function reads must outlive the
// thread, i.e. stay alive until stop() has returned.
//
// Threads: attach() and startThread() run on the owner's thread before the
// flasher thread exists; the device list and the channel do not change while
// it runs. `active` is shared with the flasher thread; stop() wakes the
// thread's waits, so a stop takes milliseconds rather than up to a second.
//
// Timing: the thread sleeps to absolute deadlines on a half-second grid of
// the monotonic clock common to all buses (the first step waits for the
// next grid point), so the buses step together and never drift.
#pragma once

#include "gateway/cQlog.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class cLED;

// Whether a device's last poll was answered: true shows it green, false red.
// Called on the flasher thread once per cycle, so it must be safe to call
// there while the device is polled on another thread. The application passes
// one that asks the battery device (its isResponding()).
using DeviceResponding = std::function<bool()>;

class BUSflasher {
public:
    BUSflasher();
    // stop().
    ~BUSflasher();
    BUSflasher(const BUSflasher&) = delete;
    BUSflasher& operator=(const BUSflasher&) = delete;

    // Lists `device` on this bus, first making the LED channel for `port` if
    // there is none yet (tried anew at every call while it fails). Without a
    // channel, or for an empty function, nothing is listed.
    void attach(DeviceResponding device, const char* port);

    // A new channel for the bus of `port` (reads the configuration, opens the
    // board and reads its LED table), or null. The board descriptor is closed
    // again when no channel results.
    std::unique_ptr<cLED> makeLED(const char* port);

    // Sets `active`; starts the flasher thread when devices are listed. Does
    // nothing once the thread was started.
    void startThread();

    // The flasher thread's body: returns at once without channel or devices;
    // otherwise flashes until `active` is cleared.
    void flash();

    // Clears `active`, wakes and joins the thread, destroys the channel (the
    // pair goes dark) and closes its descriptor, forgets the devices.
    // Idempotent.
    void stop();

    const cLED* getLED() const { return led.get(); }
    size_t deviceCount() const { return busDevices.size(); }
    bool hasThread() const { return threadStarted; }
    bool isActive() const { return active.load(); }

private:
    static void* run(void* self);
    // Waits until `deadline`, or less when stop() is called meanwhile; false
    // when stopped.
    bool pauseUntil(std::chrono::steady_clock::time_point deadline);

    cQlog log;
    std::unique_ptr<cLED> led;
    std::atomic<bool> active;
    pthread_t thread;
    bool threadStarted;
    int busIndex;  // 0 to 3 from the first attached port; names the thread
    std::vector<DeviceResponding> busDevices;  // in attachment order
    std::mutex wakeLock;
    std::condition_variable wake;
};

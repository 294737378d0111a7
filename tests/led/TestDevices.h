// Battery devices as the LED flashers see them: one flag per device, set
// while its last poll is answered. A test owns its flags and declares them
// before the flasher, so that they outlive its threads; a flag may change
// while a thread reads it.
#pragma once

#include "led/BUSflasher.h"

#include <atomic>

// The device shown by `answering`: green while it is set, red while not.
inline DeviceResponding flagDevice(const std::atomic<bool>& answering)
{
    return [&answering] { return answering.load(); };
}

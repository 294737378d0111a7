// Real battery devices for the LED tests. A device's destructor waits one
// second, so the three devices are made once, at first use, and destroyed
// after the last test. Tests set `failCount` as they need it.
#pragma once

class SouthDevice;

constexpr int kTestDevices = 3;

// Device 0 to kTestDevices - 1; failCount is 10 when first made.
SouthDevice* testDevice(int index);

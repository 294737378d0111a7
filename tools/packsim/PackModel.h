// The simulated battery pack's measurements: a slow charge and discharge.
//
// Over one period the pack charges for the first half (state of charge from
// 30 % to 90 %, positive current, "Charging" status bit) and discharges for
// the second (back to 30 %, negative current, "Discharging" status bit).
// The remaining capacity follows the state of charge, and the cycle count
// goes up by one per period.
#pragma once

#include <cstdint>
#include <vector>

namespace packsim {

struct PackReading {
    uint16_t cellMillivolts[16];
    double current;      // amperes, positive while charging
    double soc;          // percent
    double capacity;     // ampere-hours remaining
    int temperatures[8]; // degrees Celsius
    uint8_t alarms[10];  // alarm and status bytes; alarm word little-endian over bytes 0-3
    unsigned cycles;
    double packVoltage;  // volts
    double soh;          // percent
};

// Status and alarm bits of the alarm word (bytes 0-3, little-endian).
const uint32_t ALARM_ANTI_THEFT = 1u << 15;
const uint32_t STATUS_CHARGING = 1u << 24;
const uint32_t STATUS_DISCHARGING = 1u << 25;

const double NOMINAL_CAPACITY = 100.0;  // ampere-hours

// The reading `seconds` after the pack came up, for a cycle of `period`
// seconds (at least 2), with the anti-theft lock engaged or not.
PackReading modelReading(double seconds, int period, bool locked);

// The telemetry answer payload (type/count/entries blocks) for a reading.
std::vector<uint8_t> encodeReading(const PackReading& reading);

}  // namespace packsim

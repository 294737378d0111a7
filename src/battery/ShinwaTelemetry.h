// The latest telemetry of one battery pack. Measurements hold -1.0 until an
// answer carries them; the alarm bytes start at 0.
#pragma once

#include "gateway/cQlog.h"

#include <cstdint>

class ShinwaTelemetry {
public:
    enum { CELLS = 16, TEMPERATURES = 8, ALARM_BYTES = 10 };

    struct Cell {
        uint8_t flags;  // top three bits of the cell entry's first byte, in place
        float voltage;  // volts
    };

    ShinwaTelemetry();

    // The first four alarm bytes as a little-endian word: alarms[0] in bits
    // 0-7 ... alarms[3] in bits 24-31. Bit 15 is the anti-theft lock, bits
    // 24 and 25 the charging and discharging states.
    uint32_t alarmWord() const;

    // Writes the record to the debug log.
    void dump() const;

    cQlog log;
    Cell cells[CELLS];
    float current;      // amperes
    float soc;          // state of charge
    float capacity;     // remaining capacity
    float temperatures[TEMPERATURES];  // degrees Celsius
    uint8_t alarms[ALARM_BYTES];
    float cycles;
    float packVoltage;  // volts
    float soh;          // state of health
};

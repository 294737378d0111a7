// The latest telemetry of one battery pack. Measurements hold -1.0 until an
// answer carries them; the alarm bytes start at 0.
#pragma once

#include "gateway/cQlog.h"

#include <cstdint>
#include <vector>

class ShinwaTelemetry {
public:
    enum { CELLS = 16, TEMPERATURES = 8, ALARM_BYTES = 10 };

    struct Cell {
        uint8_t flags;  // top three bits of the cell entry's first byte, in place
        float voltage;  // volts
    };

    ShinwaTelemetry();

    // The first four alarm bytes as a little-endian word: alarms[0] in bits
    // 0-7 ... alarms[3] in bits 24-31; its bits are named in AlarmInputs.h.
    uint32_t alarmWord() const;
    // True when the alarm word shows the anti-theft lock engaged.
    bool antiTheftEngaged() const;

    // The cell voltages and temperatures the pack reported, slot 0 first: the
    // slots an answer has set (a slot no answer set keeps its initial -1.0).
    std::vector<float> reportedCells() const;
    std::vector<float> reportedTemperatures() const;

    // Writes the record to the debug log.
    void dump() const;

    cQlog log;
    Cell cells[CELLS];
    float current;      // amperes
    float soc;          // state of charge
    float capacity;     // remaining capacity
    float temperatures[TEMPERATURES];  // degrees Celsius
    // Sensors reported so far: the most entries a temperature block carried
    // (at most TEMPERATURES). -1.0 is a valid reading (-1 C), so the values
    // alone cannot tell a sensor never reported.
    int temperatureSensors;
    uint8_t alarms[ALARM_BYTES];
    float cycles;
    float packVoltage;  // volts
    float soh;          // state of health
};

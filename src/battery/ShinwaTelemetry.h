// The latest telemetry of one battery pack. Measurements hold -1.0 until an
// answer carries them; the alarm bytes start at 0.
#pragma once

#include "gateway/cQlog.h"

#include <cstdint>
#include <vector>

// The lowest and highest of some cell voltages, in whole millivolts (a cell
// entry carries millivolts), and their spread: the early sign of a failing
// cell. Empty (no cells counted) until add() is called.
struct CellSpread {
    int cells = 0;  // cells counted
    int lowestMv = 0;
    int highestMv = 0;

    bool known() const { return cells > 0; }
    int spreadMv() const { return highestMv - lowestMv; }
    // Counts one cell voltage, in volts.
    void add(float volts);
};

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
    // The spread of the cells the latest cell block carried (slots beyond
    // it keep an earlier answer's voltages and are not counted).
    CellSpread cellSpread() const;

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
    // Cells the latest cell block carried (at most CELLS): slots 0 to
    // latestCells - 1 are that answer's; a slot beyond keeps an earlier value.
    int latestCells;
    uint8_t alarms[ALARM_BYTES];
    float cycles;
    float packVoltage;  // volts
    float soh;          // state of health
};

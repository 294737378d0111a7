/*
 * Holds one pack's decoded telemetry, with -1 standing for "not reported" in every number and zero
 * alarm bytes until an answer fills them in. The views on it read that record: the alarm word
 * joins the four alarm bytes, the cell and temperature lists leave out slots never filled, and the
 * spread covers only the cells of the latest answer.
 */
#include "battery/ShinwaTelemetry.h"

#include "battery/AlarmInputs.h"

#include <algorithm>
#include <cmath>

void CellSpread::add(float volts)
{
    // A pack's cell carries at most 13 bits of millivolts; a value read back
    // from a file may be anything a float holds: held within a kilovolt
    // either way, so that a spread of two of them is still a whole number.
    const double kMaxMv = 1000000.0;
    const double clamped = std::max(-kMaxMv, std::min(kMaxMv, static_cast<double>(volts) * 1000.0));
    // Rounded to whole millivolts: 3.2874 V gives 3287.
    const int mv = static_cast<int>(std::lround(clamped));
    // The first cell sets both ends; later cells only widen them.
    lowestMv = cells == 0 ? mv : std::min(lowestMv, mv);
    highestMv = cells == 0 ? mv : std::max(highestMv, mv);
    ++cells;
}

ShinwaTelemetry::ShinwaTelemetry()
    : log("ShinwaTelemetry"), current(-1.0f), soc(-1.0f), capacity(-1.0f), temperatureSensors(0), latestCells(0),
      cycles(-1.0f), packVoltage(-1.0f), soh(-1.0f)
{
    for (Cell& c : cells) {
        c.flags = 0;
        c.voltage = -1.0f;
    }
    for (float& t : temperatures)
        t = -1.0f;
    for (uint8_t& a : alarms)
        a = 0;
}

uint32_t ShinwaTelemetry::alarmWord() const
{
    // The first alarm byte is the lowest: bytes 01 00 00 80 give 0x80000001.
    return static_cast<uint32_t>(alarms[0]) | static_cast<uint32_t>(alarms[1]) << 8 |
           static_cast<uint32_t>(alarms[2]) << 16 | static_cast<uint32_t>(alarms[3]) << 24;
}

bool ShinwaTelemetry::antiTheftEngaged() const
{
    return ::antiTheftEngaged(alarmWord());
}

std::vector<float> ShinwaTelemetry::reportedCells() const
{
    std::vector<float> out;
    // Every slot is looked at, so cells filled by an earlier, longer answer are listed as well as
    // those of the latest one.
    for (const Cell& c : cells)
        if (c.voltage >= 0)
            out.push_back(c.voltage);
    return out;
}

CellSpread ShinwaTelemetry::cellSpread() const
{
    CellSpread s;
    for (int i = 0; i < latestCells; ++i)
        s.add(cells[i].voltage);
    return s;
}

std::vector<float> ShinwaTelemetry::reportedTemperatures() const
{
    std::vector<float> out;
    // The temperature list holds the first temperatureSensors slots, the most that any answer has
    // carried.
    return std::vector<float>(temperatures, temperatures + temperatureSensors);
}

void ShinwaTelemetry::dump() const
{
    // Nothing is formatted when debug output is off.
    if (!log.isDebugEnabled())
        return;
    log.debug(" - Alarm  : 0x%08X", alarmWord());
    for (int i = 0; i < TEMPERATURES; ++i)
        if (temperatures[i] > 0)
            log.debug(" - T[%02d]: %0.3f V", i, temperatures[i]);
    log.debug(" - Current : %0.3f A", current);
    log.debug(" - SOC     : %0.3f ", soc);
    log.debug(" - Capacity: %0.3f ", capacity);
    log.debug(" - Cycles  : %0.3f ", cycles);
    log.debug(" - Pack    : %0.3f ", packVoltage);
    log.debug(" - SOH     : %0.3f ", soh);
}

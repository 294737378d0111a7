/*
 * Converts a pack's telemetry between ShinwaTelemetry, the copyable TelemetryValues snapshot and a
 * jansson object. TelemetryValues::of takes the snapshot, telemetryToJson writes it with unsent
 * values as null plus the derived cell lowest, highest and spread, and telemetryFromJson reads it
 * back. The reader turns null or non-numbers into -1 and works the spread out again from "cells"
 * and "latestCells"; it never reads the written spread fields.
 */
#include "battery/TelemetryJson.h"

#include "battery/AlarmInputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

json_t* measurement(float v, bool known)
{
    return known ? json_real(static_cast<double>(v)) : json_null();
}

// Whole millivolts as volts.
json_t* millivolts(int mv, bool known)
{
    return known ? json_real(mv / 1000.0) : json_null();
}

json_t* numberList(const std::vector<float>& values)
{
    json_t* a = json_array();
    for (float v : values)
        json_array_append_new(a, json_real(static_cast<double>(v)));
    return a;
}

// A JSON number as a measurement: -1 (never sent) for anything else, and
// for a number beyond a float's range.
bool measurementOf(const json_t* v, float* out)
{
    if (!json_is_number(v))
        return false;
    const double d = json_number_value(v);
    // The negated comparison also rejects NaN, since any comparison with NaN is false; 1e39, above
    // a float's largest value, is rejected too.
    if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max())))
        return false;
    *out = static_cast<float>(d);
    return true;
}

float numberOf(const json_t* o, const char* key)
{
    float v = -1.0f;
    // A rejected value leaves v untouched, but -1 is returned explicitly either way.
    return measurementOf(json_object_get(o, key), &v) ? v : -1.0f;
}

std::vector<float> numbersOf(const json_t* o, const char* key)
{
    std::vector<float> out;
    const json_t* a = json_object_get(o, key);
    // A missing or non-array key has size 0 and gives an empty list; non-numeric entries are
    // skipped, so the entries after one shift down a slot.
    for (size_t i = 0; i < json_array_size(a); ++i) {
        float v;
        if (measurementOf(json_array_get(a, i), &v))
            out.push_back(v);
    }
    return out;
}

}  // namespace

TelemetryValues TelemetryValues::of(const ShinwaTelemetry& t)
{
    TelemetryValues v;
    v.soc = t.soc;
    v.packVoltage = t.packVoltage;
    v.current = t.current;
    v.capacity = t.capacity;
    v.cycles = t.cycles;
    v.soh = t.soh;
    v.temperatures = t.reportedTemperatures();
    v.cells = t.reportedCells();
    v.latestCells = static_cast<size_t>(t.latestCells);
    v.alarmWord = t.alarmWord();
    return v;
}

CellSpread TelemetryValues::cellSpread() const
{
    CellSpread s;
    // Bounded by both counts, so a latestCells larger than the list never reads past its end.
    for (size_t i = 0; i < latestCells && i < cells.size(); ++i)
        s.add(cells[i]);
    return s;
}

std::string serialText(uint32_t serial)
{
    char text[16];
    // Ten characters plus the terminator fit in 16; 255 gives "0x000000FF".
    std::snprintf(text, sizeof text, "0x%08X", serial);
    return text;
}

const char* antiTheftText(bool answered, uint32_t alarmWord)
{
    if (!answered)
        return "unknown";
    return antiTheftEngaged(alarmWord) ? "engaged" : "released";
}

json_t* telemetryToJson(const TelemetryValues& v, bool answered)
{
    json_t* o = json_object();
    // A value below 0 means never sent; the current is the exception because a discharge is
    // negative, so only `answered` decides it.
    json_object_set_new(o, "soc", measurement(v.soc, v.soc >= 0));
    json_object_set_new(o, "packVoltage", measurement(v.packVoltage, v.packVoltage >= 0));
    json_object_set_new(o, "current", measurement(v.current, answered));
    json_object_set_new(o, "capacity", measurement(v.capacity, v.capacity >= 0));
    json_object_set_new(o, "cycles", measurement(v.cycles, v.cycles >= 0));
    json_object_set_new(o, "soh", measurement(v.soh, v.soh >= 0));
    json_object_set_new(o, "temperatures", numberList(v.temperatures));
    json_object_set_new(o, "cells", numberList(v.cells));
    json_object_set_new(o, "latestCells", json_integer(static_cast<json_int_t>(v.latestCells)));
    // Only the first latestCells cells count: cells counted as 3340 and 3343 mV give a spread of 3
    // mV, written as 0.003.
    const CellSpread spread = v.cellSpread();
    json_object_set_new(o, "cellLowest", millivolts(spread.lowestMv, spread.known()));
    json_object_set_new(o, "cellHighest", millivolts(spread.highestMv, spread.known()));
    json_object_set_new(o, "cellSpread", millivolts(spread.spreadMv(), spread.known()));
    json_object_set_new(o, "alarmWord", json_integer(v.alarmWord));
    json_t* alarms = json_array();
    for (const std::string& a : alarmLabels(v.alarmWord))
        json_array_append_new(alarms, json_string(a.c_str()));
    json_object_set_new(o, "alarms", alarms);
    return o;
}

TelemetryValues telemetryFromJson(const json_t* o)
{
    TelemetryValues v;
    v.soc = numberOf(o, "soc");
    v.packVoltage = numberOf(o, "packVoltage");
    v.current = numberOf(o, "current");
    v.capacity = numberOf(o, "capacity");
    v.cycles = numberOf(o, "cycles");
    v.soh = numberOf(o, "soh");
    v.temperatures = numbersOf(o, "temperatures");
    v.cells = numbersOf(o, "cells");
    // A document without the count (an older daemon's) counts every cell.
    const json_t* latest = json_object_get(o, "latestCells");
    // A negative or non-integer count falls back to every cell; a larger one is clamped, so 5 with
    // three cells reads as 3.
    v.latestCells = json_is_integer(latest) && json_integer_value(latest) >= 0
                        ? std::min(static_cast<size_t>(json_integer_value(latest)), v.cells.size())
                        : v.cells.size();
    const json_t* word = json_object_get(o, "alarmWord");
    // A missing or non-integer word reads as 0, which sets no alarm bits.
    v.alarmWord = json_is_integer(word) ? static_cast<uint32_t>(json_integer_value(word)) : 0;
    return v;
}

// The JSON form of a pack's telemetry, shared by the status file and
// `zelmorctl probe --json`:
//
//   {"soc": 64.0, "packVoltage": 53.77, "current": 9.67, "capacity": 64.0,
//    "cycles": 120.0, "soh": 96.5, "temperatures": [27.0, 28.0],
//    "cells": [3.34, 3.343], "latestCells": 2, "cellLowest": 3.34,
//    "cellHighest": 3.343, "cellSpread": 0.003, "alarmWord": 16777216,
//    "alarms": ["Charging"]}
//
// A value the pack never sent is null; the lists hold what it reported.
// "latestCells" says how many of "cells" (from the first) the latest cell
// block carried; lowest, highest and spread are of those (null without
// any), written for readers of the file and worked out again from "cells"
// when read.
#pragma once

#include "battery/ShinwaTelemetry.h"

#include <jansson.h>

#include <cstdint>
#include <string>
#include <vector>

// What a pack reported, as plain values that can be copied and kept: a
// measurement never sent is below 0 (the current excepted, see `answered`).
struct TelemetryValues {
    float soc = -1, packVoltage = -1, current = -1, capacity = -1, cycles = -1, soh = -1;
    std::vector<float> temperatures;  // sensors reported, sensor 0 first
    std::vector<float> cells;         // cell voltages reported, cell 0 first
    size_t latestCells = 0;           // of `cells`, those the latest cell block carried
    uint32_t alarmWord = 0;

    static TelemetryValues of(const ShinwaTelemetry& t);
    // The spread of the latest cells (ShinwaTelemetry::cellSpread).
    CellSpread cellSpread() const;
};

// A pack's serial as the status file, the metrics file, the event command
// and zelmorctl show it: "0x" and eight hex digits.
std::string serialText(uint32_t serial);

// "engaged" or "released" as the alarm word shows the anti-theft lock;
// "unknown" when the pack has not answered.
const char* antiTheftText(bool answered, uint32_t alarmWord);

// A new JSON object (the caller owns it). A discharge current is negative,
// so the current has no "never sent" value of its own: it is null only when
// the pack has not answered.
json_t* telemetryToJson(const TelemetryValues& v, bool answered);
// Reads an object written by telemetryToJson; a missing or null value reads
// as never sent. Anything that is not an object gives empty values.
TelemetryValues telemetryFromJson(const json_t* o);

// Telemetry payload decoding into the telemetry record.

#include "battery/ShinwaChildCMD.h"
#include "battery/ShinwaTelemetry.h"
#include "battery/TelemetryJson.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Decodes from a heap block of exactly the payload's size, so that a read
// past the payload is caught by AddressSanitizer.
void decode(ShinwaTelemetry& t, const Bytes& payload)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size() + (payload.empty() ? 1 : 0)]);
    if (!payload.empty())
        std::memcpy(exact.get(), payload.data(), payload.size());
    ShinwaChildCMD().decode(t, exact.get(), static_cast<int>(payload.size()));
}

int decodeBlock(ShinwaTelemetry& t, const Bytes& block)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[block.size() + (block.empty() ? 1 : 0)]);
    if (!block.empty())
        std::memcpy(exact.get(), block.data(), block.size());
    return ShinwaChildCMD().decodeBlock(t, exact.get(), static_cast<int>(block.size()));
}

bool untouched(const ShinwaTelemetry& t)
{
    for (const auto& c : t.cells)
        if (c.flags != 0 || c.voltage != -1.0f)
            return false;
    for (float v : t.temperatures)
        if (v != -1.0f)
            return false;
    for (uint8_t a : t.alarms)
        if (a != 0)
            return false;
    return t.current == -1.0f && t.soc == -1.0f && t.capacity == -1.0f && t.cycles == -1.0f &&
           t.packVoltage == -1.0f && t.soh == -1.0f;
}

TEST(Telemetry, StartsWithEveryMeasurementAtMinusOneAndNoAlarm)
{
    ShinwaTelemetry t;
    EXPECT_TRUE(untouched(t));
    EXPECT_EQ(t.alarmWord(), 0u);

    LogCapture log;
    t.dump();
    const std::vector<std::string> expected = {
        " - Alarm  : 0x00000000", " - Current : -1.000 A", " - SOC     : -1.000 ", " - Capacity: -1.000 ",
        " - Cycles  : -1.000 ",   " - Pack    : -1.000 ",  " - SOH     : -1.000 ",
    };
    EXPECT_EQ(log.messages("ShinwaTelemetry"), expected);

    // Only temperatures above 0 are listed.
    t.temperatures[2] = 21.0f;
    t.temperatures[3] = 0.0f;
    log.clear();
    t.dump();
    EXPECT_TRUE(log.contains(" - T[02]: 21.000 V", "ShinwaTelemetry"));
    EXPECT_EQ(log.messages("ShinwaTelemetry").size(), expected.size() + 1);
}

TEST(Telemetry, SingleBlocksConvertAsDocumented)
{
    using Field = std::function<float(const ShinwaTelemetry&)>;
    const Field current = [](const ShinwaTelemetry& t) { return t.current; };
    struct Case {
        Bytes block;
        Field field;
        float expected;
    } cases[] = {
        {{0x02, 0x01, 0x75, 0x30}, current, 0.0f},
        {{0x02, 0x01, 0x74, 0xCC}, current, 1.0f},
        {{0x02, 0x01, 0x75, 0x94}, current, -1.0f},
        {{0x02, 0x01, 0x00, 0x00}, current, 300.0f},
        {{0x03, 0x01, 0x27, 0x10}, [](const ShinwaTelemetry& t) { return t.soc; }, 100.0f},
        {{0x09, 0x01, 0x25, 0x1C}, [](const ShinwaTelemetry& t) { return t.soh; }, 95.0f},
        {{0x08, 0x01, 0x14, 0xB4}, [](const ShinwaTelemetry& t) { return t.packVoltage; }, 53.0f},
        {{0x04, 0x01, 0x27, 0x10}, [](const ShinwaTelemetry& t) { return t.capacity; }, 100.0f},
        {{0x07, 0x01, 0x01, 0x2C}, [](const ShinwaTelemetry& t) { return t.cycles; }, 300.0f},
        // Count 3: the first entry counts, the block is 8 bytes long.
        {{0x02, 0x03, 0x74, 0xCC, 0x00, 0x00, 0x00, 0x00}, current, 1.0f},
    };
    for (const Case& c : cases) {
        ShinwaTelemetry t;
        EXPECT_EQ(decodeBlock(t, c.block), static_cast<int>(c.block.size()));
        EXPECT_FLOAT_EQ(c.field(t), c.expected) << "block type " << int(c.block[0]);
    }
}

TEST(Telemetry, ListBlocksFillCellsTemperaturesAndAlarms)
{
    ShinwaTelemetry t;
    EXPECT_EQ(decodeBlock(t, {0x01, 0x02, 0x0C, 0xE4, 0x2D, 0x00}), 6);
    EXPECT_EQ(t.cells[0].flags, 0);
    EXPECT_FLOAT_EQ(t.cells[0].voltage, 3.300f);
    EXPECT_EQ(t.cells[1].flags, 0x20);
    EXPECT_FLOAT_EQ(t.cells[1].voltage, 3.328f);
    EXPECT_FLOAT_EQ(t.cells[2].voltage, -1.0f);

    EXPECT_EQ(decodeBlock(t, {0x05, 0x02, 0x00, 0x46, 0xFF, 0x00}), 6);
    EXPECT_FLOAT_EQ(t.temperatures[0], 20.0f);
    EXPECT_FLOAT_EQ(t.temperatures[1], -50.0f);
    EXPECT_FLOAT_EQ(t.temperatures[2], -1.0f);

    EXPECT_EQ(decodeBlock(t, {0x06, 0x02, 0x00, 0x80, 0x00, 0x01}), 6);
    EXPECT_EQ(t.alarmWord(), (1u << 15) | (1u << 24));
    EXPECT_TRUE(t.antiTheftEngaged());
}

TEST(Telemetry, ReportedCellsAndSensorsAreThoseAnAnswerSet)
{
    ShinwaTelemetry t;
    EXPECT_TRUE(t.reportedCells().empty());
    EXPECT_TRUE(t.reportedTemperatures().empty());
    EXPECT_FALSE(t.antiTheftEngaged());

    // -1 C (low byte 49) is a reading like any other; a later answer with
    // fewer sensors leaves the others as they were.
    decode(t, {0x05, 0x03, 0x00, 0x31, 0x00, 0x46, 0x00, 0x31, 0x01, 0x02, 0x0C, 0xE4, 0x2D, 0x00});
    EXPECT_EQ(t.reportedTemperatures(), (std::vector<float>{-1.0f, 20.0f, -1.0f}));
    EXPECT_EQ(t.reportedCells(), (std::vector<float>{3.300f, 3.328f}));
    decode(t, {0x05, 0x01, 0x00, 0x32});
    EXPECT_EQ(t.reportedTemperatures(), (std::vector<float>{0.0f, 20.0f, -1.0f}));
}

// The spread counts the cells of the latest cell block only: slots beyond
// it keep an earlier answer's voltages, which must not widen it.
TEST(Telemetry, CellSpreadIsOfTheCellsTheLatestCellBlockCarried)
{
    auto cells = [](std::vector<int> mv) {
        Bytes b = {0x01, static_cast<uint8_t>(mv.size())};
        for (int v : mv)
            b.insert(b.end(), {static_cast<uint8_t>(0x20 | (v >> 8)), static_cast<uint8_t>(v & 0xFF)});  // flag bit set
        return b;
    };
    ShinwaTelemetry t;
    EXPECT_FALSE(t.cellSpread().known());  // no answer yet
    struct Step {
        Bytes payload;
        int cells, lowest, highest;
    } steps[] = {
        {cells({3301, 3345, 3320, 3000}), 4, 3000, 3345},
        {cells({3310, 3312}), 2, 3310, 3312},  // slots 2 and 3 keep 3320 and 3000
        {{0x03, 0x01, 0x13, 0x88}, 2, 3310, 3312},  // no cell block: the latest one stands
        {cells({3310, 0}), 2, 0, 3310},             // 0 V is a reading: a dead cell
        {cells({}), 0, 0, 0},                       // a block of no cells: none known
    };
    for (const Step& s : steps) {
        decode(t, s.payload);
        const CellSpread spread = t.cellSpread();
        EXPECT_EQ(spread.cells, s.cells);
        if (s.cells > 0) {
            EXPECT_EQ(spread.lowestMv, s.lowest);
            EXPECT_EQ(spread.highestMv, s.highest);
            EXPECT_EQ(spread.spreadMv(), s.highest - s.lowest);
        }
    }
    EXPECT_EQ(t.reportedCells().size(), 4u);  // the record's slots, as described
}

// Cell voltages read back from a status file may be anything a float
// holds: the spread of far-off values stays a spread (whole, not negative,
// the lowest below the highest), not a wrapped-around figure.
TEST(Telemetry, CellSpreadOfFarOffVoltagesReadBackStaysWhole)
{
    const char* documents[] = {
        R"({"cells": [2000000.0, -2000000.0], "latestCells": 2})",
        R"({"cells": [3.0e38, -3.0e38, 3.3], "latestCells": 3})",
        R"({"cells": [-2147483.0, 2147483.0]})",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        json_error_t error;
        json_t* o = json_loads(text, 0, &error);
        ASSERT_NE(o, nullptr);
        const CellSpread spread = telemetryFromJson(o).cellSpread();
        json_decref(o);
        ASSERT_TRUE(spread.known());
        EXPECT_LE(spread.lowestMv, spread.highestMv);
        EXPECT_GE(spread.spreadMv(), 0);
    }
}

TEST(Telemetry, EntriesBeyondTheRecordAreDropped)
{
    // 20 cells, 10 temperatures, 12 alarm bytes: what fits is stored, the
    // rest is dropped, and the walk goes on by the full block length.
    Bytes payload = {0x01, 20};
    for (int i = 0; i < 20; ++i) {
        payload.push_back(0x0C);
        payload.push_back(static_cast<uint8_t>(i));
    }
    payload.insert(payload.end(), {0x05, 10});
    for (int i = 0; i < 10; ++i)
        payload.insert(payload.end(), {0x00, static_cast<uint8_t>(60 + i)});
    payload.insert(payload.end(), {0x06, 6});
    for (int i = 0; i < 12; ++i)
        payload.push_back(static_cast<uint8_t>(0xA0 + i));
    payload.insert(payload.end(), {0x03, 0x01, 0x13, 0x88});

    ShinwaTelemetry t;
    decode(t, payload);
    EXPECT_FLOAT_EQ(t.cells[15].voltage, (0x0C00 + 15) / 1000.0f);
    EXPECT_EQ(t.latestCells, ShinwaTelemetry::CELLS);
    EXPECT_FLOAT_EQ(t.temperatures[7], 17.0f);
    EXPECT_EQ(t.alarms[9], 0xA9);
    EXPECT_FLOAT_EQ(t.soc, 50.0f);
    EXPECT_FLOAT_EQ(t.current, -1.0f);
}

TEST(Telemetry, PayloadWalkStopsAtABlockThatDoesNotFit)
{
    struct Case {
        const char* name;
        Bytes payload;
        float soc;
        float current;
        bool nothing;
    } cases[] = {
        {"empty payload", {}, -1.0f, -1.0f, true},
        {"single byte", {0x03}, -1.0f, -1.0f, true},
        {"second block cut short", {0x03, 0x01, 0x27, 0x10, 0x02, 0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 100.0f, -1.0f,
         false},
        {"unknown types skipped by length",
         {0x00, 0x01, 0xAA, 0xBB, 0x0B, 0x00, 0xFF, 0x02, 0x01, 0x02, 0x03, 0x04, 0x03, 0x01, 0x27, 0x10}, 100.0f, -1.0f, false},
        {"reserved block", {0x0A, 0x01, 0x00, 0x00, 0x02, 0x01, 0x75, 0x30}, -1.0f, 0.0f, false},
        // A single-value block without an entry changes nothing and reads
        // nothing beyond its header.
        {"count 0 at the end", {0x03, 0x01, 0x27, 0x10, 0x02, 0x00}, 100.0f, -1.0f, false},
        {"count 0 before a block", {0x02, 0x00, 0x03, 0x01, 0x27, 0x10}, 100.0f, -1.0f, false},
    };
    for (const Case& c : cases) {
        ShinwaTelemetry t;
        decode(t, c.payload);
        EXPECT_FLOAT_EQ(t.soc, c.soc) << c.name;
        EXPECT_FLOAT_EQ(t.current, c.current) << c.name;
        if (c.nothing) {
            EXPECT_TRUE(untouched(t)) << c.name;
        }
    }

    ShinwaTelemetry t;
    EXPECT_EQ(decodeBlock(t, {0x03}), -1);
    EXPECT_EQ(decodeBlock(t, {0x02, 0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9}), -2);
    EXPECT_EQ(decodeBlock(t, {0x02, 0x01, 0x75}), -2);
    EXPECT_EQ(decodeBlock(t, {0x02, 0x00}), 2);
    EXPECT_TRUE(untouched(t));
}

}  // namespace

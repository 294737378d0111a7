/*
 * Walks a telemetry payload block by block: decode() gives decodeBlock() the bytes left from the
 * current offset and moves on by the length it returns, ending at the first result below 1.
 * decodeBlock() checks that the block fits, then writes into the record only the fields its type
 * carries, scaling the raw big-endian numbers into volts, amperes, percent and degrees. Every
 * field that no block touches keeps its earlier value.
 */
#include "battery/ShinwaChildCMD.h"

#include <algorithm>

ShinwaChildCMD::ShinwaChildCMD() : log("ShinwaChildCMD") {}

ShinwaChildCMD::~ShinwaChildCMD() = default;

int ShinwaChildCMD::decodeBlock(ShinwaTelemetry& t, const uint8_t* block, int left) const
{
    if (!block || left < 2)
        return -1;
    const int type = block[0];
    const int entries = block[1];
    // A block needs 2 + 2 × entries bytes: with 3 entries it needs 8, so 7 bytes left gives -2.
    if (2 * entries + 1 >= left)
        return -2;
    const uint8_t* e = block + 2;
    // Single-value blocks use their first entry; a block without one
    // changes nothing.
    const unsigned first = entries > 0 ? (static_cast<unsigned>(e[0]) << 8 | e[1]) : 0;
    switch (type) {
    case 1:
        log.debug("Cell Vol");
        // Each cell entry holds 3 flag bits above 13 bits of millivolts: 2C 10 gives flags 0x20
        // and 0x0C × 256 + 0x10 = 3088 mV, 3.088 V.
        t.latestCells = std::min(entries, static_cast<int>(ShinwaTelemetry::CELLS));
        for (int i = 0; i < entries && i < ShinwaTelemetry::CELLS; ++i) {
            const uint8_t h = e[2 * i];
            const uint8_t l = e[2 * i + 1];
            t.cells[i].flags = static_cast<uint8_t>(h & 0xE0);
            t.cells[i].voltage = static_cast<float>((h & 0x1F) * 256 + l) / 1000.0f;
            log.debug("cell %d : %0.3f", i, t.cells[i].voltage);
        }
        break;
    case 2:
        if (entries > 0) {
            // The raw value carries an offset of 300 A in hundredths: 30000 gives 0 A, 29500 gives
            // 5 A and 31000 gives -10 A.
            t.current = static_cast<float>(300.0 - first / 100.0);
            log.debug("Current %0.3f", t.current);
        }
        break;
    case 3:
        if (entries > 0) {
            t.soc = static_cast<float>(first) / 100.0f;
            log.debug("SOC %0.0f", t.soc);
        }
        break;
    case 4:
        if (entries > 0) {
            t.capacity = static_cast<float>(first) / 100.0f;
            log.debug("Capacity %0.3f", t.capacity);
        }
        break;
    case 5:
        for (int i = 0; i < entries && i < ShinwaTelemetry::TEMPERATURES; ++i) {
            // Only the low byte counts, with an offset of 50: 00 41 (65) gives 15; the sensor
            // count only grows, never shrinks.
            t.temperatures[i] = static_cast<float>(e[2 * i + 1]) - 50.0f;
            log.debug("Temperature %d: %0.3f", i, t.temperatures[i]);
            if (i >= t.temperatureSensors)
                t.temperatureSensors = i + 1;
        }
        break;
    case 6:
        // Alarm bytes are copied as they come, two per entry, up to ALARM_BYTES.
        for (int j = 0; j < 2 * entries && j < ShinwaTelemetry::ALARM_BYTES; ++j) {
            t.alarms[j] = e[j];
            log.debug("Alarm[%d]: %02X", j, t.alarms[j]);
        }
        break;
    case 7:
        if (entries > 0) {
            t.cycles = static_cast<float>(first);
            log.debug("Cycles %f", t.cycles);
        }
        break;
    case 8:
        if (entries > 0) {
            t.packVoltage = static_cast<float>(first) / 100.0f;
            log.debug("Pack Voltage %0.3f", t.packVoltage);
        }
        break;
    case 9:
        if (entries > 0) {
            t.soh = static_cast<float>(first) / 100.0f;
            log.debug("SOH %0.0f", t.soh);
        }
        break;
    case 10:
        log.debug("Reserved");
        break;
    default:
        break;
    }
    // The length is returned for every type, so that unknown types and type 10 are skipped whole.
    return 2 * entries + 2;
}

void ShinwaChildCMD::decode(ShinwaTelemetry& t, const uint8_t* payload, int length) const
{
    int offset = 0;
    int left = length;
    // Each block takes at least 2 bytes, even with no entries, so the loop always moves forward.
    while (left > 0) {
        int used = decodeBlock(t, payload + offset, left);
        if (used <= 0)
            return;
        offset += used;
        left -= used;
    }
}

/*
 * Derives a simulated pack's measurements from the time since it came up and encodes them as the
 * telemetry payload: blocks of a type byte, an entry count and big-endian 16-bit entries.
 */
#include "PackModel.h"

#include <cmath>

namespace packsim {

namespace {

// Rounds to the nearest whole number and saturates: -3 gives 0, 70000 gives 65535.
uint16_t clamp16(double v)
{
    if (v < 0)
        return 0;
    if (v > 65535)
        return 65535;
    return static_cast<uint16_t>(std::lround(v));
}

// High byte first.
void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

void single(std::vector<uint8_t>& out, uint8_t type, uint16_t v)
{
    out.push_back(type);
    out.push_back(1);
    put16(out, v);
}

}  // namespace

PackReading modelReading(double seconds, int period, bool locked)
{
    if (period < 2)
        period = 2;
    if (seconds < 0)
        seconds = 0;
    // Start a quarter into the cycle: half charged, charging.
    const double t = seconds + period / 4.0;
    const double phase = std::fmod(t, period) / period;  // 0 .. 1
    const bool charging = phase < 0.5;
    const double ramp = charging ? phase * 2 : (1 - phase) * 2;  // 0 .. 1 .. 0

    PackReading r{};
    r.soc = 30.0 + 60.0 * ramp;
    r.capacity = NOMINAL_CAPACITY * r.soc / 100.0;
    // A little ripple so that the values move between polls.
    const double ripple = std::sin(t * 0.7);
    r.current = charging ? 10.0 + ripple : -15.0 + ripple;
    for (int i = 0; i < 16; ++i)
        r.cellMillivolts[i] =
            static_cast<uint16_t>(3200 + (r.soc - 30.0) * 4.0 + (charging ? 20 : 0) + (i % 4) * 3);
    double sum = 0;
    for (uint16_t mv : r.cellMillivolts)
        sum += mv;
    r.packVoltage = sum / 1000.0;
    for (int i = 0; i < 8; ++i)
        r.temperatures[i] = 24 + (charging ? 3 : 1) + i % 3;
    for (uint8_t& a : r.alarms)
        a = 0;
    // Byte 1 bit 7 is bit 15 of the little-endian alarm word (ALARM_ANTI_THEFT); byte 3 bits 0 and
    // 1 below are bits 24 and 25, the charging and discharging bits.
    if (locked)
        r.alarms[1] |= 0x80;
    r.alarms[3] |= charging ? 0x01 : 0x02;
    // Truncation: one more cycle per full period of t, starting at 120.
    r.cycles = 120 + static_cast<unsigned>(t / period);
    r.soh = 96.5;
    return r;
}

std::vector<uint8_t> encodeReading(const PackReading& r)
{
    std::vector<uint8_t> out;
    out.push_back(1);
    out.push_back(16);
    for (uint16_t mv : r.cellMillivolts) {
        // 13 bits of millivolts; the top three bits carry the cell's flags (none).
        put16(out, static_cast<uint16_t>(mv & 0x1FFF));
    }
    // Current is sent offset from 300 A in hundredths: 10 A charging gives 29000, -15 A gives
    // 31500.
    single(out, 2, clamp16((300.0 - r.current) * 100.0));
    single(out, 3, clamp16(r.soc * 100.0));
    single(out, 4, clamp16(r.capacity * 100.0));
    // The count is of 16-bit entries: eight temperatures here, and below ten alarm bytes as five
    // entries.
    out.push_back(5);
    out.push_back(8);
    for (int t : r.temperatures) {
        out.push_back(0);
        // Each temperature entry is a zero high byte and degrees plus 50: 27 °C is sent as 77.
        out.push_back(static_cast<uint8_t>(t + 50));
    }
    out.push_back(6);
    out.push_back(5);
    for (uint8_t a : r.alarms)
        out.push_back(a);
    // A plain cast: past 65535 the count wraps rather than saturates.
    single(out, 7, static_cast<uint16_t>(r.cycles));
    single(out, 8, clamp16(r.packVoltage * 100.0));
    single(out, 9, clamp16(r.soh * 100.0));
    return out;
}

}  // namespace packsim

// The meaning of the bits of a pack's alarm word (ShinwaTelemetry::alarmWord):
// the alarm and status bits that become a hub device's digital inputs, with
// their port ids and labels, and the anti-theft lock among them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Bit of the alarm word that shows the anti-theft lock engaged.
const int ANTI_THEFT_BIT = 15;
inline bool antiTheftEngaged(uint32_t alarmWord)
{
    return (alarmWord >> ANTI_THEFT_BIT) & 1u;
}

struct AlarmInputDef {
    uint32_t portId;
    const char* label;
    int bit;  // bit of the telemetry's alarm word
};
const int ALARM_INPUTS = 17;
// In the order the inputs are set from the alarm word.
extern const AlarmInputDef kAlarmInputs[ALARM_INPUTS];

// Labels of the alarm and status bits set in `alarmWord`, in input order.
std::vector<std::string> alarmLabels(uint32_t alarmWord);
// The same, joined with ", "; "-" when no bit is set.
std::string alarmText(uint32_t alarmWord);

/*
 * Maps alarm-word bits to port ids and labels for the digital inputs, and turns a word into its
 * labels or a joined text. The table is ordered by bit, so the labels come out in rising bit
 * order.
 */
#include "battery/AlarmInputs.h"

const AlarmInputDef kAlarmInputs[ALARM_INPUTS] = {
    {1, "Charge MOS", 5},
    {2, "Discharge MOS", 6},
    {3, "Voltage Module", 7},
    {4, "NTC Line Disconnected", 8},
    {5, "Current Module", 9},
    {6, "Charge Source Reversed", 10},
    {17, "Antitheft", ANTI_THEFT_BIT},
    {7, "Discharge OT", 16},
    {8, "Discharge UT", 17},
    {9, "Charging", 24},
    {10, "Discharging", 25},
    {11, "Short Current", 26},
    {12, "Over Current", 27},
    {13, "Over Voltage", 28},
    {14, "Under Voltage", 29},
    {15, "Charge OT", 30},
    {16, "Charge UT", 31},
};

std::vector<std::string> alarmLabels(uint32_t alarmWord)
{
    std::vector<std::string> out;
    for (const AlarmInputDef& d : kAlarmInputs)
        if ((alarmWord >> d.bit) & 1u)
            out.push_back(d.label);
    return out;
}

std::string alarmText(uint32_t alarmWord)
{
    std::string text;
    for (const std::string& a : alarmLabels(alarmWord))
        text += (text.empty() ? "" : ", ") + a;
    return text.empty() ? "-" : text;
}

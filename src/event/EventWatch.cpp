/*
 * Turns what a poll left on a device into events. afterPoll compares the battery's bus state,
 * status, alarm input bits and lock-release count with the device's State from the previous poll,
 * emits one event per change through emit(), then stores the new values. Bus loss is shared
 * between devices, so a per-bus set guarded by busLock decides which pack reports BUS_LOST and
 * which reports BUS_BACK.
 */
#include "event/EventWatch.h"

#include "battery/AlarmInputs.h"
#include "battery/TelemetryJson.h"
#include "battery/ZelmorBattery.h"
#include "hub/SouthDevice.h"

#include <ctime>

namespace {

// Keeps only the bits kAlarmInputs defines, so other bits of the alarm word never produce events.
uint32_t inputBits(uint32_t alarmWord)
{
    uint32_t mask = 0;
    for (const AlarmInputDef& d : kAlarmInputs)
        mask |= 1u << d.bit;
    return alarmWord & mask;
}

}  // namespace

EventWatch::EventWatch(Sink sink) : sink(std::move(sink)) {}

void EventWatch::addDevice(const SouthDevice* device, const std::string& busId)
{
    // operator[] creates the State with its defaults, so a device starts offline with every input
    // clear.
    states[device].busId = busId;
}

void EventWatch::emit(const SouthDevice& device, const char* name, const char* detail) const
{
    const ZelmorBattery& b = *device.getBattery();
    PackEvent e;
    e.name = name;
    e.serial = serialText(b.serial);
    e.label = b.label;
    e.bus = b.port;
    e.address = std::to_string(b.address);
    e.detail = detail;
    e.time = static_cast<int64_t>(std::time(nullptr));
    sink(std::move(e));
}

void EventWatch::afterPoll(const SouthDevice& device)
{
    auto found = states.find(&device);
    if (found == states.end())
        return;
    State& s = found->second;
    const ZelmorBattery& b = *device.getBattery();

    const bool lost = b.bus.lost();
    if (lost != s.busLost) {
        s.busLost = lost;
        bool first = false, last = false;
        {
            std::lock_guard<std::mutex> g(busLock);
            std::set<const SouthDevice*>& losers = busLosers[s.busId];
            // first is true only if the set was empty before this device joins; last is true only
            // if this device was in the set and its removal empties it.
            first = lost && losers.empty();
            if (lost)
                losers.insert(&device);
            else
                last = losers.erase(&device) > 0 && losers.empty();
        }
        if (first)
            emit(device, "BUS_LOST");
        if (last)
            emit(device, "BUS_BACK");
    }

    const cObject::eObjectStatus status = device.status();
    // Both ONLINE here and OFFLINE below compare against the previous poll's status, which is
    // stored only at the very end.
    if (status == cObject::STATUS_ONLINE && s.status != cObject::STATUS_ONLINE)
        emit(device, "ONLINE");

    const uint32_t word = b.telemetry.alarmWord();
    const uint32_t inputs = inputBits(word);
    if (inputs != s.inputs) {
        for (const AlarmInputDef& d : kAlarmInputs) {
            const uint32_t bit = 1u << d.bit;
            // XOR selects the bits that changed. For example, old 0b0101 and new 0b0110 give
            // ALARM_OFF for bit 0 and ALARM_ON for bit 1, in kAlarmInputs order.
            if ((inputs ^ s.inputs) & bit)
                emit(device, inputs & bit ? "ALARM_ON" : "ALARM_OFF", d.label);
        }
        s.inputs = inputs;
    }

    if (b.lockReleases() != s.lockReleases) {
        s.lockReleases = b.lockReleases();
        // Only the first release of an episode is reported; the episode ends at an answer that
        // shows the lock not engaged.
        if (!s.lockEpisode)
            emit(device, "ANTITHEFT");
        s.lockEpisode = true;
    } else if (!antiTheftEngaged(word)) {
        s.lockEpisode = false;
    }

    if (status == cObject::STATUS_OFFLINE && s.status == cObject::STATUS_ONLINE)
        emit(device, "OFFLINE");
    s.status = status;
}

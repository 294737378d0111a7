// What the event command is told about: after each poll of a device, the
// changes that poll brought, as events (PackEvent) in this order:
//
//   BUS_LOST   the first pack of a bus to find the bus lost (a hang-up or an
//              I/O error closed it: SerialBus::lost); the other packs of that
//              bus add no event of their own
//   BUS_BACK   the bus reopened for every pack of it that had lost it
//   ONLINE     the device reported ONLINE (its first answer, or an answer
//              after OFFLINE)
//   ALARM_ON, ALARM_OFF
//              one of the 17 inputs of the alarm word (kAlarmInputs) set or
//              cleared by an answer, in input order, the input's label as
//              the detail; before the first answer every input counts as clear
//   ANTITHEFT  the pack's answer showed its anti-theft lock engaged and the
//              daemon sent the release; once until an answer shows it clear
//   OFFLINE    the device reported OFFLINE (the seventh unanswered poll)
//
// The OFFLINE reports of the daemon's own stop are not events.
//
// Threads: afterPoll runs on the thread that polls the device (the main
// thread, or its bus's poller); each device's state is used by that thread
// only, and what a bus's packs share is guarded by a lock.
#pragma once

#include "event/EventRunner.h"
#include "gateway/cObject.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

class SouthDevice;

class EventWatch {
public:
    using Sink = std::function<void(PackEvent)>;
    // Every event goes to `sink` (EventRunner::post in the daemon).
    explicit EventWatch(Sink sink);

    // Watches `device`, on the bus of identity `busId` (names of one device
    // are one bus). Before the polling starts.
    void addDevice(const SouthDevice* device, const std::string& busId);
    // After each poll() of a watched device, on the thread that polls it.
    void afterPoll(const SouthDevice& device);

private:
    struct State {
        std::string busId;
        cObject::eObjectStatus status = cObject::STATUS_OFFLINE;
        uint32_t inputs = 0;  // the alarm word's input bits as last seen
        uint64_t lockReleases = 0;
        bool lockEpisode = false;
        bool busLost = false;
    };
    void emit(const SouthDevice& device, const char* name, const char* detail = "") const;

    Sink sink;
    std::map<const SouthDevice*, State> states;  // filled before the polling starts
    std::mutex busLock;
    std::map<std::string, std::set<const SouthDevice*>> busLosers;  // per bus, its packs that lost it
};

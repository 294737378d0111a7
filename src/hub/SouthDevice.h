// One battery pack as the hub sees it: the hub's device record for the pack,
// the receiver of the hub's messages for it, and the owner of its battery.
//
// Threads: the main thread constructs, polls and destroys the device; the hub
// client's thread delivers lists to onObjectList; a bus flasher thread reads
// isResponding(). `stateLock` guards everything the hub thread reads or
// changes (port values, device status, sample rates) and is never held
// across a serial exchange, so hub requests are answered while a poll talks
// to a silent pack.
#pragma once

#include "battery/AlarmInputs.h"
#include "gateway/cObject.h"
#include "gateway/cObjectList.h"
#include "gateway/cQlog.h"
#include "hub/Ports.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class cObjectClient;
class ZelmorBattery;

class SouthDevice : public cObjectDevice, private cObjectListener {
public:
    // Takes ownership of `battery`; registers with `client` as its last step.
    SouthDevice(cObjectClient* client, uint32_t version, ZelmorBattery* battery);
    // Reports OFFLINE if online, deletes the battery (closing its bus), waits
    // one second. No hub list reaches the device once destruction has begun.
    ~SouthDevice() override;
    SouthDevice(const SouthDevice&) = delete;
    SouthDevice& operator=(const SouthDevice&) = delete;

    // One loop tick: every `pollDivider`-th tick the pack is polled.
    void poll();
    // The number of coming ticks on which poll() would only count (0 when
    // the next tick polls the pack).
    uint32_t idleTicks() const;
    // Counts `ticks` ticks at once, as that many calls of poll() would;
    // `ticks` is at most idleTicks().
    void skipTicks(uint32_t ticks) { pollTick += ticks; }
    // True when the last poll got an answer from the pack.
    bool isResponding() const { return failCount.load() == 0; }

    ZelmorBattery* getBattery() const { return battery; }
    // The device status as last set (safe from any thread).
    cObject::eObjectStatus status() const;

    cQlog log;
    std::vector<cObjectCapability*> capabilities;
    std::vector<DigitalInput*> digitalInputs;
    DigitalInput* alarmInputs[17];
    std::vector<DigitalOutput*> digitalOutputs;
    std::vector<AnalogueInput*> analogueInputs;
    AnalogueInput* packVoltage;
    AnalogueInput* temperature;
    AnalogueInput* current;
    AnalogueInput* remainingCapacity;
    AnalogueInput* cycles;
    AnalogueInput* soc;
    AnalogueInput* soh;
    CompositeAnalogInput* ttd;
    std::vector<AnalogueOutput*> analogueOutputs;
    cObjectClient* client;
    uint32_t pollDivider;
    std::atomic<int32_t> failCount;
    uint32_t pollTick;

    // Hub messages (also callable directly, e.g. by tests).
    void onObjectList(cObjectList* list) override;

private:
    void addDigitalInputs();
    void addAnalogueInputs();
    void addCapabilities();
    void updateCounts();
    void sendList(cObjectList& list);
    void sendEvent(cObject* object);
    void setStatus(cObject::eObjectStatus status);
    void mapTelemetry();

    void handleSet(cObjectList* list);
    void handleRequest(cObjectList* list);
    void handleError(cObjectList* list);
    void handleEvent(cObjectList* list);
    void handleDelete(cObjectList* list);
    void handleReply(cObjectList* list);

    void setDigitalOutput(cObjectDOutput* request);
    void setAnalogueInputRate(cObjectAInput* request);
    void setAnalogueOutput(cObjectAOutput* request);
    void replyDevice(cObjectDevice* request);
    void replyCapabilities(cObjectCapability* request);
    void replyDigitalInputs(cObjectPort* request);
    void replyDigitalOutputs(cObjectPort* request);
    void replyAnalogueInputs(cObjectPort* request);
    void replyAnalogueOutputs(cObjectPort* request);

    bool matchesDevice(uint32_t serial) const;
    template <class Port>
    void replyPorts(const std::vector<Port*>& ports, cObjectPort* request);

    ZelmorBattery* battery;
    mutable std::mutex stateLock;
};

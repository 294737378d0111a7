/*
 * Builds and runs one battery pack's hub device. The constructor creates 17 alarm digital inputs,
 * eight analogue inputs including the TTD composite, and one address capability, then sets the
 * port counts and registers with the hub client. poll() counts loop ticks. On every pollDivider-th
 * tick it runs the battery's serial exchange without stateLock, then takes the lock to map
 * telemetry into samples and alarm states and to move the status between ONLINE and OFFLINE,
 * sending an event on each change. The destructor unregisters, reports OFFLINE, then frees the
 * battery and every port.
 */
#include "hub/SouthDevice.h"

#include "battery/ZelmorBattery.h"
#include "gateway/cObjectClient.h"

#include <cstdio>
#include <unistd.h>

namespace {

const AlarmInputDef* alarmInputDef(uint32_t portId)
{
    // Linear search by port id; nullptr when no entry has that id.
    for (const AlarmInputDef& d : kAlarmInputs)
        if (d.portId == portId)
            return &d;
    return nullptr;
}

}  // namespace

SouthDevice::SouthDevice(cObjectClient* client, uint32_t version, ZelmorBattery* battery)
    : log("SouthDevice"), alarmInputs{}, packVoltage(nullptr), temperature(nullptr),
      current(nullptr), remainingCapacity(nullptr), cycles(nullptr), soc(nullptr), soh(nullptr),
      ttd(nullptr), client(nullptr), pollDivider(30), failCount(10), pollTick(0),
      battery(battery)
{
    setDeviceSerial(battery->serial);
    setDeviceLabel(battery->label);
    setVersion(version);
    // With failCount starting at 10, isResponding() stays false and no ONLINE event goes out until
    // a poll gets an answer.
    setDeviceStatus(STATUS_OFFLINE);
    setDeviceType(DEVICE_TYPE_GENERIC);
    addDigitalInputs();
    addAnalogueInputs();
    addCapabilities();
    updateCounts();
    // client is stored only once every port exists, and registration comes last, so no hub list
    // can reach a half-built device.
    this->client = client;
    if (client)
        client->addListener(this);
}

SouthDevice::~SouthDevice()
{
    // From here on no hub list reaches this device; a delivery in progress
    // finishes first. Sending stays possible.
    if (client)
        client->removeListener(this);
    {
        std::lock_guard<std::mutex> g(stateLock);
        if (getDeviceStatus() != STATUS_OFFLINE) {
            setDeviceStatus(STATUS_OFFLINE);
            log.debug("Device %s %s", battery ? battery->label : "", "OFFLINE");
            log.info("Battery %s is %s", battery ? battery->label : "", "OFFLINE");
            sendEvent(this);
        }
    }
    delete battery;
    battery = nullptr;
    sleep(1);
    // Ports are freed only after removeListener, so no hub delivery can still be reading them.
    for (AnalogueOutput* p : analogueOutputs)
        delete p;
    // The composite refers to other inputs: it is among them and goes with them.
    for (AnalogueInput* p : analogueInputs)
        delete p;
    for (DigitalOutput* p : digitalOutputs)
        delete p;
    for (DigitalInput* p : digitalInputs)
        delete p;
    for (cObjectCapability* p : capabilities)
        delete p;
}

void SouthDevice::addDigitalInputs()
{
    for (uint32_t id = 1; id <= 17; ++id) {
        // The lookup's result is dereferenced, so kAlarmInputs needs an entry for each port id
        // 1..17. Slot id - 1 is what mapTelemetry indexes as portId - 1.
        auto* in = new DigitalInput(getDeviceSerial(), id, alarmInputDef(id)->label);
        alarmInputs[id - 1] = in;
        digitalInputs.push_back(in);
    }
}

void SouthDevice::addAnalogueInputs()
{
    const uint32_t serial = getDeviceSerial();
    packVoltage = new AnalogueInput(serial, 1, "Pack Voltage", "V", 1, 1.0, 0.0);
    current = new AnalogueInput(serial, 2, "Current", "A", 1, 1.0, 0.0);
    temperature = new AnalogueInput(serial, 3, "Temperature", "C", 1, 1.0, 0.0);
    remainingCapacity = new AnalogueInput(serial, 4, "Remaining Capacity", "AH", 1, 1.0, 0.0);
    cycles = new AnalogueInput(serial, 5, "Cycles", "", 1, 1.0, 0.0);
    soh = new AnalogueInput(serial, 6, "SOH", "%", 1, 1.0, 0.0);
    soc = new AnalogueInput(serial, 7, "SOC", "%", 1, 1.0, 0.0);
    // TTD is remainingCapacity divided by current.
    ttd = new CompositeAnalogInput(serial, 8, "TTD", "h", remainingCapacity, current,
                                   CompositeAnalogInput::QUOTIENT);
    analogueInputs = {packVoltage, current, temperature, remainingCapacity, cycles, soh, soc, ttd};
}

void SouthDevice::addCapabilities()
{
    char text[64];
    std::snprintf(text, sizeof text, "%d", battery->address);
    log.info("Capabilities: Address [%s]", text);
    auto* cap = new cObjectCapability;
    cap->setCapId(1);
    cap->setDeviceSerial(getDeviceSerial());
    cap->setLabel("Address");
    cap->setValue(text);
    capabilities.push_back(cap);
}

void SouthDevice::updateCounts()
{
    // With the ports built above, the counts come to 17 digital inputs, 0 digital outputs, 8
    // analogue inputs and 0 analogue outputs.
    setDiscreteInCount(static_cast<uint32_t>(digitalInputs.size()));
    setDiscreteOutCount(static_cast<uint32_t>(digitalOutputs.size()));
    setAnalogInCount(static_cast<uint32_t>(analogueInputs.size()));
    setAnalogOutCount(static_cast<uint32_t>(analogueOutputs.size()));
}

cObject::eObjectStatus SouthDevice::status() const
{
    std::lock_guard<std::mutex> g(stateLock);
    return getDeviceStatus();
}

// Callers hold stateLock: the client encodes the objects inside send(), so
// the hub gets them as they are now, never half-updated. Empty lists are not sent.
void SouthDevice::sendList(cObjectList& list)
{
    if (client && list.numObjects() > 0)
        client->send(&list);
}

void SouthDevice::sendEvent(cObject* object)
{
    sendEventOf(client, object);
}

// Callers hold stateLock.
void SouthDevice::setStatus(cObject::eObjectStatus status)
{
    cObject::eObjectStatus before = getDeviceStatus();
    setDeviceStatus(status);
    if (before == status)
        return;
    log.debug("Device %s %s", battery->label, status == STATUS_ONLINE ? "ONLINE" : "OFFLINE");
    log.info("Battery %s is %s", battery->label, status == STATUS_ONLINE ? "ONLINE" : "OFFLINE");
    sendEvent(this);
}

void SouthDevice::poll()
{
    ++pollTick;
    // With pollDivider 30, calls 1 to 29 only count and the 30th polls, resetting the count before
    // the exchange.
    if (pollTick < pollDivider)
        return;
    pollTick = 0;
    log.debug("Sample device %s", battery->label);

    // The serial exchange runs without the lock: hub requests are answered meanwhile.
    int answered = battery->service();

    std::lock_guard<std::mutex> g(stateLock);
    if (answered) {
        mapTelemetry();
        setStatus(STATUS_ONLINE);
        failCount = 0;
        return;
    }
    // fetch_add returns the count from before this failure. After an answer, failures that see 0
    // to 5 keep the status, and the seventh failure in a row (seeing 6) sets OFFLINE. From the
    // starting 10, the first failure sets OFFLINE again, which sends nothing.
    int32_t before = failCount.fetch_add(1);
    if (before <= 5)
        return;
    setStatus(STATUS_OFFLINE);
}

uint32_t SouthDevice::idleTicks() const
{
    // poll() polls once the count, after its increment, reaches pollDivider.
    return pollTick + 1 < pollDivider ? pollDivider - 1 - pollTick : 0;
}

// Callers hold stateLock.
void SouthDevice::mapTelemetry()
{
    const ShinwaTelemetry& t = battery->telemetry;
    log.debug("Pack: %0.3f V", static_cast<double>(t.packVoltage));
    log.debug("T   : %0.3f C", static_cast<double>(t.temperatures[0]));

    packVoltage->sample(client, t.packVoltage);
    temperature->sample(client, t.temperatures[0]);
    current->sample(client, t.current);
    remainingCapacity->sample(client, t.capacity);
    cycles->sample(client, t.cycles);
    soc->sample(client, t.soc);
    soh->sample(client, t.soh);
    // The composite is sampled after remainingCapacity and current, so it divides the values they
    // accepted this poll, or their earlier values if the rate gate refused them.
    ttd->sample(client);

    uint32_t word = t.alarmWord();
    log.debug("First %08X", word);
    for (const AlarmInputDef& d : kAlarmInputs) {
        // Each definition's bit in the alarm word sets its port ON or OFF; setState sends only the
        // ports that changed.
        bool set = (word >> d.bit) & 1u;
        alarmInputs[d.portId - 1]->setState(set ? IO_ON : IO_OFF, client);
    }
}

// Feeds the hub lists decoded from a byte stream of frames to a battery's hub
// device, as the hub client delivers them. The client is never started: what
// the device sends stays queued, and the queue is counted. Checks, per list:
//   - a request (MSG_REQ) gets one reply for each object asking for this
//     device (its serial or every device) that the device can answer: the
//     device itself, its capabilities, or its ports of a kind when at least
//     one has the port number asked for (or every port is asked for); other
//     lists and other objects get none;
//   - a setting (MSG_SET) of an analogue input's sample rate for this device
//     changes exactly the inputs it names, the last setting winning.
// Each list goes to a device and client of its own state: a fresh client per
// input, and the sample rates put back after each list.
#include "battery/ZelmorBattery.h"
#include "check.h"
#include "gateway/cObject.h"
#include "gateway/cObjectClient.h"
#include "gateway/cObjectList.h"
#include "gateway/HubWire.h"
#include "hub/SouthDevice.h"
#include "quiet_log.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

const uint32_t kSerial = 0x00C0FFEEu;
SouthDevice* device = nullptr;
std::vector<uint32_t> startRates;

bool forDevice(uint32_t serial)
{
    return serial == kSerial || serial == cObject::ALL;
}

template <class Port>
bool anyPort(const std::vector<Port*>& ports, uint32_t portId)
{
    for (const Port* p : ports)
        if (portId == cObject::ALL || p->getPortId() == portId)
            return true;
    return false;
}

// Replies the device owes for one requested object.
size_t repliesFor(cObject* o)
{
    switch (o->getType()) {
    case cObject::OBJ_DEVICE:
        return forDevice(static_cast<cObjectDevice*>(o)->getDeviceSerial()) ? 1 : 0;
    case cObject::OBJ_CAPABILITY:
        return forDevice(static_cast<cObjectCapability*>(o)->getDeviceSerial()) && !device->capabilities.empty();
    case cObject::OBJ_PORT_DIN:
    case cObject::OBJ_PORT_DOUT:
    case cObject::OBJ_PORT_AIN:
    case cObject::OBJ_PORT_AOUT: {
        auto* port = static_cast<cObjectPort*>(o);
        if (!forDevice(port->getDeviceSerial()))
            return 0;
        const uint32_t id = port->getPortId();
        switch (o->getType()) {
        case cObject::OBJ_PORT_DIN:
            return anyPort(device->digitalInputs, id);
        case cObject::OBJ_PORT_DOUT:
            return anyPort(device->digitalOutputs, id);
        case cObject::OBJ_PORT_AIN:
            return anyPort(device->analogueInputs, id);
        default:
            return anyPort(device->analogueOutputs, id);
        }
    }
    default:
        return 0;
    }
}

void dispatch(cObjectList* list, cObjectClient& client)
{
    size_t expectedReplies = 0;
    std::vector<uint32_t> expectedRates = startRates;
    for (cObject* o = list->first(); o; o = list->next()) {
        if (list->getMsgType() == cObject::MSG_REQ)
            expectedReplies += repliesFor(o);
        if (list->getMsgType() == cObject::MSG_SET && o->getType() == cObject::OBJ_PORT_AIN) {
            auto* set = static_cast<cObjectAInput*>(o);
            if (!forDevice(set->getDeviceSerial()))
                continue;
            for (size_t i = 0; i < device->analogueInputs.size(); ++i)
                if (set->getPortId() == cObject::ALL || device->analogueInputs[i]->getPortId() == set->getPortId())
                    expectedRates[i] = set->getSampleRate();
        }
    }
    const size_t before = client.pending();
    device->onObjectList(list);
    FUZZ_CHECK(client.pending() - before == expectedReplies);
    for (size_t i = 0; i < device->analogueInputs.size(); ++i) {
        FUZZ_CHECK(device->analogueInputs[i]->getSampleRate() == expectedRates[i]);
        device->analogueInputs[i]->setSampleRate(startRates[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelmorfuzz::quietLogging(true);
    // One device for the whole run (taking it down waits a second); its
    // client is replaced for each input.
    device = new SouthDevice(nullptr, 1, new ZelmorBattery("fuzz pack", "/dev/fuzz-bus", kSerial, 1, 0));
    for (AnalogueInput* in : device->analogueInputs)
        startRates.push_back(in->getSampleRate());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cObjectClient client;
    device->client = &client;
    size_t at = 0;
    while (at < size) {
        hubwire::Decoded d = hubwire::decodeFrame(data + at, size - at);
        if (d.status == hubwire::NEED_MORE || d.status == hubwire::RESET)
            break;
        at += d.frameSize;
        if (d.status == hubwire::FRAME)
            dispatch(d.list.get(), client);
    }
    FUZZ_CHECK(client.dropped() == 0);
    device->client = nullptr;
    return 0;
}

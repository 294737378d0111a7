// SouthDevice: the hub's settings and requests, and the replies to them.
// Every device sees every list; each decides whether an object concerns it.

#include "hub/SouthDevice.h"

#include "gateway/cObjectClient.h"

void SouthDevice::onObjectList(cObjectList* list)
{
    // The whole list is handled under stateLock on the hub client's thread. A poll's telemetry
    // mapping therefore never interleaves with a setting, and replies carry a consistent snapshot.
    std::lock_guard<std::mutex> g(stateLock);
    log.debug("Objects to handle: %d with: %d objects", list->getMsgType(), list->numObjects());
    // Message types other than these six are ignored, and ERROR, EVENT, DELETE and REPLY are only
    // logged.
    switch (list->getMsgType()) {
    case MSG_SET:
        handleSet(list);
        break;
    case MSG_REQ:
        handleRequest(list);
        break;
    case MSG_ERROR:
        handleError(list);
        break;
    case MSG_EVENT:
        handleEvent(list);
        break;
    case MSG_DELETE:
        handleDelete(list);
        break;
    case MSG_REPLY:
        handleReply(list);
        break;
    default:
        break;
    }
}

void SouthDevice::handleSet(cObjectList* list)
{
    for (cObject* o = list->first(); o; o = list->next()) {
        uint32_t type = o->getType();
        log.debug("Object type: %d", type);
        // Only digital outputs, analogue inputs and analogue outputs are acted on; every other
        // object type is logged and skipped.
        switch (type) {
        case OBJ_PORT:
            log.debug("OBJ_PORT");
            break;
        case OBJ_PORT_DIN:
            log.debug("MSG_SET:OBJ_PORT_DIN");
            break;
        case OBJ_PORT_DOUT:
            log.debug("MSG_SET:OBJ_PORT_DOUT");
            setDigitalOutput(static_cast<cObjectDOutput*>(o));
            break;
        case OBJ_PORT_AIN:
            log.debug("MSG_SET:OBJ_PORT_AIN");
            setAnalogueInputRate(static_cast<cObjectAInput*>(o));
            break;
        case OBJ_MSG_INFO:
            log.debug("OBJ_MSG_INFO");
            break;
        case OBJ_PORT_AOUT:
            log.debug("MSG_SET:OBJ_PORT_AOUT");
            setAnalogueOutput(static_cast<cObjectAOutput*>(o));
            break;
        case OBJ_CAPABILITY:
            log.debug("OBJ_CAPABILITY");
            break;
        case OBJ_ADHOC_EVENT:
            log.debug("OBJ_ADHOC_EVENT");
            break;
        case OBJ_NUM_OBJECT_TYPES:
            log.debug("OBJ_NUM_OBJECT_TYPES");
            break;
        default:
            log.debug("Not handling this...");
            break;
        }
    }
}

void SouthDevice::handleRequest(cObjectList* list)
{
    // Names are indexed by the object type's numeric value, so their order has to follow the OBJ_
    // enumeration; a null entry marks a value with no name.
    static const char* const kNames[] = {
        "MSG_REQ:OBJ_DEVICE",        "MSG_REQ:OBJ_PORT",         "MSG_REQ:OBJ_PORT_DIN",
        "MSG_REQ:OBJ_PORT_DOUT",     "MSG_REQ:OBJ_PORT_AIN",     nullptr,
        "MSG_REQ:OBJ_MSG_INFO",      "MSG_REQ:OBJ_SITE_CFG",     "MSG_REQ:OBJ_TREND_EVENT",
        "MSG_REQ:OBJ_ANALOG_SAMPLE", "MSG_REQ:OBJ_ACCESS",       "MSG_REQ:OBJ_PORT_AOUT",
        "MSG_REQ:OBJ_CAPABILITY",    "MSG_REQ:OBJ_ADHOC_EVENT", "MSG_REQ:OBJ_NUM_OBJECT_TYPES",
    };
    for (cObject* o = list->first(); o; o = list->next()) {
        uint32_t type = o->getType();
        // A type past the end of the table, or at a null slot, is logged as not handled. Named
        // types without a case below are logged but get no reply.
        if (type >= sizeof kNames / sizeof kNames[0] || !kNames[type]) {
            log.debug("MSG_REQ: %d (Not handled)", type);
            continue;
        }
        log.debug("%s", kNames[type]);
        switch (type) {
        case OBJ_DEVICE:
            replyDevice(static_cast<cObjectDevice*>(o));
            break;
        case OBJ_PORT_DIN:
            replyDigitalInputs(static_cast<cObjectPort*>(o));
            break;
        case OBJ_PORT_DOUT:
            replyDigitalOutputs(static_cast<cObjectPort*>(o));
            break;
        case OBJ_PORT_AIN:
            replyAnalogueInputs(static_cast<cObjectPort*>(o));
            break;
        case OBJ_PORT_AOUT:
            replyAnalogueOutputs(static_cast<cObjectPort*>(o));
            break;
        case OBJ_CAPABILITY:
            replyCapabilities(static_cast<cObjectCapability*>(o));
            break;
        default:
            break;
        }
    }
}

void SouthDevice::handleError(cObjectList*)
{
    // The list's objects are not read.
    log.debug("Handling error message.");
}

void SouthDevice::handleEvent(cObjectList*)
{
    log.debug("Handling event message.");
}

void SouthDevice::handleDelete(cObjectList*)
{
    log.debug("Handling delete message.");
}

void SouthDevice::handleReply(cObjectList*)
{
    log.debug("Handling reply message.");
}

bool SouthDevice::matchesDevice(uint32_t serial) const
{
    // ALL as the serial makes a request apply to every device, and each device receives every
    // list.
    return serial == getDeviceSerial() || serial == cObject::ALL;
}

static bool matchesPort(uint32_t requested, uint32_t portId)
{
    // The same wildcard rule for port ids: ALL selects every port of the kind.
    return requested == portId || requested == cObject::ALL;
}

void SouthDevice::setDigitalOutput(cObjectDOutput* request)
{
    if (!matchesDevice(request->getDeviceSerial()))
        return;
    // Each output whose id matches, or every output for ALL, has the requested state logged.
    for (DigitalOutput* out : digitalOutputs)
        if (matchesPort(request->getPortId(), out->getPortId()))
            log.debug("Setting port %d state to %d\n", out->getPortId(), request->getOutputState());
}

void SouthDevice::setAnalogueOutput(cObjectAOutput* request)
{
    if (!matchesDevice(request->getDeviceSerial()))
        return;
    for (AnalogueOutput* out : analogueOutputs)
        if (matchesPort(request->getPortId(), out->getPortId()))
            log.debug("Setting port %d state to %f\n", out->getPortId(),
                      static_cast<double>(request->getSampledValue()));
}

void SouthDevice::setAnalogueInputRate(cObjectAInput* request)
{
    // The log line comes before the device check, so every device logs rates meant for others.
    log.debug("Set sample rate AnalogueInput[%d] %d", request->getPortId(), request->getSampleRate());
    // A setting applies to the device it names (or every device), like every
    // other operation: a rate meant for one pack leaves the others alone.
    if (!matchesDevice(request->getDeviceSerial()))
        return;
    // A rate for port ALL reaches all eight inputs, the composite included. Each input applies it
    // on its next sample() call, where a raise refuses one value.
    for (AnalogueInput* in : analogueInputs)
        if (matchesPort(request->getPortId(), in->getPortId()))
            in->setSampleRate(request->getSampleRate());
}

void SouthDevice::replyDevice(cObjectDevice* request)
{
    if (!matchesDevice(request->getDeviceSerial()))
        return;
    log.debug("Request all device information.");
    // The reply holds the device object itself; send() encodes it at once, while the lock is still
    // held.
    cObjectList reply;
    reply.setMsgType(MSG_REQ);
    reply.add(static_cast<cObjectDevice*>(this));
    sendList(reply);
}

void SouthDevice::replyCapabilities(cObjectCapability* request)
{
    if (!matchesDevice(request->getDeviceSerial()))
        return;
    cObjectList reply;
    reply.setMsgType(MSG_REQ);
    // Every capability is sent, whatever capability id was requested.
    for (cObjectCapability* cap : capabilities)
        reply.add(cap);
    sendList(reply);
}

template <class Port>
void SouthDevice::replyPorts(const std::vector<Port*>& ports, cObjectPort* request)
{
    if (!matchesDevice(request->getDeviceSerial()))
        return;
    cObjectList reply;
    reply.setMsgType(MSG_REQ);
    // Ports are added in vector order. When none matches, sendList skips the empty list, so the
    // requester gets no answer at all.
    for (Port* p : ports)
        if (matchesPort(request->getPortId(), p->getPortId()))
            reply.add(p);
    sendList(reply);
}

void SouthDevice::replyDigitalInputs(cObjectPort* request)
{
    // The four reply methods differ only in which port vector replyPorts matches against the
    // request.
    replyPorts(digitalInputs, request);
}

void SouthDevice::replyDigitalOutputs(cObjectPort* request)
{
    replyPorts(digitalOutputs, request);
}

void SouthDevice::replyAnalogueInputs(cObjectPort* request)
{
    replyPorts(analogueInputs, request);
}

void SouthDevice::replyAnalogueOutputs(cObjectPort* request)
{
    replyPorts(analogueOutputs, request);
}

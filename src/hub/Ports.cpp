/*
 * Implements when each hub port sends its value, on top of the hub library's port objects. Every
 * constructor stores the serial, port id and label through setPortFields. Events go out through
 * sendEventOf, which wraps one object in a stack-held MSG_EVENT list. A digital input sends only
 * when its state changes. An analogue input takes values through sample(), which gates them on
 * rateWindow and rateCount, numbers each accepted value and sends it as a cObjectAnalogSample. A
 * composite input works out its value from two other inputs and passes it through the same
 * sample() path.
 */
#include "hub/Ports.h"

#include "gateway/cObjectClient.h"
#include "gateway/cObjectList.h"

#include <cmath>
#include <limits>

namespace {

// The fields every port gets from its constructor.
void setPortFields(cObjectPort& port, uint32_t deviceSerial, uint32_t portId, const char* label)
{
    port.setDeviceSerial(deviceSerial);
    port.setPortId(portId);
    port.setPortLabel(label);
}

}  // namespace

void sendEventOf(cObjectClient* client, cObject* object)
{
    // With no client the event is dropped; the caller has already updated the port's own state.
    if (!client)
        return;
    cObjectList list;
    list.setMsgType(cObject::MSG_EVENT);
    list.add(object);
    client->send(&list);
}

// --- DigitalInput ---------------------------------------------------------

DigitalInput::DigitalInput(uint32_t deviceSerial, uint32_t portId, const char* label)
    : log("DigitalInput")
{
    setPortFields(*this, deviceSerial, portId, label);
}

DigitalInput::~DigitalInput() = default;

void DigitalInput::setState(cObject::eObjectIOState state, cObjectClient* client)
{
    // The old state is read before the new one is set, so the same alarm bit repeated on every
    // poll sends nothing.
    cObject::eObjectIOState before = getInputState();
    setInputState(state);
    if (before != state)
        sendState(client);
}

void DigitalInput::sendState(cObjectClient* client)
{
    sendEventOf(client, this);
}

// --- DigitalOutput --------------------------------------------------------

DigitalOutput::DigitalOutput(uint32_t deviceSerial, uint32_t portId, const char* label)
    : log("DigitalOutput")
{
    setPortFields(*this, deviceSerial, portId, label);
}

DigitalOutput::~DigitalOutput() = default;

// --- AnalogueInput --------------------------------------------------------

AnalogueInput::AnalogueInput(uint32_t deviceSerial, uint32_t portId, const char* label,
                             const char* unit, uint32_t sampleRate, double gain, double offset)
    : rateWindow(60u * sampleRate), rateCount(9999990u), seqNum(0), historyIndex(0),
      log("AnalogueInput")
{
    setPortFields(*this, deviceSerial, portId, label);
    setDisplayUnit(unit);
    setGain(static_cast<float>(gain));
    setOffset(static_cast<float>(offset));
    setSampleRate(sampleRate);
}

AnalogueInput::~AnalogueInput() = default;

void AnalogueInput::sample(cObjectClient* client, float value)
{
    // Recomputed on every call, so a rate the hub sets between calls applies to the very next
    // value.
    rateWindow = 60u * getSampleRate();
    // A value is refused only when the window has grown past the counter. Example: at rate 1 an
    // accepted value leaves window 60 and counter 60. If the rate is raised to 2, the window
    // becomes 120 > 60, so this value is refused and the counter becomes 180. The next call sees
    // 120 <= 180 and accepts. An unchanged or lowered rate is always accepted. The counter starts
    // at 9999990, so the first value passes for any rate up to 166666.
    if (rateWindow > rateCount) {
        // The rate was raised since the last value: this one is too early.
        log.debug("Sample too SOON rateCount:%d  < sample:%d. rate %d", rateCount, getSampleRate(),
                  rateWindow);
        rateCount += rateWindow;
        return;
    }
    setSampledValue(value);
    log.debug("Sample[%d]: %0.3f", seqNum, static_cast<double>(value));
    log.debug("Index %d", historyIndex);
    // The sample goes out with seqNum before it advances, so the first accepted value carries
    // number 0.
    sendSample(client, seqNum);
    historyIndex = static_cast<uint8_t>((historyIndex + 1) % 32);
    seqNum = static_cast<uint8_t>(seqNum + 1);  // wraps 255 -> 0
    // The next call compares its recomputed window against the window this value was accepted
    // under.
    rateCount = rateWindow;
}

void AnalogueInput::sendSample(cObjectClient* client, uint8_t seq)
{
    if (!client)
        return;
    // send() encodes the list before it returns: the sample can live on the
    // stack instead of being made and deleted for every value.
    cObjectAnalogSample sample;
    fillSample(sample, seq);
    cObjectList list;
    list.setMsgType(cObject::MSG_EVENT);
    list.add(&sample);
    client->send(&list);
}

void AnalogueInput::fillSample(cObjectAnalogSample& s, uint8_t seq) const
{
    s.setSample(getSampledValue());
    s.setPortNum(getPortId());
    s.setDeviceSerial(getDeviceSerial());
    s.setSeqNum(seq);
}

// --- AnalogueOutput -------------------------------------------------------

AnalogueOutput::AnalogueOutput(uint32_t deviceSerial, uint32_t portId, const char* label,
                               const char* unit, double gain, double offset)
    : log("AnalogueOutput")
{
    setPortFields(*this, deviceSerial, portId, label);
    setDisplayUnit(unit);
    setGain(static_cast<float>(gain));
    setOffset(static_cast<float>(offset));
}

AnalogueOutput::~AnalogueOutput() = default;

// --- CompositeAnalogInput -------------------------------------------------

CompositeAnalogInput::CompositeAnalogInput(uint32_t deviceSerial, uint32_t portId,
                                           const char* label, const char* unit,
                                           AnalogueInput* first, AnalogueInput* second,
                                           int32_t operation)
    : AnalogueInput(deviceSerial, portId, label, unit, 1, -1.0, 0.0), first(first),
      second(second), operation(operation)
{
}

CompositeAnalogInput::~CompositeAnalogInput() = default;

float CompositeAnalogInput::compute() const
{
    // Each operand uses its last accepted value, scaled by its own gain and offset. Example: 50 at
    // gain 1 and offset 0, divided by 10 at gain 1 and offset 0, gives 5.
    float a = first->getSampledValue() * first->getGain() + first->getOffset();
    float b = second->getSampledValue() * second->getGain() + second->getOffset();
    switch (operation) {
    case QUOTIENT:
        return b == 0.0f ? std::numeric_limits<float>::quiet_NaN() : a / b;
    case PRODUCT:
        return a * b;
    default:
        return 0.0f;
    }
}

void CompositeAnalogInput::sample(cObjectClient* client)
{
    // The computed value passes the same rate gate and numbering as a direct input, under the
    // sample rate of 1 the constructor gives the composite.
    AnalogueInput::sample(client, compute());
}

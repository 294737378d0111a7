// The daemon's hub ports: thin subclasses of the hub library's port objects
// that decide when a value goes to the hub.
//
// A digital input is sent when its state changes; an analogue input sends one
// numbered sample per accepted value, under a sampling rule tied to its sample
// rate; a composite analogue input computes its value from two others.
// Ports do no locking: their SouthDevice guards them.
#pragma once

#include "gateway/cObject.h"
#include "gateway/cQlog.h"

#include <cstdint>

class cObjectClient;

// Sends one object as a MSG_EVENT list; the object stays the caller's.
void sendEventOf(cObjectClient* client, cObject* object);

class DigitalInput : public cObjectDInput {
public:
    DigitalInput(uint32_t deviceSerial, uint32_t portId, const char* label);
    ~DigitalInput() override;

    // Sets the state; sends the input as an event only when the state changed.
    void setState(cObject::eObjectIOState state, cObjectClient* client);
    // Sends the input as a MSG_EVENT list.
    void sendState(cObjectClient* client);

private:
    cQlog log;
};

class DigitalOutput : public cObjectDOutput {
public:
    DigitalOutput(uint32_t deviceSerial, uint32_t portId, const char* label);
    ~DigitalOutput() override;

private:
    cQlog log;
};

class AnalogueInput : public cObjectAInput {
public:
    AnalogueInput(uint32_t deviceSerial, uint32_t portId, const char* label, const char* unit,
                  uint32_t sampleRate, double gain, double offset);
    ~AnalogueInput() override;

    // Offers a new value under the sampling rule: the value is accepted and
    // sent as a numbered sample unless the sample rate was just raised.
    void sample(cObjectClient* client, float value);
    // Sends the present sampled value as one cObjectAnalogSample event.
    void sendSample(cObjectClient* client, uint8_t seq);
    // Fills `sample` with the present value, this port and `seq`.
    void fillSample(cObjectAnalogSample& sample, uint8_t seq) const;

    uint32_t rateWindow;   // 60 x the sample rate, recomputed for every value
    uint32_t rateCount;    // the sampling rule's counter
    uint8_t seqNum;        // sequence number of the next accepted sample
    uint8_t historyIndex;  // slot counter of accepted samples, 0..31

private:
    cQlog log;
};

class AnalogueOutput : public cObjectAOutput {
public:
    AnalogueOutput(uint32_t deviceSerial, uint32_t portId, const char* label, const char* unit,
                   double gain, double offset);
    ~AnalogueOutput() override;

private:
    cQlog log;
};

// An analogue input whose value is computed from two others (same device):
// operation 0 is first / second (NaN when second is 0), 1 is first x second,
// anything else gives 0. Operands count with their own gain and offset.
class CompositeAnalogInput : public AnalogueInput {
public:
    enum { QUOTIENT = 0, PRODUCT = 1 };

    CompositeAnalogInput(uint32_t deviceSerial, uint32_t portId, const char* label,
                         const char* unit, AnalogueInput* first, AnalogueInput* second,
                         int32_t operation);
    ~CompositeAnalogInput() override;

    using AnalogueInput::sample;
    // Computes the value from the operands' last accepted values and offers it.
    void sample(cObjectClient* client);
    // The value the operands give now.
    float compute() const;

    AnalogueInput* first;
    AnalogueInput* second;
    int32_t operation;
};

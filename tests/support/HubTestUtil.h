// Helpers shared by the hub library and hub simulator tests: sample objects
// of every class, and thread-safe collectors of lists seen by a listener or
// by the hub.
#pragma once

#include "gateway/cObject.h"
#include "gateway/cObjectList.h"
#include "gateway/HubJson.h"
#include "gateway/HubWire.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace hubtest {

inline cObjectDevice* makeDevice()
{
    auto* o = new cObjectDevice;
    o->setDeviceSerial(0x12345678);
    o->setDeviceLabel("Pack A");
    o->setVersion(65793);
    o->setDeviceStatus(cObject::STATUS_ONLINE);
    o->setDeviceType(cObject::DEVICE_TYPE_GENERIC);
    o->setDiscreteInCount(17);
    o->setDiscreteOutCount(1);
    o->setAnalogInCount(8);
    o->setAnalogOutCount(2);
    return o;
}

inline cObjectPort* makePort()
{
    auto* o = new cObjectPort;
    o->setPortId(4);
    o->setPortLabel("Generic");
    o->setDeviceSerial(77);
    return o;
}

inline cObjectDInput* makeDInput()
{
    auto* o = new cObjectDInput;
    o->setPortId(9);
    o->setPortLabel("Charging");
    o->setDeviceSerial(77);
    o->setInputState(cObject::IO_ON);
    return o;
}

inline cObjectDOutput* makeDOutput()
{
    auto* o = new cObjectDOutput;
    o->setPortId(2);
    o->setPortLabel("Relay");
    o->setDeviceSerial(77);
    o->setOutputState(cObject::IO_OFF);
    return o;
}

inline cObjectAInput* makeAInput()
{
    auto* o = new cObjectAInput;
    o->setPortId(1);
    o->setPortLabel("Pack Voltage");
    o->setDeviceSerial(77);
    o->setSampleRate(3);
    o->setGain(-1.5f);
    o->setOffset(0.25f);
    o->setDisplayUnit("V");
    o->setSampledValue(52.1f);
    return o;
}

inline cObjectAOutput* makeAOutput()
{
    auto* o = new cObjectAOutput;
    o->setPortId(3);
    o->setPortLabel("Set point");
    o->setDeviceSerial(77);
    o->setGain(2.0f);
    o->setOffset(-0.5f);
    o->setDisplayUnit("%");
    o->setSampledValue(12.5f);
    return o;
}

inline cObjectCapability* makeCapability()
{
    auto* o = new cObjectCapability;
    o->setCapId(1);
    o->setDeviceSerial(77);
    o->setLabel("Address");
    o->setValue("-3");
    return o;
}

inline cObjectAnalogSample* makeSample(uint32_t serial = 77, uint32_t seq = 200, float value = -3.2f)
{
    auto* o = new cObjectAnalogSample;
    o->setDeviceSerial(serial);
    o->setPortNum(2);
    o->setSeqNum(seq);
    o->setSample(value);
    return o;
}

struct Maker {
    const char* name;
    std::function<cObject*()> make;
};

// One object of every class, with distinctive values in every field.
inline std::vector<Maker> everyClass()
{
    return {{"device", makeDevice},         {"port", makePort},       {"din", makeDInput},
            {"dout", makeDOutput},          {"ain", makeAInput},      {"aout", makeAOutput},
            {"capability", makeCapability}, {"sample", [] { return makeSample(); }},
            {"plain sitecfg", [] { return new cObject(cObject::OBJ_SITE_CFG); }}};
}

// What a listener or the hub saw of one list (the list itself is freed
// after delivery).
struct Seen {
    int msgType = 0;
    uint64_t sentAt = 0;
    std::string json;
    std::vector<uint32_t> seqNums;  // of the analogue samples, in order
    std::vector<uint32_t> serials;  // device serial of each sample
};

inline Seen describe(cObjectList& list)
{
    Seen s;
    s.msgType = list.getMsgType();
    s.sentAt = list.getSentAt();
    s.json = hubjson::listToText(list);
    for (int i = 0; i < list.numObjects(); ++i) {
        if (list.at(i)->getType() == cObject::OBJ_ANALOG_SAMPLE) {
            auto* sample = static_cast<cObjectAnalogSample*>(list.at(i));
            s.seqNums.push_back(sample->getSeqNum());
            s.serials.push_back(sample->getDeviceSerial());
        }
    }
    return s;
}

class Collector {
public:
    void add(cObjectList& list)
    {
        Seen s = describe(list);
        {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(std::move(s));
        }
        changed.notify_all();
    }
    bool waitCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lk(lock);
        return changed.wait_for(lk, timeout, [&] { return seen.size() >= n; });
    }
    std::vector<Seen> all() const
    {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> g(lock);
        return seen.size();
    }

private:
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<Seen> seen;
};

// A frame built by hand: header, then objects given as (type, field bytes);
// `countDelta` makes the object count lie.
inline std::vector<unsigned char> rawFrame(
    const std::vector<std::pair<uint32_t, std::vector<unsigned char>>>& objects,
    uint8_t version = hubwire::kVersion, int countDelta = 0)
{
    std::vector<unsigned char> body;
    hubwire::Writer w(body);
    w.u8(version);
    w.u8(1);
    w.u16(0);
    w.u64(42);
    w.u32(static_cast<uint32_t>(static_cast<int>(objects.size()) + countDelta));
    for (const auto& o : objects) {
        w.u32(o.first);
        w.u32(static_cast<uint32_t>(o.second.size()));
        body.insert(body.end(), o.second.begin(), o.second.end());
    }
    std::vector<unsigned char> frame;
    hubwire::Writer(frame).u32(static_cast<uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// The wire fields of an object made by `make`.
inline std::vector<unsigned char> fieldsOf(const cObject& o)
{
    std::vector<unsigned char> out;
    o.serialize(out);
    return out;
}

// A listener that collects every list it is given.
struct Listener : cObjectListener {
    Collector seen;
    void onObjectList(cObjectList* list) override { seen.add(*list); }
};

}  // namespace hubtest

#include "gateway/cObject.h"

#include "gateway/hubJson.h"
#include "gateway/hubWire.h"

#include <jansson.h>

#include <cstdio>

namespace {

const char* const kTypeTags[] = {
    "device",  "port",       "din",          "dout",   "ain",    "type5",
    "msginfo", "sitecfg",    "trendevent",   "sample", "access", "aout",
    "capability", "adhocevent", "numobjecttypes"};

std::string hex8(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

int cmp(uint32_t a, uint32_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Reads a JSON field into an enumeration carried as a 32-bit value.
template <typename E>
int getEnum(json_t* obj, const char* key, E& v)
{
    uint32_t raw = static_cast<uint32_t>(v);
    int r = hubjson::getU32(obj, key, raw);
    if (r > 0)
        v = static_cast<E>(raw);
    return r;
}

}  // namespace

// ---------------------------------------------------------------- cObject

cObject::cObject(uint32_t type) : type(type) {}

cObject::~cObject() = default;

std::string cObject::getTags() const
{
    if (type <= OBJ_NUM_OBJECT_TYPES)
        return kTypeTags[type];
    return "type" + std::to_string(type);
}

json_t* cObject::getJSONObj() const
{
    json_t* obj = json_object();
    json_object_set_new(obj, "type", json_integer(type));
    return obj;
}

int cObject::parse(const unsigned char*, size_t)
{
    return 0;  // a plain object has no fields; anything present is ignored
}

int cObject::parse(json_t* obj)
{
    if (!json_is_object(obj))
        return -1;
    uint32_t t = type;
    if (hubjson::getU32(obj, "type", t) < 0)
        return -1;
    return t == type ? 0 : hubjson::refuse("type");
}

int cObject::compIndex(const cObject& other) const
{
    return cmp(type, other.type);
}

bool cObject::operator<(const cObject& other) const
{
    return compIndex(other) < 0;
}

std::string cObject::printKey() const
{
    return getTags();
}

cObject* cObject::clone() const
{
    return new cObject(*this);
}

void cObject::serialize(std::vector<unsigned char>&) const {}

cObject* cObject::create(uint32_t type)
{
    switch (type) {
    case OBJ_DEVICE:
        return new cObjectDevice;
    case OBJ_PORT:
        return new cObjectPort;
    case OBJ_PORT_DIN:
        return new cObjectDInput;
    case OBJ_PORT_DOUT:
        return new cObjectDOutput;
    case OBJ_PORT_AIN:
        return new cObjectAInput;
    case OBJ_PORT_AOUT:
        return new cObjectAOutput;
    case OBJ_CAPABILITY:
        return new cObjectCapability;
    case OBJ_ANALOG_SAMPLE:
        return new cObjectAnalogSample;
    default:
        return new cObject(type);
    }
}

// ---------------------------------------------------------- cObjectDevice

cObjectDevice::cObjectDevice() : cObject(OBJ_DEVICE) {}

cObjectDevice::~cObjectDevice() = default;

json_t* cObjectDevice::getJSONObj() const
{
    json_t* obj = cObject::getJSONObj();
    json_object_set_new(obj, "deviceSerial", json_integer(deviceSerial));
    json_object_set_new(obj, "label", hubjson::fromText(label));
    json_object_set_new(obj, "version", json_integer(version));
    json_object_set_new(obj, "status", json_integer(status));
    json_object_set_new(obj, "deviceType", json_integer(deviceType));
    json_object_set_new(obj, "discreteInCount", json_integer(discreteInCount));
    json_object_set_new(obj, "discreteOutCount", json_integer(discreteOutCount));
    json_object_set_new(obj, "analogInCount", json_integer(analogInCount));
    json_object_set_new(obj, "analogOutCount", json_integer(analogOutCount));
    return obj;
}

int cObjectDevice::parse(const unsigned char* data, size_t size)
{
    hubwire::Reader r(data, size);
    deviceSerial = r.u32();
    label = r.text();
    version = r.u32();
    status = static_cast<eObjectStatus>(r.u32());
    deviceType = static_cast<eDeviceType>(r.u32());
    discreteInCount = r.u32();
    discreteOutCount = r.u32();
    analogInCount = r.u32();
    analogOutCount = r.u32();
    return r.ok() ? 0 : -1;
}

int cObjectDevice::parse(json_t* obj)
{
    if (cObject::parse(obj) != 0)
        return -1;
    if (hubjson::getU32(obj, "deviceSerial", deviceSerial) < 0 ||
        hubjson::getText(obj, "label", label) < 0 || hubjson::getU32(obj, "version", version) < 0 ||
        getEnum(obj, "status", status) < 0 || getEnum(obj, "deviceType", deviceType) < 0 ||
        hubjson::getU32(obj, "discreteInCount", discreteInCount) < 0 ||
        hubjson::getU32(obj, "discreteOutCount", discreteOutCount) < 0 ||
        hubjson::getU32(obj, "analogInCount", analogInCount) < 0 ||
        hubjson::getU32(obj, "analogOutCount", analogOutCount) < 0)
        return -1;
    return 0;
}

int cObjectDevice::compIndex(const cObject& other) const
{
    const cObjectDevice* o = dynamic_cast<const cObjectDevice*>(&other);
    if (!o || o->getType() != getType())
        return cObject::compIndex(other);
    return cmp(deviceSerial, o->deviceSerial);
}

std::string cObjectDevice::printKey() const
{
    return getTags() + " " + hex8(deviceSerial);
}

cObject* cObjectDevice::clone() const
{
    return new cObjectDevice(*this);
}

void cObjectDevice::serialize(std::vector<unsigned char>& out) const
{
    hubwire::Writer w(out);
    w.u32(deviceSerial);
    w.text(label);
    w.u32(version);
    w.u32(status);
    w.u32(deviceType);
    w.u32(discreteInCount);
    w.u32(discreteOutCount);
    w.u32(analogInCount);
    w.u32(analogOutCount);
}

// ------------------------------------------------------------ cObjectPort

cObjectPort::cObjectPort() : cObject(OBJ_PORT) {}

cObjectPort::cObjectPort(uint32_t type) : cObject(type) {}

cObjectPort::~cObjectPort() = default;

void cObjectPort::setPortJSON(json_t* obj) const
{
    json_object_set_new(obj, "portId", json_integer(portId));
    json_object_set_new(obj, "portLabel", hubjson::fromText(portLabel));
    json_object_set_new(obj, "deviceSerial", json_integer(deviceSerial));
}

int cObjectPort::parsePortJSON(json_t* obj)
{
    if (cObject::parse(obj) != 0)
        return -1;
    if (hubjson::getU32(obj, "portId", portId) < 0 ||
        hubjson::getText(obj, "portLabel", portLabel) < 0 ||
        hubjson::getU32(obj, "deviceSerial", deviceSerial) < 0)
        return -1;
    return 0;
}

int cObjectPort::parsePortFields(const unsigned char* data, size_t size)
{
    hubwire::Reader r(data, size);
    portId = r.u32();
    portLabel = r.text();
    deviceSerial = r.u32();
    return r.ok() ? static_cast<int>(size - r.remaining()) : -1;
}

json_t* cObjectPort::getJSONObj() const
{
    json_t* obj = cObject::getJSONObj();
    setPortJSON(obj);
    return obj;
}

int cObjectPort::parse(const unsigned char* data, size_t size)
{
    return parsePortFields(data, size) < 0 ? -1 : 0;
}

int cObjectPort::parse(json_t* obj)
{
    return parsePortJSON(obj);
}

int cObjectPort::compIndex(const cObject& other) const
{
    const cObjectPort* o = dynamic_cast<const cObjectPort*>(&other);
    if (!o || o->getType() != getType())
        return cObject::compIndex(other);
    int c = cmp(deviceSerial, o->deviceSerial);
    return c != 0 ? c : cmp(portId, o->portId);
}

std::string cObjectPort::printKey() const
{
    return getTags() + " " + hex8(deviceSerial) + "/" + std::to_string(portId);
}

cObject* cObjectPort::clone() const
{
    return new cObjectPort(*this);
}

void cObjectPort::serialize(std::vector<unsigned char>& out) const
{
    hubwire::Writer w(out);
    w.u32(portId);
    w.text(portLabel);
    w.u32(deviceSerial);
}

// The port subclasses read the port fields first, then their own.
#define PORT_FIELDS_OR_FAIL(data, size)              \
    int used = parsePortFields(data, size);          \
    if (used < 0)                                    \
        return -1;                                   \
    hubwire::Reader r(data + used, size - static_cast<size_t>(used))

// ---------------------------------------------------------- cObjectDInput

cObjectDInput::cObjectDInput() : cObjectPort(OBJ_PORT_DIN) {}

cObjectDInput::~cObjectDInput() = default;

json_t* cObjectDInput::getJSONObj() const
{
    json_t* obj = cObjectPort::getJSONObj();
    json_object_set_new(obj, "inputState", json_integer(inputState));
    return obj;
}

int cObjectDInput::parse(const unsigned char* data, size_t size)
{
    PORT_FIELDS_OR_FAIL(data, size);
    inputState = static_cast<eObjectIOState>(r.u32());
    return r.ok() ? 0 : -1;
}

int cObjectDInput::parse(json_t* obj)
{
    if (parsePortJSON(obj) != 0 || getEnum(obj, "inputState", inputState) < 0)
        return -1;
    return 0;
}

cObject* cObjectDInput::clone() const
{
    return new cObjectDInput(*this);
}

void cObjectDInput::serialize(std::vector<unsigned char>& out) const
{
    cObjectPort::serialize(out);
    hubwire::Writer(out).u32(inputState);
}

// --------------------------------------------------------- cObjectDOutput

cObjectDOutput::cObjectDOutput() : cObjectPort(OBJ_PORT_DOUT) {}

cObjectDOutput::~cObjectDOutput() = default;

json_t* cObjectDOutput::getJSONObj() const
{
    json_t* obj = cObjectPort::getJSONObj();
    json_object_set_new(obj, "outputState", json_integer(outputState));
    return obj;
}

int cObjectDOutput::parse(const unsigned char* data, size_t size)
{
    PORT_FIELDS_OR_FAIL(data, size);
    outputState = static_cast<eObjectIOState>(r.u32());
    return r.ok() ? 0 : -1;
}

int cObjectDOutput::parse(json_t* obj)
{
    if (parsePortJSON(obj) != 0 || getEnum(obj, "outputState", outputState) < 0)
        return -1;
    return 0;
}

cObject* cObjectDOutput::clone() const
{
    return new cObjectDOutput(*this);
}

void cObjectDOutput::serialize(std::vector<unsigned char>& out) const
{
    cObjectPort::serialize(out);
    hubwire::Writer(out).u32(outputState);
}

// ---------------------------------------------------------- cObjectAInput

cObjectAInput::cObjectAInput() : cObjectPort(OBJ_PORT_AIN) {}

cObjectAInput::~cObjectAInput() = default;

json_t* cObjectAInput::getJSONObj() const
{
    json_t* obj = cObjectPort::getJSONObj();
    json_object_set_new(obj, "sampleRate", json_integer(sampleRate));
    json_object_set_new(obj, "gain", hubjson::fromFloat(gain));
    json_object_set_new(obj, "offset", hubjson::fromFloat(offset));
    json_object_set_new(obj, "unit", hubjson::fromText(unit));
    json_object_set_new(obj, "sampledValue", hubjson::fromFloat(sampledValue));
    return obj;
}

int cObjectAInput::parse(const unsigned char* data, size_t size)
{
    PORT_FIELDS_OR_FAIL(data, size);
    sampleRate = r.u32();
    gain = r.f32();
    offset = r.f32();
    unit = r.text();
    sampledValue = r.f32();
    return r.ok() ? 0 : -1;
}

int cObjectAInput::parse(json_t* obj)
{
    if (parsePortJSON(obj) != 0 || hubjson::getU32(obj, "sampleRate", sampleRate) < 0 ||
        hubjson::getFloat(obj, "gain", gain) < 0 || hubjson::getFloat(obj, "offset", offset) < 0 ||
        hubjson::getText(obj, "unit", unit) < 0 ||
        hubjson::getFloat(obj, "sampledValue", sampledValue) < 0)
        return -1;
    return 0;
}

cObject* cObjectAInput::clone() const
{
    return new cObjectAInput(*this);
}

void cObjectAInput::serialize(std::vector<unsigned char>& out) const
{
    cObjectPort::serialize(out);
    hubwire::Writer w(out);
    w.u32(sampleRate);
    w.f32(gain);
    w.f32(offset);
    w.text(unit);
    w.f32(sampledValue);
}

// --------------------------------------------------------- cObjectAOutput

cObjectAOutput::cObjectAOutput() : cObjectPort(OBJ_PORT_AOUT) {}

cObjectAOutput::~cObjectAOutput() = default;

json_t* cObjectAOutput::getJSONObj() const
{
    json_t* obj = cObjectPort::getJSONObj();
    json_object_set_new(obj, "gain", hubjson::fromFloat(gain));
    json_object_set_new(obj, "offset", hubjson::fromFloat(offset));
    json_object_set_new(obj, "unit", hubjson::fromText(unit));
    json_object_set_new(obj, "sampledValue", hubjson::fromFloat(sampledValue));
    return obj;
}

int cObjectAOutput::parse(const unsigned char* data, size_t size)
{
    PORT_FIELDS_OR_FAIL(data, size);
    gain = r.f32();
    offset = r.f32();
    unit = r.text();
    sampledValue = r.f32();
    return r.ok() ? 0 : -1;
}

int cObjectAOutput::parse(json_t* obj)
{
    if (parsePortJSON(obj) != 0 || hubjson::getFloat(obj, "gain", gain) < 0 ||
        hubjson::getFloat(obj, "offset", offset) < 0 || hubjson::getText(obj, "unit", unit) < 0 ||
        hubjson::getFloat(obj, "sampledValue", sampledValue) < 0)
        return -1;
    return 0;
}

cObject* cObjectAOutput::clone() const
{
    return new cObjectAOutput(*this);
}

void cObjectAOutput::serialize(std::vector<unsigned char>& out) const
{
    cObjectPort::serialize(out);
    hubwire::Writer w(out);
    w.f32(gain);
    w.f32(offset);
    w.text(unit);
    w.f32(sampledValue);
}

// ------------------------------------------------------ cObjectCapability

cObjectCapability::cObjectCapability() : cObject(OBJ_CAPABILITY) {}

cObjectCapability::~cObjectCapability() = default;

json_t* cObjectCapability::getJSONObj() const
{
    json_t* obj = cObject::getJSONObj();
    json_object_set_new(obj, "capId", json_integer(capId));
    json_object_set_new(obj, "deviceSerial", json_integer(deviceSerial));
    json_object_set_new(obj, "label", hubjson::fromText(label));
    json_object_set_new(obj, "value", hubjson::fromText(value));
    return obj;
}

int cObjectCapability::parse(const unsigned char* data, size_t size)
{
    hubwire::Reader r(data, size);
    capId = r.u32();
    deviceSerial = r.u32();
    label = r.text();
    value = r.text();
    return r.ok() ? 0 : -1;
}

int cObjectCapability::parse(json_t* obj)
{
    if (cObject::parse(obj) != 0 || hubjson::getU32(obj, "capId", capId) < 0 ||
        hubjson::getU32(obj, "deviceSerial", deviceSerial) < 0 ||
        hubjson::getText(obj, "label", label) < 0 || hubjson::getText(obj, "value", value) < 0)
        return -1;
    return 0;
}

int cObjectCapability::compIndex(const cObject& other) const
{
    const cObjectCapability* o = dynamic_cast<const cObjectCapability*>(&other);
    if (!o)
        return cObject::compIndex(other);
    int c = cmp(deviceSerial, o->deviceSerial);
    return c != 0 ? c : cmp(capId, o->capId);
}

std::string cObjectCapability::printKey() const
{
    return getTags() + " " + hex8(deviceSerial) + "/" + std::to_string(capId);
}

cObject* cObjectCapability::clone() const
{
    return new cObjectCapability(*this);
}

void cObjectCapability::serialize(std::vector<unsigned char>& out) const
{
    hubwire::Writer w(out);
    w.u32(capId);
    w.u32(deviceSerial);
    w.text(label);
    w.text(value);
}

// ---------------------------------------------------- cObjectAnalogSample

cObjectAnalogSample::cObjectAnalogSample() : cObject(OBJ_ANALOG_SAMPLE) {}

cObjectAnalogSample::~cObjectAnalogSample() = default;

json_t* cObjectAnalogSample::getJSONObj() const
{
    json_t* obj = cObject::getJSONObj();
    json_object_set_new(obj, "deviceSerial", json_integer(deviceSerial));
    json_object_set_new(obj, "portNum", json_integer(portNum));
    json_object_set_new(obj, "seqNum", json_integer(seqNum));
    json_object_set_new(obj, "sample", hubjson::fromFloat(sample));
    return obj;
}

int cObjectAnalogSample::parse(const unsigned char* data, size_t size)
{
    hubwire::Reader r(data, size);
    deviceSerial = r.u32();
    portNum = r.u32();
    seqNum = r.u32();
    sample = r.f32();
    return r.ok() ? 0 : -1;
}

int cObjectAnalogSample::parse(json_t* obj)
{
    if (cObject::parse(obj) != 0 || hubjson::getU32(obj, "deviceSerial", deviceSerial) < 0 ||
        hubjson::getU32(obj, "portNum", portNum) < 0 || hubjson::getU32(obj, "seqNum", seqNum) < 0 ||
        hubjson::getFloat(obj, "sample", sample) < 0)
        return -1;
    return 0;
}

int cObjectAnalogSample::compIndex(const cObject& other) const
{
    const cObjectAnalogSample* o = dynamic_cast<const cObjectAnalogSample*>(&other);
    if (!o)
        return cObject::compIndex(other);
    int c = cmp(deviceSerial, o->deviceSerial);
    if (c == 0)
        c = cmp(portNum, o->portNum);
    return c != 0 ? c : cmp(seqNum, o->seqNum);
}

std::string cObjectAnalogSample::printKey() const
{
    return getTags() + " " + hex8(deviceSerial) + "/" + std::to_string(portNum) + "#" +
           std::to_string(seqNum);
}

cObject* cObjectAnalogSample::clone() const
{
    return new cObjectAnalogSample(*this);
}

void cObjectAnalogSample::serialize(std::vector<unsigned char>& out) const
{
    hubwire::Writer w(out);
    w.u32(deviceSerial);
    w.u32(portNum);
    w.u32(seqNum);
    w.f32(sample);
}

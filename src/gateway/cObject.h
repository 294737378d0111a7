// Hub objects: the typed records that travel between south daemons and the hub.
//
// Every object has a type number, a wire form (see docs/hub-protocol.md) and a
// JSON form. Numbers are unsigned 32-bit, values floats, texts C strings.
// Each class names its fields once, in its field list (cObject.cpp): the
// wire form and the JSON form both walk that list, in its order.
// Objects are plain data and do no locking: their owner guards them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct json_t json_t;

namespace hubfields {
class FieldList;
}

class cObject {
public:
    enum eObjectType {
        OBJ_DEVICE = 0,
        OBJ_PORT = 1,
        OBJ_PORT_DIN = 2,
        OBJ_PORT_DOUT = 3,
        OBJ_PORT_AIN = 4,
        // 5 has no name
        OBJ_MSG_INFO = 6,
        OBJ_SITE_CFG = 7,
        OBJ_TREND_EVENT = 8,
        OBJ_ANALOG_SAMPLE = 9,
        OBJ_ACCESS = 10,
        OBJ_PORT_AOUT = 11,
        OBJ_CAPABILITY = 12,
        OBJ_ADHOC_EVENT = 13,
        OBJ_NUM_OBJECT_TYPES = 14
    };
    enum eMsgType {
        MSG_SET = 0,
        MSG_REQ = 1,
        MSG_ERROR = 2,
        MSG_EVENT = 3,
        MSG_DELETE = 4,
        MSG_REPLY = 5
    };
    // The three enumerations below carry any 32-bit value that a peer sends
    // (a newer hub may know more states): the library passes such values
    // through unchanged, so their underlying type is fixed.
    enum eObjectStatus : uint32_t { STATUS_UNKNOWN = 0, STATUS_OFFLINE = 1, STATUS_ONLINE = 2 };
    // Digital state: 1 set (on), 2 clear (off); 0 before anything was set.
    enum eObjectIOState : uint32_t { IO_UNKNOWN = 0, IO_ON = 1, IO_OFF = 2 };
    enum eDeviceType : uint32_t { DEVICE_TYPE_GENERIC = 0 };

    // Wildcard device serial / port id: matches every device / port.
    static const uint32_t ALL = 0xFFFFFFFFu;

    explicit cObject(uint32_t type);
    virtual ~cObject();

    uint32_t getType() const { return type; }

    // Short name of the object's kind, e.g. "device", "ain".
    virtual std::string getTags() const;
    // New JSON object (caller owns the reference): {"type": n, ...fields}.
    virtual json_t* getJSONObj() const;
    // Reads the object's fields from their wire form (the bytes after the
    // object header). Bytes after the known fields are ignored (a newer peer
    // may append fields). Returns 0 on success, -1 when the bytes are
    // malformed; the object may then be partly changed.
    virtual int parse(const unsigned char* data, size_t size);
    // Reads the object's fields from JSON; absent fields keep their value,
    // unknown keys are ignored. Returns 0 on success, -1 when a field has the
    // wrong JSON type or is out of range, or "type" names another type.
    virtual int parse(json_t* obj);
    // Orders objects of the same class by their key (device serial, port id...).
    virtual int compIndex(const cObject& other) const;
    virtual bool operator<(const cObject& other) const;
    // Human-readable key, e.g. "device 0x0000ABCD" or "ain 0x0000ABCD/3".
    virtual std::string printKey() const;
    virtual cObject* clone() const;
    // Appends the object's fields in wire form (without the object header).
    virtual void serialize(std::vector<unsigned char>& out) const;

    // A new object of the class that `type` stands for: the classes below for
    // their types, a plain cObject (no fields) for every other type, also
    // those above OBJ_NUM_OBJECT_TYPES that a newer peer may send.
    static cObject* create(uint32_t type);

protected:
    // An object of a class with fields: `list` is the class's field list,
    // which getJSONObj, both parse and serialize walk.
    cObject(uint32_t type, const hubfields::FieldList& list);
    cObject(const cObject&) = default;
    cObject& operator=(const cObject&) = default;

private:
    uint32_t type;
    const hubfields::FieldList* fieldList;
};

class cObjectDevice : public cObject {
public:
    cObjectDevice();
    ~cObjectDevice() override;

    uint32_t getDeviceSerial() const { return deviceSerial; }
    void setDeviceSerial(uint32_t v) { deviceSerial = v; }
    const char* getDeviceLabel() const { return label.c_str(); }
    void setDeviceLabel(const char* v) { label = v ? v : ""; }
    uint32_t getVersion() const { return version; }
    void setVersion(uint32_t v) { version = v; }
    eObjectStatus getDeviceStatus() const { return status; }
    void setDeviceStatus(eObjectStatus v) { status = v; }
    eDeviceType getDeviceType() const { return deviceType; }
    void setDeviceType(eDeviceType v) { deviceType = v; }
    uint32_t getDiscreteInCount() const { return discreteInCount; }
    void setDiscreteInCount(uint32_t v) { discreteInCount = v; }
    uint32_t getDiscreteOutCount() const { return discreteOutCount; }
    void setDiscreteOutCount(uint32_t v) { discreteOutCount = v; }
    uint32_t getAnalogInCount() const { return analogInCount; }
    void setAnalogInCount(uint32_t v) { analogInCount = v; }
    uint32_t getAnalogOutCount() const { return analogOutCount; }
    void setAnalogOutCount(uint32_t v) { analogOutCount = v; }

    int compIndex(const cObject& other) const override;
    std::string printKey() const override;
    cObject* clone() const override;

protected:
    cObjectDevice(const cObjectDevice&) = default;

private:
    static const hubfields::FieldList& fields();

    uint32_t deviceSerial = 0;
    std::string label;
    uint32_t version = 0;
    eObjectStatus status = STATUS_UNKNOWN;
    eDeviceType deviceType = DEVICE_TYPE_GENERIC;
    uint32_t discreteInCount = 0;
    uint32_t discreteOutCount = 0;
    uint32_t analogInCount = 0;
    uint32_t analogOutCount = 0;
};

// Base of every port; also the class of OBJ_PORT objects.
class cObjectPort : public cObject {
public:
    cObjectPort();
    ~cObjectPort() override;

    uint32_t getPortId() const { return portId; }
    void setPortId(uint32_t v) { portId = v; }
    const char* getPortLabel() const { return portLabel.c_str(); }
    void setPortLabel(const char* v) { portLabel = v ? v : ""; }
    uint32_t getDeviceSerial() const { return deviceSerial; }
    void setDeviceSerial(uint32_t v) { deviceSerial = v; }

    int compIndex(const cObject& other) const override;
    std::string printKey() const override;
    cObject* clone() const override;

protected:
    cObjectPort(uint32_t type, const hubfields::FieldList& list);
    cObjectPort(const cObjectPort&) = default;
    // The port's fields, which every port class's list starts with.
    static const hubfields::FieldList& fields();

private:
    uint32_t portId = 0;
    std::string portLabel;
    uint32_t deviceSerial = 0;
};

class cObjectDInput : public cObjectPort {
public:
    cObjectDInput();
    ~cObjectDInput() override;
    eObjectIOState getInputState() const { return inputState; }
    void setInputState(eObjectIOState v) { inputState = v; }

    cObject* clone() const override;

protected:
    cObjectDInput(const cObjectDInput&) = default;

private:
    static const hubfields::FieldList& fields();

    eObjectIOState inputState = IO_UNKNOWN;
};

class cObjectDOutput : public cObjectPort {
public:
    cObjectDOutput();
    ~cObjectDOutput() override;
    eObjectIOState getOutputState() const { return outputState; }
    void setOutputState(eObjectIOState v) { outputState = v; }

    cObject* clone() const override;

protected:
    cObjectDOutput(const cObjectDOutput&) = default;

private:
    static const hubfields::FieldList& fields();

    eObjectIOState outputState = IO_UNKNOWN;
};

class cObjectAInput : public cObjectPort {
public:
    cObjectAInput();
    ~cObjectAInput() override;
    uint32_t getSampleRate() const { return sampleRate; }
    void setSampleRate(uint32_t v) { sampleRate = v; }
    float getGain() const { return gain; }
    void setGain(float v) { gain = v; }
    float getOffset() const { return offset; }
    void setOffset(float v) { offset = v; }
    const char* getDisplayUnit() const { return unit.c_str(); }
    void setDisplayUnit(const char* v) { unit = v ? v : ""; }
    float getSampledValue() const { return sampledValue; }
    void setSampledValue(float v) { sampledValue = v; }

    cObject* clone() const override;

protected:
    cObjectAInput(const cObjectAInput&) = default;

private:
    static const hubfields::FieldList& fields();

    uint32_t sampleRate = 0;
    float gain = 1.0f;
    float offset = 0.0f;
    std::string unit;
    float sampledValue = 0.0f;
};

class cObjectAOutput : public cObjectPort {
public:
    cObjectAOutput();
    ~cObjectAOutput() override;
    float getGain() const { return gain; }
    void setGain(float v) { gain = v; }
    float getOffset() const { return offset; }
    void setOffset(float v) { offset = v; }
    const char* getDisplayUnit() const { return unit.c_str(); }
    void setDisplayUnit(const char* v) { unit = v ? v : ""; }
    float getSampledValue() const { return sampledValue; }
    void setSampledValue(float v) { sampledValue = v; }

    cObject* clone() const override;

protected:
    cObjectAOutput(const cObjectAOutput&) = default;

private:
    static const hubfields::FieldList& fields();

    float gain = 1.0f;
    float offset = 0.0f;
    std::string unit;
    float sampledValue = 0.0f;
};

class cObjectCapability : public cObject {
public:
    cObjectCapability();
    ~cObjectCapability() override;
    uint32_t getCapId() const { return capId; }
    void setCapId(uint32_t v) { capId = v; }
    uint32_t getDeviceSerial() const { return deviceSerial; }
    void setDeviceSerial(uint32_t v) { deviceSerial = v; }
    const char* getLabel() const { return label.c_str(); }
    void setLabel(const char* v) { label = v ? v : ""; }
    const char* getValue() const { return value.c_str(); }
    void setValue(const char* v) { value = v ? v : ""; }

    int compIndex(const cObject& other) const override;
    std::string printKey() const override;
    cObject* clone() const override;

private:
    static const hubfields::FieldList& fields();

    uint32_t capId = 0;
    uint32_t deviceSerial = 0;
    std::string label;
    std::string value;
};

class cObjectAnalogSample : public cObject {
public:
    cObjectAnalogSample();
    ~cObjectAnalogSample() override;
    uint32_t getDeviceSerial() const { return deviceSerial; }
    void setDeviceSerial(uint32_t v) { deviceSerial = v; }
    uint32_t getPortNum() const { return portNum; }
    void setPortNum(uint32_t v) { portNum = v; }
    uint32_t getSeqNum() const { return seqNum; }
    void setSeqNum(uint32_t v) { seqNum = v; }
    float getSample() const { return sample; }
    void setSample(float v) { sample = v; }

    int compIndex(const cObject& other) const override;
    std::string printKey() const override;
    cObject* clone() const override;

private:
    static const hubfields::FieldList& fields();

    uint32_t deviceSerial = 0;
    uint32_t portNum = 0;
    uint32_t seqNum = 0;
    float sample = 0.0f;
};

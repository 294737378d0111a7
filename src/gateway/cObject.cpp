/*
 * Gives each hub object class one ordered field list and drives the wire form, the JSON form and
 * both parses from it. Each field() entry wraps a pointer to a data member in four function
 * pointers that cast the cObject back to the member's class. A class's constructor hands its list
 * to cObject, which keeps only a pointer to that function-local static list, so copies and clones
 * share it. Port classes build their lists as the port fields followed by their own. create() maps
 * a type number to its class, and compIndex and printKey give each class its key order and text.
 */
#include "gateway/cObject.h"

#include "gateway/HubJson.h"
#include "gateway/HubWire.h"

#include <jansson.h>

#include <cstdio>
#include <initializer_list>
#include <type_traits>
#include <vector>

namespace {

// Indexed by type number, so it needs exactly 15 entries in enum order; getTags reads it only for
// types up to 14, and the unnamed type 5 shows as "type5".
const char* const kTypeTags[] = {
    "device",  "port",       "din",          "dout",   "ain",    "type5",
    "msginfo", "sitecfg",    "trendevent",   "sample", "access", "aout",
    "capability", "adhocevent", "numobjecttypes"};

std::string hex8(uint32_t v)
{
    char buf[16];
    // Eight upper-case hex digits after 0x: 0xABCD gives "0x0000ABCD", 10 characters plus the
    // terminator, well within the 16-byte buffer.
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

int cmp(uint32_t a, uint32_t b)
{
    // Returns a three-way result without subtracting: with unsigned values, 1 - 2 would wrap to a
    // large positive number and order wrongly.
    return a < b ? -1 : (a > b ? 1 : 0);
}

// How each kind of field value travels. Enumerations travel as their 32-bit
// value (a peer may send any).
void toWire(hubwire::Writer& w, uint32_t v)
{
    w.u32(v);
}

void toWire(hubwire::Writer& w, float v)
{
    w.f32(v);
}

void toWire(hubwire::Writer& w, const std::string& v)
{
    w.text(v);
}

void fromWire(hubwire::Reader& r, uint32_t& v)
{
    v = r.u32();
}

void fromWire(hubwire::Reader& r, float& v)
{
    v = r.f32();
}

void fromWire(hubwire::Reader& r, std::string& v)
{
    v = r.text();
}

template <typename E>
void fromWire(hubwire::Reader& r, E& v)
{
    // An enumeration with a fixed uint32_t type converts to the uint32_t overloads of toWire and
    // toJSON, so only reading needs this template; the cast keeps values the enum does not name.
    static_assert(std::is_enum<E>::value, "a field is a number, an enumeration, a float or a text");
    v = static_cast<E>(r.u32());
}

json_t* toJSON(uint32_t v)
{
    return json_integer(v);
}

json_t* toJSON(float v)
{
    return hubjson::fromFloat(v);
}

json_t* toJSON(const std::string& v)
{
    return hubjson::fromText(v);
}

int fromJSON(json_t* obj, const char* key, uint32_t& v)
{
    return hubjson::getU32(obj, key, v);
}

int fromJSON(json_t* obj, const char* key, float& v)
{
    return hubjson::getFloat(obj, key, v);
}

int fromJSON(json_t* obj, const char* key, std::string& v)
{
    return hubjson::getText(obj, key, v);
}

template <typename E>
int fromJSON(json_t* obj, const char* key, E& v)
{
    static_assert(std::is_enum<E>::value, "a field is a number, an enumeration, a float or a text");
    // raw starts as the current value, and v is overwritten only when getU32 returns a positive
    // result, so a result of 0 or below leaves the enumeration as it was.
    uint32_t raw = static_cast<uint32_t>(v);
    int r = hubjson::getU32(obj, key, raw);
    if (r > 0)
        v = static_cast<E>(raw);
    return r;
}

// The class that a pointer to a data member belongs to.
template <typename M>
struct MemberOf;
// Splits a pointer-to-member type T C::* to recover C, the class that field() casts the object to.
template <typename C, typename T>
struct MemberOf<T C::*> {
    using Class = C;
};

}  // namespace

namespace hubfields {

// One field of an object class: its name, which is also its JSON key, and
// how its value goes into and out of the wire form and the JSON form.
struct Field {
    const char* name;
    void (*write)(const cObject& object, hubwire::Writer& w);
    void (*read)(cObject& object, hubwire::Reader& r);
    // Returns a new JSON value whose reference getJSONObj hands to json_object_set_new.
    json_t* (*toJSON)(const cObject& object);
    // A result below 0 makes cObject::parse(json_t*) fail at once.
    int (*fromJSON)(cObject& object, json_t* obj, const char* key);
};

// The fields of a class in wire order; the JSON form writes them in the same
// order.
class FieldList {
public:
    FieldList() = default;
    FieldList(std::initializer_list<Field> own) : fields(own) {}
    // The fields of `first` (a base class's), then `own`.
    FieldList(const FieldList& first, std::initializer_list<Field> own) : fields(first.fields)
    {
        // Base fields come first, so a derived object's wire form starts with exactly the base
        // class's form.
        fields.insert(fields.end(), own);
    }
    std::vector<Field>::const_iterator begin() const { return fields.begin(); }
    std::vector<Field>::const_iterator end() const { return fields.end(); }

private:
    std::vector<Field> fields;
};

// The field `member` (a pointer to a data member of an object class) under
// `name`.
template <auto member>
Field field(const char* name)
{
    using C = typename MemberOf<decltype(member)>::Class;
    // Captureless lambdas convert to Field's plain function pointers; each casts the cObject to C,
    // so a field may only sit in the list of C or a class derived from it, which holds because
    // each constructor passes its own fields().
    return {name, [](const cObject& o, hubwire::Writer& w) { toWire(w, static_cast<const C&>(o).*member); },
            [](cObject& o, hubwire::Reader& r) { fromWire(r, static_cast<C&>(o).*member); },
            [](const cObject& o) { return toJSON(static_cast<const C&>(o).*member); },
            [](cObject& o, json_t* obj, const char* key) { return fromJSON(obj, key, static_cast<C&>(o).*member); }};
}

}  // namespace hubfields

using hubfields::Field;
using hubfields::FieldList;
using hubfields::field;

namespace {

const FieldList& noFields()
{
    // Shared empty list for fieldless objects: their JSON form is just {"type": n}, and parse and
    // serialize touch no bytes.
    static const FieldList none;
    return none;
}

}  // namespace

// ------------------------------------------------------------ field lists
//
// Every class's fields in wire order, each under its name, which is also its
// JSON key (docs/hub-protocol.md shows them as tables). A port class's list
// starts with the port's fields.

const FieldList& cObjectDevice::fields()
{
    // A function-local static is built once, on first call, with thread-safe initialization, and
    // lives until the process ends, so the pointer cObject keeps stays valid.
    static const FieldList list{
        field<&cObjectDevice::deviceSerial>("deviceSerial"),
        field<&cObjectDevice::label>("label"),
        field<&cObjectDevice::version>("version"),
        field<&cObjectDevice::status>("status"),
        field<&cObjectDevice::deviceType>("deviceType"),
        field<&cObjectDevice::discreteInCount>("discreteInCount"),
        field<&cObjectDevice::discreteOutCount>("discreteOutCount"),
        field<&cObjectDevice::analogInCount>("analogInCount"),
        field<&cObjectDevice::analogOutCount>("analogOutCount"),
    };
    return list;
}

const FieldList& cObjectPort::fields()
{
    static const FieldList list{
        field<&cObjectPort::portId>("portId"),
        field<&cObjectPort::portLabel>("portLabel"),
        field<&cObjectPort::deviceSerial>("deviceSerial"),
    };
    return list;
}

const FieldList& cObjectDInput::fields()
{
    // Calls cObjectPort::fields() first, so the port list exists before it is copied; a din object
    // thus reads portId, portLabel, deviceSerial, then inputState.
    static const FieldList list(cObjectPort::fields(), {field<&cObjectDInput::inputState>("inputState")});
    return list;
}

const FieldList& cObjectDOutput::fields()
{
    static const FieldList list(cObjectPort::fields(), {field<&cObjectDOutput::outputState>("outputState")});
    return list;
}

const FieldList& cObjectAInput::fields()
{
    static const FieldList list(cObjectPort::fields(), {
        field<&cObjectAInput::sampleRate>("sampleRate"),
        field<&cObjectAInput::gain>("gain"),
        field<&cObjectAInput::offset>("offset"),
        field<&cObjectAInput::unit>("unit"),
        field<&cObjectAInput::sampledValue>("sampledValue"),
    });
    return list;
}

const FieldList& cObjectAOutput::fields()
{
    static const FieldList list(cObjectPort::fields(), {
        field<&cObjectAOutput::gain>("gain"),
        field<&cObjectAOutput::offset>("offset"),
        field<&cObjectAOutput::unit>("unit"),
        field<&cObjectAOutput::sampledValue>("sampledValue"),
    });
    return list;
}

const FieldList& cObjectCapability::fields()
{
    static const FieldList list{
        field<&cObjectCapability::capId>("capId"),
        field<&cObjectCapability::deviceSerial>("deviceSerial"),
        field<&cObjectCapability::label>("label"),
        field<&cObjectCapability::value>("value"),
    };
    return list;
}

const FieldList& cObjectAnalogSample::fields()
{
    static const FieldList list{
        field<&cObjectAnalogSample::deviceSerial>("deviceSerial"),
        field<&cObjectAnalogSample::portNum>("portNum"),
        field<&cObjectAnalogSample::seqNum>("seqNum"),
        field<&cObjectAnalogSample::sample>("sample"),
    };
    return list;
}

// ---------------------------------------------------------------- cObject

cObject::cObject(uint32_t type) : cObject(type, noFields()) {}

cObject::cObject(uint32_t type, const FieldList& list) : type(type), fieldList(&list) {}

cObject::~cObject() = default;

std::string cObject::getTags() const
{
    // Types 0 to 14 have a tag in the table; anything above, such as 20 from a newer peer, prints
    // as "type20".
    if (type <= OBJ_NUM_OBJECT_TYPES)
        return kTypeTags[type];
    return "type" + std::to_string(type);
}

json_t* cObject::getJSONObj() const
{
    json_t* obj = json_object();
    // The type key is set before the fields, which follow in list order.
    json_object_set_new(obj, "type", json_integer(type));
    for (const Field& f : *fieldList)
        json_object_set_new(obj, f.name, f.toJSON(*this));
    return obj;
}

int cObject::parse(const unsigned char* data, size_t size)
{
    hubwire::Reader r(data, size);
    for (const Field& f : *fieldList) {
        // Each read advances the shared reader; parse stops after the first failure, and fields
        // read before it stay changed.
        f.read(*this, r);
        if (!r.ok())
            return -1;
    }
    return 0;  // bytes after the known fields are ignored
}

int cObject::parse(json_t* obj)
{
    if (!json_is_object(obj))
        return -1;
    uint32_t t = type;
    // t is seeded with the object's own type, so a call that leaves it untouched passes the check
    // below.
    if (hubjson::getU32(obj, "type", t) < 0)
        return -1;
    // A JSON object of another type is refused before any field is changed.
    if (t != type)
        return hubjson::refuse("type");
    for (const Field& f : *fieldList)
        if (f.fromJSON(*this, obj, f.name) < 0)
            return -1;
    return 0;
}

int cObject::compIndex(const cObject& other) const
{
    // The base order is by type number only; derived classes fall back to it when the other object
    // is of another class.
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
    // The copy keeps the same fieldList pointer, which points at a static list, so nothing needs a
    // deep copy.
    return new cObject(*this);
}

void cObject::serialize(std::vector<unsigned char>& out) const
{
    hubwire::Writer w(out);
    // Fields go out in list order, the order parse reads them back.
    for (const Field& f : *fieldList)
        f.write(*this, w);
}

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
        // Types 5, 6, 7, 8, 10, 13 and 14 and any above get a fieldless cObject, so parse ignores
        // their body bytes.
        return new cObject(type);
    }
}

// ---------------------------------------------------------- cObjectDevice

cObjectDevice::cObjectDevice() : cObject(OBJ_DEVICE, fields()) {}

cObjectDevice::~cObjectDevice() = default;

int cObjectDevice::compIndex(const cObject& other) const
{
    const cObjectDevice* o = dynamic_cast<const cObjectDevice*>(&other);
    // Compares by serial only when the other object is a device of the same type; anything else
    // orders by type.
    if (!o || o->getType() != getType())
        return cObject::compIndex(other);
    return cmp(deviceSerial, o->deviceSerial);
}

std::string cObjectDevice::printKey() const
{
    // For example "device 0x0000ABCD".
    return getTags() + " " + hex8(deviceSerial);
}

cObject* cObjectDevice::clone() const
{
    return new cObjectDevice(*this);
}

// ------------------------------------------------------------ cObjectPort

cObjectPort::cObjectPort() : cObjectPort(OBJ_PORT, fields()) {}

// Lets each port class pass its own type and full field list.
cObjectPort::cObjectPort(uint32_t type, const FieldList& list) : cObject(type, list) {}

cObjectPort::~cObjectPort() = default;

int cObjectPort::compIndex(const cObject& other) const
{
    const cObjectPort* o = dynamic_cast<const cObjectPort*>(&other);
    // All port classes derive from cObjectPort, so the type check keeps a din and an ain with the
    // same serial and port apart: they order by type, 2 before 4.
    if (!o || o->getType() != getType())
        return cObject::compIndex(other);
    int c = cmp(deviceSerial, o->deviceSerial);
    // Serial first, then port id: (0x10, 5) sorts before (0x11, 1).
    return c != 0 ? c : cmp(portId, o->portId);
}

std::string cObjectPort::printKey() const
{
    // For example "ain 0x0000ABCD/3".
    return getTags() + " " + hex8(deviceSerial) + "/" + std::to_string(portId);
}

cObject* cObjectPort::clone() const
{
    return new cObjectPort(*this);
}

// ------------------------------------------------------ the port classes

cObjectDInput::cObjectDInput() : cObjectPort(OBJ_PORT_DIN, fields()) {}

cObjectDInput::~cObjectDInput() = default;

cObject* cObjectDInput::clone() const
{
    return new cObjectDInput(*this);
}

cObjectDOutput::cObjectDOutput() : cObjectPort(OBJ_PORT_DOUT, fields()) {}

cObjectDOutput::~cObjectDOutput() = default;

cObject* cObjectDOutput::clone() const
{
    return new cObjectDOutput(*this);
}

cObjectAInput::cObjectAInput() : cObjectPort(OBJ_PORT_AIN, fields()) {}

cObjectAInput::~cObjectAInput() = default;

cObject* cObjectAInput::clone() const
{
    return new cObjectAInput(*this);
}

cObjectAOutput::cObjectAOutput() : cObjectPort(OBJ_PORT_AOUT, fields()) {}

cObjectAOutput::~cObjectAOutput() = default;

cObject* cObjectAOutput::clone() const
{
    return new cObjectAOutput(*this);
}

// ------------------------------------------------------ cObjectCapability

cObjectCapability::cObjectCapability() : cObject(OBJ_CAPABILITY, fields()) {}

cObjectCapability::~cObjectCapability() = default;

int cObjectCapability::compIndex(const cObject& other) const
{
    const cObjectCapability* o = dynamic_cast<const cObjectCapability*>(&other);
    if (!o)
        return cObject::compIndex(other);
    int c = cmp(deviceSerial, o->deviceSerial);
    // Serial first, then capability id.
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

// ---------------------------------------------------- cObjectAnalogSample

cObjectAnalogSample::cObjectAnalogSample() : cObject(OBJ_ANALOG_SAMPLE, fields()) {}

cObjectAnalogSample::~cObjectAnalogSample() = default;

int cObjectAnalogSample::compIndex(const cObject& other) const
{
    const cObjectAnalogSample* o = dynamic_cast<const cObjectAnalogSample*>(&other);
    if (!o)
        return cObject::compIndex(other);
    int c = cmp(deviceSerial, o->deviceSerial);
    if (c == 0)
        c = cmp(portNum, o->portNum);
    // Serial, then port, then sequence number: samples of one port order by seqNum, #17 before
    // #18.
    return c != 0 ? c : cmp(seqNum, o->seqNum);
}

std::string cObjectAnalogSample::printKey() const
{
    // For example "sample 0x0000ABCD/3#17".
    return getTags() + " " + hex8(deviceSerial) + "/" + std::to_string(portNum) + "#" +
           std::to_string(seqNum);
}

cObject* cObjectAnalogSample::clone() const
{
    return new cObjectAnalogSample(*this);
}

// The JSON form of objects and lists, shared with zelmor-hubsim.
#include "HubTestUtil.h"

#include "gateway/cObject.h"
#include "gateway/cObjectList.h"
#include "gateway/HubJson.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

using namespace hubtest;

namespace {

// Writes `o` through its own getJSONObj and the shared hubjson::dump. It then drops the reference
// the test holds, so callers compare plain strings and no json_t outlives the call.
std::string jsonOf(const cObject& o)
{
    json_t* j = o.getJSONObj();
    std::string text = hubjson::dump(j);
    json_decref(j);
    return text;
}

// Parses `text` into `o`; the parse result.
int parseInto(cObject& o, const std::string& text)
{
    // Flags 0 accept only an object or array at the top level. EXPECT_NE is used rather than
    // ASSERT_NE because gtest's ASSERT macros only compile in functions returning void.
    json_t* j = json_loads(text.c_str(), 0, nullptr);
    EXPECT_NE(j, nullptr) << text;
    int r = o.parse(j);
    json_decref(j);
    return r;
}

// The expected text pins both the key order and the spelling of numbers. The object is written and
// compared, then a fresh object of the same type from cObject::create parses that text and must
// write the identical string again. A field that is written but not read, or read into the wrong
// member, therefore shows up as a difference.
TEST(HubJson, EveryClassWritesItsFieldsAndReadsThemBack)
{
    // Each Maker pairs a trace name with a factory returning a new object, which the loop owns
    // through unique_ptr.
    const struct {
        Maker maker;
        const char* json;
    } cases[] = {
        {{"device", makeDevice},
         R"({"type":0,"deviceSerial":305419896,"label":"Pack A","version":65793,"status":2,"deviceType":0,)"
         R"("discreteInCount":17,"discreteOutCount":1,"analogInCount":8,"analogOutCount":2})"},
        {{"port", makePort}, R"({"type":1,"portId":4,"portLabel":"Generic","deviceSerial":77})"},
        {{"din", makeDInput}, R"({"type":2,"portId":9,"portLabel":"Charging","deviceSerial":77,"inputState":1})"},
        {{"dout", makeDOutput}, R"({"type":3,"portId":2,"portLabel":"Relay","deviceSerial":77,"outputState":2})"},
        {{"ain", makeAInput},
         R"({"type":4,"portId":1,"portLabel":"Pack Voltage","deviceSerial":77,"sampleRate":3,"gain":-1.5,)"
         R"("offset":0.25,"unit":"V","sampledValue":52.1})"},
        {{"aout", makeAOutput},
         R"({"type":11,"portId":3,"portLabel":"Set point","deviceSerial":77,"gain":2.0,"offset":-0.5,)"
         R"("unit":"%","sampledValue":12.5})"},
        {{"capability", makeCapability}, R"({"type":12,"capId":1,"deviceSerial":77,"label":"Address","value":"-3"})"},
        {{"sample", [] { return makeSample(); }},
         R"({"type":9,"deviceSerial":77,"portNum":2,"seqNum":200,"sample":-3.2})"},
        {{"plain", [] { return new cObject(cObject::OBJ_ADHOC_EVENT); }}, R"({"type":13})"},
    };
    // The "plain" case has no class of its own for its type, so only "type" is written and read
    // back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maker.name);
        std::unique_ptr<cObject> o(c.maker.make());
        EXPECT_EQ(jsonOf(*o), c.json);
        // create chooses the class from the type number alone, so the written "type" must match
        // getType for the round trip to reach the same class.
        std::unique_ptr<cObject> back(cObject::create(o->getType()));
        ASSERT_EQ(parseInto(*back, c.json), 0);
        EXPECT_EQ(jsonOf(*back), c.json);
    }
}

// NaN and infinity have no JSON number form, so both are written as null, and null reads back as
// NaN. Infinity therefore comes back as NaN: only the fact that it was not finite survives.
TEST(HubJson, NonFiniteFloatsAreNullAndNullReadsBackAsNaN)
{
    std::unique_ptr<cObjectAInput> a(makeAInput());
    a->setSampledValue(std::numeric_limits<float>::quiet_NaN());
    a->setGain(std::numeric_limits<float>::infinity());
    std::string text = jsonOf(*a);
    EXPECT_NE(text.find(R"("gain":null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("sampledValue":null)"), std::string::npos) << text;

    cObjectAInput back;
    ASSERT_EQ(parseInto(back, text), 0);
    EXPECT_TRUE(std::isnan(back.getSampledValue()));
    EXPECT_TRUE(std::isnan(back.getGain()));
    // The offset from makeAInput was left alone, so it must pass through unchanged beside the two
    // null fields.
    EXPECT_EQ(back.getOffset(), 0.25f);
}

TEST(HubJson, FloatsAreWrittenShortAndReadBackExactly)
{
    const struct {
        float value;
        const char* text;
    } cases[] = {{0.1f, "0.1"}, {-3.2f, "-3.2"}, {52.1f, "52.1"}, {1.0f, "1.0"}, {0.0f, "0.0"},
                 {1e-7f, "1e-7"}, {16777216.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e38"},
                 {1.17549435e-38f, "1.1754944e-38"}, {123.456f, "123.456"}};
    for (const auto& c : cases) {
        json_t* j = hubjson::fromFloat(c.value);
        EXPECT_EQ(hubjson::dump(j), c.text);
        // json_number_value gives a double, so it is narrowed to float, as readers do, before
        // comparing.
        EXPECT_EQ(static_cast<float>(json_number_value(j)), c.value) << c.text;
        json_decref(j);
    }
    // Random finite floats: text written, read back as the list reader does.
    std::mt19937 rng(7);
    for (int i = 0; i < 100000; ++i) {
        uint32_t bits = static_cast<uint32_t>(rng());
        float v;
        std::memcpy(&v, &bits, sizeof v);
        // NaN and infinity patterns are skipped because they are written as null, not as a number.
        if (!std::isfinite(v))
            continue;
        json_t* j = hubjson::fromFloat(v);
        std::string text = hubjson::dump(j);
        json_decref(j);
        // JSON_DECODE_ANY is needed because a bare number is neither an object nor an array.
        json_t* back = json_loads(text.c_str(), JSON_DECODE_ANY, nullptr);
        ASSERT_NE(back, nullptr) << text;
        float read = static_cast<float>(json_number_value(back));
        json_decref(back);
        // memcmp compares bits, so -0.0 must come back as -0.0, which == would accept as 0.0.
        ASSERT_EQ(std::memcmp(&read, &v, sizeof v), 0) << text;
    }
}

// Each case parses a partial object into a fully set AInput. On success, unit "V" and sample rate
// 3 must be untouched, showing that absent keys keep their values. On failure parse returns -1 and
// badField names the key. portId must be an unsigned 32-bit integer, so -1, 4294967296 and 1.5 are
// refused. 1e39 is above the float maximum of about 3.4e38. "type":3 differs from this class's 4,
// and unknown keys are ignored.
TEST(HubJson, ParseKeepsAbsentFieldsAndRefusesWrongOnes)
{
    const struct {
        const char* json;
        int result;
        const char* badField;
    } cases[] = {
        {R"({"portId":7})", 0, ""},
        {R"({"gain":2})", 0, ""},  // an integer is a number too
        {R"({"gain":"2"})", -1, "gain"},
        {R"({"gain":1e39})", -1, "gain"},  // beyond a float
        {R"({"portId":-1})", -1, "portId"},
        {R"({"portId":4294967296})", -1, "portId"},
        {R"({"portId":1.5})", -1, "portId"},
        {R"({"unit":5})", -1, "unit"},
        {R"({"portLabel":null})", -1, "portLabel"},
        {R"({"type":3})", -1, "type"},
        {R"({"type":4,"futureField":[1,2]})", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::unique_ptr<cObjectAInput> a(makeAInput());
        EXPECT_EQ(parseInto(*a, c.json), c.result);
        if (c.result < 0) {
            EXPECT_STREQ(hubjson::badField(), c.badField);
        } else {
            EXPECT_STREQ(a->getDisplayUnit(), "V");  // absent: kept
            EXPECT_EQ(a->getSampleRate(), 3u);
        }
    }
    // A JSON value that is not an object is refused with -1, even by a plain cObject.
    cObject plain(cObject::OBJ_ACCESS);
    json_t* notObject = json_integer(3);
    EXPECT_EQ(plain.parse(notObject), -1);
    json_decref(notObject);
}

// 0xFF never occurs in UTF-8, and 0xC3 starts a two-byte sequence that the end of the text cuts
// off. Each becomes U+FFFD (EF BF BD), while the well-formed two-byte sequences in the value pass
// through unchanged.
TEST(HubJson, InvalidUtf8TextsBecomeReplacementCharacters)
{
    cObjectCapability cap;
    cap.setLabel("A\xff" "B\xc3");  // a stray byte and a cut sequence
    cap.setValue("\xc3\xa9t\xc3\xa9");  // valid: kept
    std::string text = jsonOf(cap);
    EXPECT_NE(text.find("\"label\":\"A\xEF\xBF\xBD" "B\xEF\xBF\xBD\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"value\":\"\xc3\xa9t\xc3\xa9\""), std::string::npos) << text;
}

// The list holds one object of each class. The text must start with "msg" then "objects", and must
// be a single line. rfind(prefix, 0) == 0 is a starts-with test.
TEST(HubJson, ListsRoundTripThroughText)
{
    cObjectList list;
    list.setMsgType(cObject::MSG_REQ);
    for (const Maker& m : everyClass())
        list.add(m.make());
    std::string text = hubjson::listToText(list);
    EXPECT_EQ(text.rfind(R"({"msg":1,"objects":[{"type":0,"deviceSerial":305419896,)", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);

    std::string error;
    hubwire::ListPtr back = hubjson::listFromText(text, error);
    ASSERT_NE(back, nullptr) << error;
    EXPECT_EQ(back->getMsgType(), cObject::MSG_REQ);
    EXPECT_EQ(back->numObjects(), list.numObjects());
    // Writing the parsed list again must reproduce the text byte for byte, covering the message
    // type and every object.
    EXPECT_EQ(hubjson::listToText(*back), text);
    // deleteObjects frees the objects the makers allocated before the list goes out of scope.
    list.deleteObjects();

    // What zelmor-hubsim prints can be fed back: extra list keys are ignored.
    back = hubjson::listFromText(R"({"msg":3,"objects":[],"sent":1,"received":2})", error);
    ASSERT_NE(back, nullptr) << error;
    EXPECT_EQ(back->numObjects(), 0);
}

// Every malformed input must give nullptr and an error containing the listed phrase. The cases
// follow the reader's checks in order: JSON syntax, a top-level object, "msg" present and an
// integer from 0 to 255 (256 and the string "1" both fail), "objects" present and an array, each
// element an object with "type", then field errors. Errors inside an element carry its index, e.g.
// objects[1] for the second one.
TEST(HubJson, BadListsGiveAClearError)
{
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "not valid JSON"},
        {R"({"msg":1,"objects":[)", "not valid JSON"},
        {"[1,2]", "must be a JSON object"},
        {R"({"objects":[]})", "\"msg\" (the message type) is missing"},
        {R"({"msg":256,"objects":[]})", "\"msg\" must be an integer from 0 to 255"},
        {R"({"msg":"1","objects":[]})", "\"msg\" must be an integer from 0 to 255"},
        {R"({"msg":1})", "\"objects\" is missing"},
        {R"({"msg":1,"objects":{}})", "\"objects\" must be an array"},
        {R"({"msg":1,"objects":[5]})", "objects[0] is not a JSON object"},
        {R"({"msg":1,"objects":[{"deviceSerial":1}]})", "objects[0]: \"type\" is missing"},
        {R"({"msg":1,"objects":[{"type":0},{"type":-1}]})", "objects[1]: \"type\" must be an object type from 0 to 4294967295"},
        {R"({"msg":1,"objects":[{"type":0,"deviceSerial":-5}]})",
         "objects[0]: \"deviceSerial\" has the wrong JSON type or is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_EQ(hubjson::listFromText(c.text, error), nullptr);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace

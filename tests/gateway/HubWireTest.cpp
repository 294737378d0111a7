// The binary frame codec: round trips, the documented layout, and hostile input.
#include "HubTestUtil.h"

#include "gateway/cObject.h"
#include "gateway/cObjectList.h"
#include "gateway/HubWire.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <typeinfo>

using namespace hubtest;

namespace {

// The list takes the objects, and deleteObjects frees them after encoding. Callers must therefore
// pass freshly made objects and must not touch them afterwards. A failed encode is reported but
// still returns whatever was appended.
std::vector<unsigned char> frameOf(std::vector<cObject*> objects, unsigned char msg = 3,
                                   uint64_t sentAt = 1700000000123ull)
{
    cObjectList list;
    list.setMsgType(msg);
    for (cObject* o : objects)
        list.add(o);
    std::vector<unsigned char> out;
    EXPECT_EQ(hubwire::encodeFrame(list, sentAt, out), 0);
    list.deleteObjects();
    return out;
}

// Decodes from the start of the whole buffer; the Decoded result carries status, frameSize, list
// and error.
hubwire::Decoded decode(const std::vector<unsigned char>& bytes)
{
    return hubwire::decodeFrame(bytes.data(), bytes.size());
}

// The field bytes, type and dynamic class are captured before encoding because frameOf deletes the
// original. frameSize equal to the frame's length shows that exactly one frame was consumed.
TEST(HubWire, RoundTripsEveryObjectClass)
{
    for (const Maker& m : everyClass()) {
        SCOPED_TRACE(m.name);
        cObject* original = m.make();
        const std::vector<unsigned char> fields = fieldsOf(*original);
        const uint32_t type = original->getType();
        const std::type_info& cls = typeid(*original);
        std::vector<unsigned char> frame = frameOf({original}, 5, 1234567890123ull);

        hubwire::Decoded d = decode(frame);
        ASSERT_EQ(d.status, hubwire::FRAME) << d.error;
        EXPECT_EQ(d.frameSize, frame.size());
        EXPECT_EQ(d.list->getMsgType(), 5);
        EXPECT_EQ(d.list->getSentAt(), 1234567890123ull);
        ASSERT_EQ(d.list->numObjects(), 1);
        const cObject* back = d.list->at(0);
        EXPECT_EQ(back->getType(), type);
        EXPECT_TRUE(typeid(*back) == cls);
        EXPECT_EQ(fieldsOf(*back), fields);  // every field came back
    }
}

// Types with a class of their own get that class. Types without one (5, 6, 13, 14, 15, 0xFFFFFFFF)
// get a plain cObject that still reports the number it was made with.
TEST(HubWire, CreateGivesTheClassOfEachType)
{
    const struct {
        uint32_t type;
        const std::type_info* cls;
    } cases[] = {
        {0, &typeid(cObjectDevice)},   {1, &typeid(cObjectPort)},
        {2, &typeid(cObjectDInput)},   {3, &typeid(cObjectDOutput)},
        {4, &typeid(cObjectAInput)},   {5, &typeid(cObject)},
        {6, &typeid(cObject)},         {9, &typeid(cObjectAnalogSample)},
        {11, &typeid(cObjectAOutput)}, {12, &typeid(cObjectCapability)},
        {13, &typeid(cObject)},        {14, &typeid(cObject)},
        {15, &typeid(cObject)},        {0xFFFFFFFF, &typeid(cObject)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::unique_ptr<cObject> o(cObject::create(c.type));
        if (!c.cls) {
            EXPECT_EQ(o, nullptr);
            continue;
        }
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->getType(), c.type);
        const cObject& made = *o;
        // typeid on a reference to the object yields its dynamic class, not the static cObject.
        EXPECT_TRUE(typeid(made) == *c.cls);
    }
}

// All integers are big-endian. The leading length counts only the bytes after it: 4 header + 8
// time + 4 count + 4 type + 4 field size + 19 field bytes = 43. The 19 field bytes are cap id 4 +
// serial 4 + label (4 + 2) + value (4 + 1). Texts carry a 32-bit length and no terminator.
TEST(HubWire, FrameLayoutIsTheDocumentedOne)
{
    auto* cap = new cObjectCapability;
    cap->setCapId(1);
    cap->setDeviceSerial(0x0A0B0C0D);
    cap->setLabel("Ad");
    cap->setValue("7");
    const std::vector<unsigned char> expected = {
        0, 0, 0, 43,                 // length of what follows
        1, 3, 0, 0,                  // version, message type, flags
        0, 0, 0, 0, 0, 0, 0x01, 0x02,  // sent at (ms)
        0, 0, 0, 1,                  // object count
        0, 0, 0, 12,                 // object type: capability
        0, 0, 0, 19,                 // field bytes
        0, 0, 0, 1,                  // cap id
        0x0A, 0x0B, 0x0C, 0x0D,      // device serial
        0, 0, 0, 2, 'A', 'd',        // label
        0, 0, 0, 1, '7'};            // value
    EXPECT_EQ(frameOf({cap}, 3, 0x0102), expected);
}

// The binary form carries the raw float bits, unlike JSON. -0.0, the subnormal 1e-40, the maximum,
// -infinity and NaN must all survive bit for bit. memcmp is used because NaN never compares equal.
TEST(HubWire, FloatsKeepEveryBitIncludingNaN)
{
    const float values[] = {0.0f, -0.0f, 1e-40f, std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
    for (float v : values) {
        hubwire::Decoded d = decode(frameOf({makeSample(1, 2, v)}));
        ASSERT_EQ(d.status, hubwire::FRAME);
        float back = static_cast<cObjectAnalogSample*>(d.list->at(0))->getSample();
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << v;
    }
}

// frameSize tells the caller where the next frame starts. Decoding the joined stream yields only
// the first frame, with frameSize equal to its length, and decoding from that offset yields the
// second.
TEST(HubWire, BackToBackFramesDecodeOneAtATime)
{
    std::vector<unsigned char> stream = frameOf({makeDevice()}, 1);
    const size_t first = stream.size();
    std::vector<unsigned char> second = frameOf({makeSample(), makeCapability()}, 3);
    stream.insert(stream.end(), second.begin(), second.end());

    hubwire::Decoded a = decode(stream);
    ASSERT_EQ(a.status, hubwire::FRAME);
    EXPECT_EQ(a.frameSize, first);
    hubwire::Decoded b = hubwire::decodeFrame(stream.data() + first, stream.size() - first);
    ASSERT_EQ(b.status, hubwire::FRAME);
    EXPECT_EQ(b.list->numObjects(), 2);
    EXPECT_EQ(b.list->getMsgType(), 3);
}

// Every proper prefix, from empty up to one byte short, must give NEED_MORE and not an error, so a
// reader can wait for more input.
TEST(HubWire, EveryTruncationWaitsForMore)
{
    std::vector<unsigned char> frame = frameOf({makeDevice(), makeAInput(), makeCapability()});
    for (size_t n = 0; n < frame.size(); ++n) {
        // A copy of exactly n bytes, so that a read past them is caught.
        std::vector<unsigned char> part(frame.begin(), frame.begin() + static_cast<long>(n));
        EXPECT_EQ(decode(part).status, hubwire::NEED_MORE) << n;
    }
}

// The length field alone is enough to decide here. 0 and anything below kHeaderSize cannot hold
// the header, and anything above kMaxBody is over the limit. So the decoder gives RESET without
// waiting for a body it would never accept.
TEST(HubWire, ImpossibleLengthsResetAtOnce)
{
    const uint32_t lengths[] = {0, static_cast<uint32_t>(hubwire::kHeaderSize - 1), hubwire::kMaxBody + 1,
                                0xFFFFFFFF};
    for (uint32_t length : lengths) {
        std::vector<unsigned char> bytes;
        hubwire::Writer(bytes).u32(length);  // only the length: no need to wait for more
        hubwire::Decoded d = decode(bytes);
        EXPECT_EQ(d.status, hubwire::RESET) << length;
        EXPECT_FALSE(d.error.empty());
    }
}

// A frame whose length is sane but whose contents are bad gives SKIP. frameSize then covers
// exactly that frame, so the stream stays in step. A valid frame is appended, and decoding from
// frameSize must land on it.
TEST(HubWire, FramesWithBadContentsAreSkippedWhole)
{
    std::vector<unsigned char> device = fieldsOf(*std::unique_ptr<cObject>(makeDevice()));
    std::vector<unsigned char> withNul = fieldsOf(*std::unique_ptr<cObject>(makeCapability()));
    // The last field byte is the last character of the value text, so zeroing it puts a NUL inside
    // the text.
    withNul[withNul.size() - 1] = 0;  // the value text "...\0"
    std::vector<unsigned char> longText = device;
    // Per the code's comment, byte 7 sets the label's length prefix to 200, so the text claims
    // bytes beyond the object's field bytes.
    longText[7] = 200;  // label length far past the object's fields
    std::vector<unsigned char> shortDevice(device.begin(), device.end() - 1);

    const struct {
        const char* name;
        std::vector<unsigned char> frame;
    } cases[] = {
        {"unknown version", rawFrame({{0, device}}, 2)},
        {"count larger than the frame holds", rawFrame({{0, device}}, hubwire::kVersion, 1000)},
        {"count one more than present", rawFrame({{0, device}}, hubwire::kVersion, 1)},
        {"bytes after the last object", rawFrame({{0, device}}, hubwire::kVersion, -1)},
        {"text length past the fields", rawFrame({{0, longText}})},
        {"text with a NUL", rawFrame({{12, withNul}})},
        {"fields too short", rawFrame({{0, shortDevice}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A valid frame follows: skipping must land exactly on it.
        std::vector<unsigned char> stream = c.frame;
        std::vector<unsigned char> good = frameOf({makeSample()});
        stream.insert(stream.end(), good.begin(), good.end());
        hubwire::Decoded d = decode(stream);
        EXPECT_EQ(d.status, hubwire::SKIP);
        EXPECT_EQ(d.frameSize, c.frame.size());
        EXPECT_EQ(d.list, nullptr);
        EXPECT_FALSE(d.error.empty());
        hubwire::Decoded next = hubwire::decodeFrame(stream.data() + d.frameSize, stream.size() - d.frameSize);
        EXPECT_EQ(next.status, hubwire::FRAME);
    }
}

// Types 99 and 15 have no class of their own. They arrive as plain objects keeping their type
// number, with their field bytes dropped. The objects after them still decode in place, because
// each object's field-byte count moves the reader on. The sample's three extra trailing bytes are
// ignored.
TEST(HubWire, UnknownObjectTypesArriveAsPlainObjectsAndExtraFieldBytesAreIgnored)
{
    std::vector<unsigned char> device = fieldsOf(*std::unique_ptr<cObject>(makeDevice()));
    std::vector<unsigned char> sample = fieldsOf(*std::unique_ptr<cObject>(makeSample()));
    sample.insert(sample.end(), {9, 9, 9});  // fields a newer peer might append
    hubwire::Decoded d = decode(rawFrame({{99, {1, 2, 3, 4, 5}}, {0, device}, {15, {}}, {9, sample}}));
    ASSERT_EQ(d.status, hubwire::FRAME) << d.error;
    ASSERT_EQ(d.list->numObjects(), 4);
    EXPECT_EQ(d.list->at(0)->getType(), 99u);
    EXPECT_EQ(d.list->at(1)->getType(), cObject::OBJ_DEVICE);
    EXPECT_STREQ(static_cast<cObjectDevice*>(d.list->at(1))->getDeviceLabel(), "Pack A");
    EXPECT_EQ(d.list->at(2)->getType(), 15u);
    EXPECT_EQ(static_cast<cObjectAnalogSample*>(d.list->at(3))->getSeqNum(), 200u);
}

// A value of kMaxBody bytes alone exceeds the body limit once the other fields are added.
// encodeFrame must then return -1 and leave `out` as it was; the leading 7 shows nothing was
// appended, not even partly.
TEST(HubWire, OversizedListsAreNotEncoded)
{
    cObjectList list;
    auto* cap = new cObjectCapability;
    cap->setValue(std::string(hubwire::kMaxBody, 'x').c_str());
    list.add(cap);
    std::vector<unsigned char> out = {7};
    EXPECT_EQ(hubwire::encodeFrame(list, 0, out), -1);
    EXPECT_EQ(out, std::vector<unsigned char>{7});  // nothing appended
    list.deleteObjects();
}

// Random bytes and random damage to valid frames: every result must be one of
// the four, consistent with the input, and decoded objects must be usable.
TEST(HubWire, RandomAndDamagedInputIsSurvived)
{
    // A fixed seed makes the rounds repeatable.
    std::mt19937 rng(20240611);
    std::vector<unsigned char> valid =
        frameOf({makeDevice(), makePort(), makeDInput(), makeDOutput(), makeAInput(), makeAOutput(),
                 makeCapability(), makeSample()});
    for (int round = 0; round < 20000; ++round) {
        std::vector<unsigned char> bytes;
        // Even rounds damage a valid frame: 1 to 4 random bytes are overwritten, and in about a
        // quarter of these rounds the result is also cut to a random shorter length.
        if (round % 2 == 0) {
            bytes = valid;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < flips; ++k)
                bytes[rng() % bytes.size()] = static_cast<unsigned char>(rng());
            if (rng() % 4 == 0)
                bytes.resize(rng() % bytes.size());
        } else {
            // Odd rounds use 0 to 199 random bytes.
            bytes.resize(rng() % 200);
            for (auto& b : bytes)
                b = static_cast<unsigned char>(rng());
            // The length header is made to match the rest, and the version byte is set, so
            // decoding reaches object parsing and does not stop at the length check. For 50 bytes
            // the length is 46: bytes 0 to 2 are zero and byte 3 is 46.
            if (bytes.size() >= 4) {  // a plausible length, so the body gets parsed
                uint32_t len = static_cast<uint32_t>(bytes.size() - 4);
                bytes[0] = 0, bytes[1] = 0, bytes[2] = static_cast<unsigned char>(len >> 8);
                bytes[3] = static_cast<unsigned char>(len);
                if (bytes.size() > 4)
                    bytes[4] = hubwire::kVersion;
            }
        }
        hubwire::Decoded d = decode(bytes);
        switch (d.status) {
        case hubwire::NEED_MORE:
        case hubwire::RESET:
            break;
        case hubwire::SKIP:
            ASSERT_LE(d.frameSize, bytes.size());
            break;
        case hubwire::FRAME:
            ASSERT_LE(d.frameSize, bytes.size());
            ASSERT_NE(d.list, nullptr);
            // Writing a decoded list as JSON touches every field of every object, so a half-built
            // object would show up here.
            EXPECT_FALSE(hubjson::listToText(*d.list).empty());
            break;
        }
    }
}

}  // namespace

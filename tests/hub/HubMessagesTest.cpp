// The hub's requests and settings, as lists sent by a real hub over TCP to
// two devices, and the dispatch of every message and object type.
#include "HubFixture.h"

#include <algorithm>
#include <atomic>

#include "gateway/cObjectList.h"

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Serials of the two devices that SetUp creates; a reply's first `deviceSerial` tells which device
// sent it.
const uint32_t kA = 0x0000A001;
const uint32_t kB = 0x0000B002;
// The largest 32-bit unsigned value, kept as JSON text so it can be spliced into a request as is;
// the cases below use it for "every device" and, as `portId`, for "every port".
const char* kAll = "4294967295";

// Builds a one-object list with msg 1 (a request). `serial` is spliced raw and `extra` goes inside
// the object, so `extra` must start with a comma: req(4, "41", ",\"portId\":3") gives
// {"msg":1,"objects":[{"type":4,"deviceSerial":41,"portId":3}]}.
std::string req(int type, const std::string& serial, const std::string& extra = "")
{
    return "{\"msg\":1,\"objects\":[{\"type\":" + std::to_string(type) +
           ",\"deviceSerial\":" + serial + extra + "}]}";
}

// Two devices on the simulated bus: A for the pack at address 1, B for the one at address 2;
// neither pack is added, so neither has been polled.
class HubMessages : public HubFixture {
protected:
    void SetUp() override
    {
        HubFixture::SetUp();
        a = makeDevice(kA, 1, "Alpha");
        b = makeDevice(kB, 2, "Beta");
        // Drops whatever the devices sent while being created, so the tests see only replies to
        // their own requests.
        hub.clear();
    }

    // Sends `request`, then a request for B's analogue input 8 as a marker,
    // and returns the replies that came before the marker's. The client hands
    // each list to every device before the next, and a device replies while
    // it handles the list: every reply to `request` comes before the
    // marker's, whose reply (one object, from B) no request of these tests
    // gets otherwise.
    std::vector<ReceivedList> repliesTo(const std::string& request)
    {
        // The recorder keeps every list; replies are taken from this index on.
        size_t start = hub.count();
        EXPECT_EQ(hub.send(request), 1);
        EXPECT_EQ(hub.send(req(4, std::to_string(kB), ",\"portId\":8")), 1);
        // Searches from `start` for the one list that matches the marker's reply: one object, type
        // 4, B's serial, port 8. A negative index means it never came.
        int marker = hub.waitFor(
            [](const ReceivedList& l) {
                return l.msg == 1 && l.type(0) == 4 && l.size() == 1 &&
                       static_cast<uint32_t>(l.field(0, "deviceSerial")) == kB && l.field(0, "portId") == 8;
            },
            5000ms * kSlowdown, start);
        EXPECT_GE(marker, 0);
        auto all = hub.lists();
        // If the marker was not found, the range is empty, so the case fails on its count instead
        // of reading past the lists.
        std::vector<ReceivedList> out(all.begin() + start, all.begin() + (marker < 0 ? start : marker));
        return out;
    }

    SouthDevice* a = nullptr;
    SouthDevice* b = nullptr;
};

// One value of `key` per object of the list, in order; a reply naming several ports is compared as
// a whole vector.
std::vector<long long> fieldOf(const ReceivedList& l, const char* key)
{
    std::vector<long long> v;
    for (size_t i = 0; i < l.size(); ++i)
        v.push_back(l.field(i, key));
    return v;
}

TEST_F(HubMessages, RequestsGetTheLiveObjectsOfTheDevicesTheyName)
{
    struct Case {
        const char* what;
        std::string request;
        // Expected replies: serial of the replying device and port ids (or cap ids).
        std::vector<std::pair<uint32_t, std::vector<long long>>> replies;
        const char* key;
    };
    // Port ids of every analogue input (1 to 8) and every digital input (1 to 17) of a device.
    std::vector<long long> all8 = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<long long> all17;
    for (int i = 1; i <= 17; ++i)
        all17.push_back(i);
    // A request for capability 42 is answered with capability 1, the device's only one. Output and
    // sample requests get no reply at all.
    std::vector<Case> cases = {
        {"device, every serial", req(0, kAll), {{kA, {kA}}, {kB, {kB}}}, "deviceSerial"},
        {"device, B only", req(0, std::to_string(kB)), {{kB, {kB}}}, "deviceSerial"},
        {"device, unknown serial", req(0, "77"), {}, "deviceSerial"},
        {"analogue input 3 of A", req(4, std::to_string(kA), ",\"portId\":3"), {{kA, {3}}}, "portId"},
        {"every analogue input of B", req(4, std::to_string(kB), ",\"portId\":4294967295"), {{kB, all8}}, "portId"},
        {"analogue input 99", req(4, kAll, ",\"portId\":99"), {}, "portId"},
        {"digital input 17 everywhere", req(2, kAll, ",\"portId\":17"), {{kA, {17}}, {kB, {17}}}, "portId"},
        {"every digital input of A", req(2, std::to_string(kA), ",\"portId\":4294967295"), {{kA, all17}}, "portId"},
        {"capabilities of A, any id", req(12, std::to_string(kA), ",\"capId\":42"), {{kA, {1}}}, "capId"},
        {"digital outputs", req(3, kAll, ",\"portId\":4294967295"), {}, "portId"},
        {"analogue outputs", req(11, kAll, ",\"portId\":4294967295"), {}, "portId"},
        {"analogue samples", req(9, kAll), {}, "portNum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto replies = repliesTo(c.request);
        // Zero for a serial or port that no device has.
        ASSERT_EQ(replies.size(), c.replies.size());
        // Replies from different devices may interleave; compare per device.
        for (const auto& want : c.replies) {
            bool found = false;
            for (const ReceivedList& r : replies) {
                // Replies are matched to the expected device by the serial of their first object.
                if (static_cast<uint32_t>(r.field(0, "deviceSerial")) != want.first)
                    continue;
                found = true;
                // A reply goes back with the request's own message type.
                EXPECT_EQ(r.msg, cObject::MSG_REQ);
                EXPECT_EQ(fieldOf(r, c.key), want.second);
            }
            EXPECT_TRUE(found) << "no reply from " << want.first;
        }
    }
}

// B has never been polled, so its record still reports status 1, the offline status, alongside the
// fixed port counts.
TEST_F(HubMessages, DeviceReplyCarriesTheCurrentRecord)
{
    auto replies = repliesTo(req(0, std::to_string(kB)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].text(0, "label"), "Beta");
    EXPECT_EQ(replies[0].field(0, "version"), 65793);
    EXPECT_EQ(replies[0].field(0, "status"), 1);
    EXPECT_EQ(replies[0].field(0, "discreteInCount"), 17);
    EXPECT_EQ(replies[0].field(0, "analogInCount"), 8);
}

TEST_F(HubMessages, SampleRateSettingChangesOnlyThePackItNames)
{
    LogCapture log;
    auto set = [&](const std::string& serial, const std::string& port, int rate) {
        hub.send("{\"msg\":0,\"objects\":[{\"type\":4,\"deviceSerial\":" + serial +
                 ",\"portId\":" + port + ",\"sampleRate\":" + std::to_string(rate) + "}]}");
    };
    set(std::to_string(kA), "2", 5);
    // A request no device answers works as a barrier. The setting list went first, and lists are
    // handed out in order, so both devices have handled it once the marker's reply is in.
    repliesTo(req(0, "77"));  // the setting has been handled once this returns
    // Port 2 is the current input, so only A's current changes.
    EXPECT_EQ(a->current->getSampleRate(), 5u);
    EXPECT_EQ(b->current->getSampleRate(), 1u);
    EXPECT_EQ(a->packVoltage->getSampleRate(), 1u);
    // Both devices log the setting; only A applies it.
    EXPECT_EQ(log.count("Set sample rate AnalogueInput[2] 5"), 2);

    set(kAll, kAll, 3);
    repliesTo(req(0, "77"));
    for (SouthDevice* d : {a, b})
        for (AnalogueInput* in : d->analogueInputs)
            EXPECT_EQ(in->getSampleRate(), 3u);
}

TEST_F(HubMessages, DispatchLogsEveryMessageAndObjectType)
{
    struct Case {
        int msg;
        // With -1, the list is sent with no objects.
        int objectType;  // -1: empty list
        std::vector<std::string> lines;
    };
    // The expected lines are exactly the SouthDevice log lines, in order; msg 7 logs only the
    // header line.
    std::vector<Case> cases = {
        {0, -1, {"Objects to handle: 0 with: 0 objects"}},
        {1, -1, {"Objects to handle: 1 with: 0 objects"}},
        {0, 0, {"Objects to handle: 0 with: 1 objects", "Object type: 0", "Not handling this..."}},
        {0, 1, {"Objects to handle: 0 with: 1 objects", "Object type: 1", "OBJ_PORT"}},
        {0, 2, {"Objects to handle: 0 with: 1 objects", "Object type: 2", "MSG_SET:OBJ_PORT_DIN"}},
        {0, 5, {"Objects to handle: 0 with: 1 objects", "Object type: 5", "Not handling this..."}},
        {0, 12, {"Objects to handle: 0 with: 1 objects", "Object type: 12", "OBJ_CAPABILITY"}},
        {0, 14, {"Objects to handle: 0 with: 1 objects", "Object type: 14", "OBJ_NUM_OBJECT_TYPES"}},
        {0, 20, {"Objects to handle: 0 with: 1 objects", "Object type: 20", "Not handling this..."}},
        {1, 5, {"Objects to handle: 1 with: 1 objects", "MSG_REQ: 5 (Not handled)"}},
        {1, 20, {"Objects to handle: 1 with: 1 objects", "MSG_REQ: 20 (Not handled)"}},
        {1, 1, {"Objects to handle: 1 with: 1 objects", "MSG_REQ:OBJ_PORT"}},
        {1, 9, {"Objects to handle: 1 with: 1 objects", "MSG_REQ:OBJ_ANALOG_SAMPLE"}},
        {1, 13, {"Objects to handle: 1 with: 1 objects", "MSG_REQ:OBJ_ADHOC_EVENT"}},
        {2, 0, {"Objects to handle: 2 with: 1 objects", "Handling error message."}},
        {3, -1, {"Objects to handle: 3 with: 0 objects", "Handling event message."}},
        {4, -1, {"Objects to handle: 4 with: 0 objects", "Handling delete message."}},
        {5, -1, {"Objects to handle: 5 with: 0 objects", "Handling reply message."}},
        {7, 0, {"Objects to handle: 7 with: 1 objects"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("msg " + std::to_string(c.msg) + " object " + std::to_string(c.objectType));
        // A fresh capture per case keeps each case's lines apart.
        LogCapture log;
        cObjectList list;
        list.setMsgType(static_cast<unsigned char>(c.msg));
        // The list gets the raw pointer; the unique_ptr owns the object and frees it at the end of
        // the iteration.
        std::unique_ptr<cObject> obj;
        if (c.objectType >= 0) {
            obj.reset(cObject::create(static_cast<uint32_t>(c.objectType)));
            list.add(obj.get());
        }
        // Calls dispatch directly on A, without the hub or the client.
        a->onObjectList(&list);
        EXPECT_EQ(log.messages("SouthDevice"), c.lines);
    }
}

// An object type above the known ones comes first in the list, followed by a request for A's
// record. A reply to that request shows that dispatch went past the unknown type.
TEST_F(HubMessages, ObjectTypesAboveTheKnownOnesReachDispatchOverTheWire)
{
    LogCapture log;
    // The request for A's device record after the unknown object proves the
    // list was delivered whole.
    auto replies = repliesTo("{\"msg\":1,\"objects\":[{\"type\":20},{\"type\":0,\"deviceSerial\":" +
                             std::to_string(kA) + "}]}");
    ASSERT_EQ(replies.size(), 1u);
    auto lines = log.messages("SouthDevice");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Objects to handle: 1 with: 2 objects"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "MSG_REQ: 20 (Not handled)"), lines.end());
}

// Each object of a request list gets its own reply list, in the order of the objects.
TEST_F(HubMessages, SeveralRequestsInOneListGetSeparateRepliesInOrder)
{
    auto replies = repliesTo(
        "{\"msg\":1,\"objects\":[{\"type\":4,\"deviceSerial\":" + std::to_string(kA) +
        ",\"portId\":1},{\"type\":12,\"deviceSerial\":" + std::to_string(kA) + "}]}");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].type(0), cObject::OBJ_PORT_AIN);
    EXPECT_EQ(replies[1].type(0), cObject::OBJ_CAPABILITY);
}

TEST_F(HubMessages, RequestsAreAnsweredWhileAnotherPackBlocksThePoll)
{
    // B's pack is silent: its poll holds the polling thread for seconds.
    packsim::PackConfig silent;
    // Address 2 is B's pack, so B's poll waits on a pack that never answers.
    silent.address = 2;
    silent.silent = true;
    ASSERT_TRUE(sim.addPack(silent));
    // With a divider of 1, the first poll call already reaches the pack.
    b->pollDivider = 1;
    std::atomic<bool> polled{false};
    // The poll runs on its own thread because it blocks until the exchange gives up.
    std::thread poller([&] {
        b->poll();
        polled = true;
    });
    // Inside the first unanswered exchange: the pack has its first request.
    ASSERT_TRUE(sim.waitForRequests(2, 1, 5000ms * kSlowdown));

    // B is included: a request to the device whose own pack is blocking must still be answered at
    // once.
    for (const std::string& serial : {std::to_string(kA), std::to_string(kB)}) {
        size_t start = hub.count();
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(hub.send(req(4, serial, ",\"portId\":4294967295")), 1);
        ASSERT_TRUE(hub.waitCount(start + 1, 5000ms * kSlowdown));
        // Well within the unanswered exchange (about three seconds).
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms * kSlowdown) << serial;
    }
    // The poll is still running, so both replies came from a path that does not wait for it.
    EXPECT_FALSE(polled) << "the replies waited for the poll";
    poller.join();
    // After the silent exchange ends, B is not responding.
    EXPECT_FALSE(b->isResponding());
}

}  // namespace

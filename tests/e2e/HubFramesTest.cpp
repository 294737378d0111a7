// What the hub receives from the daemon, list for list, compared with a
// recording (tests/e2e/hub-frames.golden): the hub hand-off may be made
// cheaper, but no frame, field or order may change. Packs with fixed answers
// make the lists repeatable; each device's lists are compared in order (the
// order between devices follows the device directory's listing).
//
// To record anew after an intended change of what is sent:
//   ZELMOR_RECORD_GOLDEN=1 ./test_e2e --gtest_filter='*HubReceivesTheRecordedLists*'
#include "E2eFixture.h"
#include "Wait.h"

#include <jansson.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

using namespace std::chrono_literals;

namespace {

const uint32_t kAlpha = 0x00A1A1A1;
const uint32_t kGamma = 0x00C3C3C3;
// Per device: the first poll (8 samples, 17 inputs, ONLINE) and two more.
const size_t kEventsPerDevice = 26 + 8 + 8;

std::string goldenPath()
{
    return std::string(ZELMOR_SOURCE_DIR) + "/tests/e2e/hub-frames.golden";
}

// The list as one line: its type and objects, without its times.
std::string line(const ReceivedList& l)
{
    char* objects = json_dumps(l.objects, JSON_COMPACT | JSON_SORT_KEYS);
    std::string out = "{\"msg\":" + std::to_string(l.msg) + ",\"objects\":" + (objects ? objects : "") + "}";
    std::free(objects);
    return out;
}

TEST_F(E2e, HubReceivesTheRecordedListsFrameForFrame)
{
    startBuses(2);
    packsim::PackConfig alpha;
    alpha.address = 1;
    alpha.replyDelayMs = 5;
    alpha.fixedPayload = true;
    // 53.0 V, 2.0 A discharging, 80.00 Ah, 70 cycles, alarm bits 5, 6 and 15.
    alpha.payload = {8, 1, 0x14, 0xB4, 2, 1, 0x74, 0xE0, 4, 1, 0x1F, 0x40, 5, 1, 0, 70,
                     6, 4, 0x60, 0x80, 0, 0};
    packsim::PackConfig gamma = alpha;
    gamma.address = 3;
    gamma.payload = {8, 1, 0x13, 0x88, 2, 1, 0x75, 0x30, 4, 1, 0x27, 0x10, 5, 1, 0, 3};
    ASSERT_TRUE(bus(1).addPack(alpha));
    ASSERT_TRUE(bus(2).addPack(gamma));
    writeDeviceFile({"Alpha", 1, kAlpha, 1, 0});
    writeDeviceFile({"Gamma", 2, kGamma, 3, 0});
    ASSERT_TRUE(startDaemon());

    auto events = [&](uint32_t serial) { return listsOf(serial, 3).size(); };
    ASSERT_TRUE(eventually([&] { return events(kAlpha) >= kEventsPerDevice && events(kGamma) >= kEventsPerDevice; },
                           30000ms * kSlowdown, 20ms))
        << daemon.process().stderrText();
    // Requests, one at a time: the device, its capabilities, its inputs.
    for (uint32_t serial : {kAlpha, kGamma}) {
        for (const char* object : {"{\"type\":0,\"deviceSerial\":%u}",
                                   "{\"type\":12,\"deviceSerial\":%u,\"capId\":4294967295}",
                                   "{\"type\":2,\"deviceSerial\":%u,\"portId\":4294967295}",
                                   "{\"type\":4,\"deviceSerial\":%u,\"portId\":4294967295}"}) {
            char obj[128];
            std::snprintf(obj, sizeof obj, object, serial);
            size_t mark = hub.count();
            ASSERT_EQ(hub.send(std::string("{\"msg\":1,\"objects\":[") + obj + "]}"), 1);
            ASSERT_GE(hub.waitFor([](const ReceivedList& l) { return l.msg == 1; }, 5000ms * kSlowdown, mark),
                      0)
                << obj;
        }
    }

    std::ostringstream got;
    for (uint32_t serial : {kAlpha, kGamma}) {
        std::vector<ReceivedList> lists = listsOf(serial);
        size_t n = 0;
        for (const ReceivedList& l : lists) {
            if (l.msg == 3 && n++ >= kEventsPerDevice)
                continue;  // later polls: how many depends on timing
            got << line(l) << "\n";
        }
    }
    if (std::getenv("ZELMOR_RECORD_GOLDEN")) {
        std::ofstream(goldenPath()) << got.str();
        GTEST_SKIP() << "recorded " << goldenPath();
    }
    std::ifstream in(goldenPath());
    ASSERT_TRUE(in) << goldenPath();
    std::stringstream want;
    want << in.rdbuf();
    std::istringstream w(want.str()), g(got.str());
    std::string a, b;
    for (int i = 1;; ++i) {
        bool moreW = static_cast<bool>(std::getline(w, a));
        bool moreG = static_cast<bool>(std::getline(g, b));
        if (!moreW && !moreG)
            break;
        ASSERT_EQ(moreW ? a : "(end)", moreG ? b : "(end)") << "list " << i;
    }
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
}

}  // namespace

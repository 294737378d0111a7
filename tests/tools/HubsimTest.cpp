// zelmor-hubsim as a program, talking to a real cObjectClient.
#include "HubTestUtil.h"
#include "LiveView.h"

#include <cctype>

#include "gateway/cConfig.h"
#include "gateway/cObject.h"
#include "gateway/cObjectClient.h"
#include "gateway/cObjectList.h"

#include "Net.h"
#include "Process.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <csignal>

using namespace hubtest;
using namespace std::chrono_literals;

namespace {

// Substring test shared by the wait predicates and expectations below; an empty `part` always
// matches.
bool contains(const std::string& line, const std::string& part)
{
    return line.find(part) != std::string::npos;
}

// Starts the simulator on a free port and connects a client to it.
class Hubsim : public ::testing::Test {
protected:
    // The order matters: the client connects only after the simulator's stderr shows it listening
    // on this port, and SetUp returns only once the simulator reports its first south client, so
    // each test starts with exactly one connected client numbered 1.
    void SetUp() override
    {
        cConfig::clear();
        // The program path is fixed at compile time by ZELMOR_BINARY_DIR, and the port is the one
        // picked when the fixture was built.
        ASSERT_TRUE(sim.start({ZELMOR_BINARY_DIR "/bin/zelmor-hubsim", "--port", std::to_string(port)}));
        // waitStderr gives a non-negative index when a line matches within the time limit; on
        // failure the full stderr is streamed into the message.
        ASSERT_GE(sim.waitStderr([&](const std::string& l) { return contains(l, "Listening on 127.0.0.1:" + std::to_string(port)); }, 10s), 0)
            << sim.stderrText();
        // The listener is registered before start so that no message arriving right after the
        // connect is missed.
        client.addListener(&listener);
        ASSERT_EQ(client.start("127.0.0.1", port), 1);
        ASSERT_GE(sim.waitStderr([](const std::string& l) { return contains(l, "South client 1 connected from"); }, 10s), 0)
            << sim.stderrText();
    }
    // Sends SIGTERM and requires exit status 0 within ten seconds; an ASSERT failing here returns
    // only from this helper, not from the test.
    void expectCleanStop()
    {
        ASSERT_TRUE(sim.signal(SIGTERM));
        EXPECT_EQ(sim.wait(10s), 0);
    }

    // Chosen once per test as the fixture is constructed, before SetUp, so the command line and
    // the expected "Listening on" text agree.
    int port = freeTcpPort();
    Process sim;
    Listener listener;
    cObjectClient client;
};

TEST_F(Hubsim, SendsInputLinesToClientsAndPrintsWhatItReceives)
{
    // A stdin line with msg 1 reaches the client as a request; the trailing comma in the expected
    // text allows more fields after the serial.
    ASSERT_TRUE(sim.writeStdin(R"({"msg":1,"objects":[{"type":0,"deviceSerial":4294967295}]})" "\n"));
    ASSERT_TRUE(listener.seen.waitCount(1));
    Seen request = listener.seen.all()[0];
    EXPECT_EQ(request.msgType, cObject::MSG_REQ);
    EXPECT_TRUE(contains(request.json, R"({"type":0,"deviceSerial":4294967295,)")) << request.json;

    cObjectList list;
    list.setMsgType(cObject::MSG_EVENT);
    std::unique_ptr<cObjectDevice> device(makeDevice());
    list.add(device.get());
    // Taken before sending so the "sent" stamp the simulator prints can be checked to be no
    // earlier than this moment.
    const uint64_t before = hubwire::nowMs();
    ASSERT_EQ(client.send(&list), 1);

    // The first non-empty stdout line is the simulator's print of the event it received.
    int at = sim.waitStdout([](const std::string& l) { return !l.empty(); }, 10s);
    ASSERT_GE(at, 0) << sim.stderrText();
    const std::string line = sim.stdoutLines()[static_cast<size_t>(at)];
    // rfind with position 0 is a prefix test: the line starts with the event's type and the device
    // built by makeDevice, including its label.
    EXPECT_EQ(line.rfind(R"({"msg":3,"objects":[{"type":0,"deviceSerial":305419896,"label":"Pack A",)", 0), 0u)
        << line;
    // The timestamps are read with jansson; root is released before the comparisons so a failing
    // EXPECT leaks nothing, and a missing key reads as 0, which fails the "sent" check.
    json_t* root = json_loads(line.c_str(), 0, nullptr);
    ASSERT_NE(root, nullptr) << line;
    json_int_t sent = json_integer_value(json_object_get(root, "sent"));
    json_int_t received = json_integer_value(json_object_get(root, "received"));
    json_decref(root);
    EXPECT_GE(sent, static_cast<json_int_t>(before));
    EXPECT_GE(received, sent);
    expectCleanStop();
}

TEST_F(Hubsim, ReportsBadLinesSendsNothingForThemAndOutlivesItsInput)
{
    ASSERT_TRUE(sim.writeStdin("{\"msg\":1,\n"));
    ASSERT_TRUE(sim.writeStdin(R"({"msg":1,"objects":[{"type":-1}]})" "\n"));
    ASSERT_TRUE(sim.writeStdin(R"({"msg":0,"objects":[{"type":4,"deviceSerial":7,"portId":2,"sampleRate":5}]})" "\n"));
    // Closing stdin gives the simulator end of input; the rest of the test shows that this does
    // not stop it.
    sim.closeStdin();
    ASSERT_GE(sim.waitStderr([](const std::string& l) { return contains(l, "line 1: not valid JSON"); }, 10s), 0)
        << sim.stderrText();
    ASSERT_GE(sim.waitStderr([](const std::string& l) { return contains(l, "line 2: objects[0]: \"type\" must be"); }, 10s), 0)
        << sim.stderrText();

    // Only the valid third line produces a message, seen as MSG_SET.
    ASSERT_TRUE(listener.seen.waitCount(1));
    Seen got = listener.seen.all()[0];
    EXPECT_EQ(got.msgType, cObject::MSG_SET);
    // An empty portLabel is serialized even though the input line gave none.
    EXPECT_TRUE(contains(got.json, R"("portId":2,"portLabel":"","deviceSerial":7,"sampleRate":5)")) << got.json;

    // The end of standard input does not end the hub: a new client is served.
    cObjectClient second;
    ASSERT_EQ(second.start("127.0.0.1", port), 1);
    // The second connection is numbered 2, which shows the hub is still accepting clients.
    ASSERT_GE(sim.waitStderr([](const std::string& l) { return contains(l, "South client 2 connected from"); }, 10s), 0);
    EXPECT_TRUE(sim.running());
    EXPECT_EQ(listener.seen.count(), 1u);  // nothing was sent for the bad lines
    expectCleanStop();
}

TEST(HubsimLiveView, ShowsDevicesWithTheirValuesAndSetInputs)
{
    LiveView view;
    cObjectList list;
    list.setMsgType(cObject::MSG_REQ);
    std::unique_ptr<cObjectDevice> device(makeDevice());
    device->setDeviceSerial(77);
    std::unique_ptr<cObjectAInput> voltage(makeAInput());
    std::unique_ptr<cObjectDInput> charging(makeDInput());
    std::unique_ptr<cObjectDInput> quiet(makeDInput());
    quiet->setPortId(10);
    quiet->setPortLabel("Discharging");
    quiet->setInputState(cObject::IO_OFF);
    std::unique_ptr<cObjectCapability> cap(makeCapability());
    list.add(device.get());
    list.add(voltage.get());
    list.add(charging.get());
    list.add(quiet.get());
    list.add(cap.get());
    // update takes the list and a time stamp; takeDirty reports a change once and then clears it,
    // so the second call is false.
    view.update(list, 1000);
    EXPECT_TRUE(view.takeDirty());
    EXPECT_FALSE(view.takeDirty());

    cObjectList event;  // a later sample replaces the value; labels stay
    // Serial 77 and port 1 match the device and analogue input added above, so the sample replaces
    // that input's value.
    std::unique_ptr<cObjectAnalogSample> sample(makeSample(77, 1, 51.25f));
    sample->setPortNum(1);
    event.add(sample.get());
    view.update(event, 2000);

    std::string screen = view.render("hub", 1, 3000);
    // The screen starts with cursor-home, so each render redraws in place.
    EXPECT_EQ(screen.rfind("\x1b[H", 0), 0u);
    // One row: number, serial, label, status, values, set inputs.
    EXPECT_TRUE(contains(screen, " 1 0x0000004D Pack A")) << screen;
    EXPECT_TRUE(contains(screen, "ONLINE")) << screen;
    EXPECT_TRUE(contains(screen, "51.25")) << screen;
    // "\x1b[K" erases to the end of the line after the list of set inputs; quiet was set IO_OFF,
    // so its label "Discharging" must not appear.
    EXPECT_TRUE(contains(screen, "  Charging\x1b[K")) << screen;
    EXPECT_FALSE(contains(screen, "Discharging")) << screen;
    EXPECT_FALSE(contains(screen, "Address: -3")) << screen;

    // Details on request.
    EXPECT_TRUE(view.takeCommand(" 1 "));
    EXPECT_FALSE(view.takeCommand("{\"msg\":1}"));
    screen = view.render("hub", 1, 3000);
    EXPECT_TRUE(contains(screen, "Device 1: 0x0000004D \"Pack A\"")) << screen;
    EXPECT_TRUE(contains(screen, "Address: -3")) << screen;
    EXPECT_TRUE(contains(screen, "Pack Voltage")) << screen;
    EXPECT_TRUE(contains(screen, "51.250 V")) << screen;
    EXPECT_TRUE(contains(screen, "Set inputs: Charging\x1b[K")) << screen;
}

// Eight devices with every port, one of them in detail: at most 24 rows of
// at most 80 columns.
TEST(HubsimLiveView, EightDevicesWithDetailsFitAnEightyByTwentyFourTerminal)
{
    LiveView view;
    const char* analogues[] = {"Pack Voltage", "Current", "Temperature", "Remaining Capacity",
                               "Cycles", "SOH", "SOC", "TTD"};
    for (uint32_t d = 0; d < 8; ++d) {
        cObjectList list;
        // keep owns the objects made by the factory functions for this iteration, while the list
        // is given only raw pointers.
        std::vector<std::unique_ptr<cObject>> keep;
        auto* device = makeDevice();
        device->setDeviceSerial(0x10000000 + d);
        device->setDeviceLabel(("A rather long pack label " + std::to_string(d)).c_str());
        keep.emplace_back(device);
        list.add(device);
        for (uint32_t p = 1; p <= 8; ++p) {
            auto* a = makeAInput();
            a->setDeviceSerial(0x10000000 + d);
            a->setPortId(p);
            a->setPortLabel(analogues[p - 1]);
            a->setSampledValue(-1234.5f);
            keep.emplace_back(a);
            list.add(a);
        }
        for (uint32_t p = 1; p <= 17; ++p) {
            auto* i = makeDInput();
            i->setDeviceSerial(0x10000000 + d);
            i->setPortId(p);
            i->setPortLabel(("Input number " + std::to_string(p)).c_str());
            i->setInputState(cObject::IO_ON);
            keep.emplace_back(i);
            list.add(i);
        }
        view.update(list, 1000);
    }
    // Selects the eighth device, built with d = 7, so its details show serial 0x10000000 + 7 =
    // 0x10000007.
    view.select(8);
    std::string screen = view.render("zelmor-hubsim on 127.0.0.1:50000", 1, 3000, 80);
    // Visible text only: escape sequences take no columns.
    std::vector<std::string> rows;
    std::string visible;
    for (size_t i = 0; i < screen.size(); ++i) {
        // Skips from ESC up to the first letter, which ends sequences such as "\x1b[H" and
        // "\x1b[K"; the loop's ++i then steps past that letter.
        if (screen[i] == '\x1b') {
            while (i < screen.size() && !std::isalpha(static_cast<unsigned char>(screen[i])))
                ++i;
            continue;
        }
        if (screen[i] == '\n') {
            rows.push_back(visible);
            visible.clear();
        } else {
            visible += screen[i];
        }
    }
    rows.push_back(visible);  // the last row has no newline
    EXPECT_LE(rows.size(), 23u) << screen;  // the 24th line stays free for typing
    EXPECT_TRUE(contains(screen, "Set inputs: Input number 1, ")) << screen;
    for (const std::string& r : rows)
        EXPECT_LE(r.size(), 80u) << r;
    EXPECT_TRUE(contains(screen, "Device 8: 0x10000007")) << screen;
}

}  // namespace

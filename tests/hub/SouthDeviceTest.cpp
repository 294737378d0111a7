// SouthDevice: its object set, the polling cycle and online state, and the
// hub's requests and settings, against a real hub connection and simulated
// packs on a pseudo-terminal.
#include "HubFixture.h"

#include "gateway/cObjectList.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const uint32_t kSerialA = 0x0000A001;
const uint32_t kSerialB = 0x0000B002;

// Port numbers of the first objects of lists [from, to).
std::vector<int> portNums(const std::vector<ReceivedList>& lists, size_t from, size_t to)
{
    std::vector<int> out;
    for (size_t i = from; i < to; ++i)
        out.push_back(static_cast<int>(lists[i].field(0, "portNum")));
    return out;
}

TEST(SouthDeviceObjects, EveryPackGetsTheSameFixedSet)
{
    cObjectClient client;  // not started: sends only queue
    // The device takes its serial and label from the battery, and its one capability's value is
    // the battery's address, -5, as text.
    SouthDevice dev(&client, 65793, new ZelmorBattery("Rack 1", "/dev/ttyS2", 0x1234, -5, 600));

    EXPECT_EQ(dev.getDeviceSerial(), 0x1234u);
    EXPECT_STREQ(dev.getDeviceLabel(), "Rack 1");
    EXPECT_EQ(dev.getVersion(), 65793u);
    EXPECT_EQ(dev.getDeviceStatus(), cObject::STATUS_OFFLINE);
    EXPECT_EQ(dev.getDiscreteInCount(), 17u);
    EXPECT_EQ(dev.getDiscreteOutCount(), 0u);
    EXPECT_EQ(dev.getAnalogInCount(), 8u);
    EXPECT_EQ(dev.getAnalogOutCount(), 0u);
    EXPECT_FALSE(dev.isResponding());

    ASSERT_EQ(dev.capabilities.size(), 1u);
    EXPECT_EQ(dev.capabilities[0]->getCapId(), 1u);
    EXPECT_STREQ(dev.capabilities[0]->getLabel(), "Address");
    EXPECT_STREQ(dev.capabilities[0]->getValue(), "-5");

    const char* din[] = {"Charge MOS", "Discharge MOS", "Voltage Module", "NTC Line Disconnected",
                         "Current Module", "Charge Source Reversed", "Discharge OT", "Discharge UT",
                         "Charging", "Discharging", "Short Current", "Over Current",
                         "Over Voltage", "Under Voltage", "Charge OT", "Charge UT", "Antitheft"};
    ASSERT_EQ(dev.digitalInputs.size(), 17u);
    for (uint32_t i = 0; i < 17; ++i) {
        EXPECT_EQ(dev.digitalInputs[i]->getPortId(), i + 1);
        // The alarm inputs are the same objects as the digital inputs, in port order.
        EXPECT_EQ(dev.alarmInputs[i], dev.digitalInputs[i]);
        EXPECT_STREQ(dev.digitalInputs[i]->getPortLabel(), din[i]);
        EXPECT_EQ(dev.digitalInputs[i]->getDeviceSerial(), 0x1234u);
    }

    struct { const char* label; const char* unit; float gain; } ain[] = {
        {"Pack Voltage", "V", 1}, {"Current", "A", 1}, {"Temperature", "C", 1},
        {"Remaining Capacity", "AH", 1}, {"Cycles", "", 1}, {"SOH", "%", 1}, {"SOC", "%", 1},
        {"TTD", "h", -1}};
    ASSERT_EQ(dev.analogueInputs.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(dev.analogueInputs[i]->getPortId(), i + 1);
        EXPECT_STREQ(dev.analogueInputs[i]->getPortLabel(), ain[i].label);
        EXPECT_STREQ(dev.analogueInputs[i]->getDisplayUnit(), ain[i].unit);
        EXPECT_EQ(dev.analogueInputs[i]->getGain(), ain[i].gain);
        EXPECT_EQ(dev.analogueInputs[i]->getSampleRate(), 1u);
    }
    // TTD is the last analogue input, the composite of remaining capacity over current.
    EXPECT_EQ(dev.ttd, dev.analogueInputs[7]);
    EXPECT_EQ(dev.ttd->first, dev.remainingCapacity);
    EXPECT_EQ(dev.ttd->second, dev.current);
}

using SouthDevicePoll = HubFixture;

TEST_F(SouthDevicePoll, AnsweredPollsSendSamplesInputsAndStatusInOrder)
{
    LogCapture log;
    Telemetry t;
    t.current = 2.0;
    t.capacity = 100.0;
    t.alarms[1] = 0x80;  // bit 15: anti-theft
    t.alarms[3] = 0x01;  // bit 24: charging
    addPack(1, t);
    SouthDevice* dev = makeDevice(kSerialA, 1, "Alpha");
    hub.clear();

    // With the default divider, ticks 1 to 29 do not touch the pack; only tick 30 polls it.
    for (int tick = 1; tick < 30; ++tick)
        dev->poll();
    EXPECT_EQ(log.count("Sample device Alpha"), 0);
    dev->poll();  // tick 30
    EXPECT_EQ(log.count("Sample device Alpha"), 1);
    EXPECT_TRUE(dev->isResponding());
    EXPECT_EQ(log.count("Device Alpha ONLINE", "SouthDevice"), 1);

    // One poll: 8 analogue samples, 17 digital inputs and 1 device status, 26 lists in all.
    ASSERT_TRUE(hub.waitCount(8 + 17 + 1, 5000ms * kSlowdown));
    auto lists = hub.lists();
    for (const ReceivedList& l : lists) {
        EXPECT_EQ(l.msg, cObject::MSG_EVENT);
        EXPECT_EQ(l.size(), 1u);
    }
    // Pack Voltage, Temperature, Current, Remaining Capacity, Cycles, SOC, SOH, TTD.
    EXPECT_EQ(portNums(lists, 0, 8), (std::vector<int>{1, 3, 2, 4, 5, 7, 6, 8}));
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(lists[i].type(0), cObject::OBJ_ANALOG_SAMPLE);
        EXPECT_EQ(lists[i].field(0, "seqNum"), 0);
        EXPECT_EQ(lists[i].field(0, "deviceSerial"), kSerialA);
    }
    EXPECT_NEAR(lists[0].number(0, "sample"), 53.0, 1e-3);
    EXPECT_NEAR(lists[2].number(0, "sample"), 2.0, 1e-3);
    EXPECT_NEAR(lists[7].number(0, "sample"), 50.0, 1e-3);  // TTD: 100 Ah / 2 A

    // The digital inputs in the order they are set, Antitheft seventh.
    std::vector<int> dinOrder;
    for (size_t i = 8; i < 25; ++i) {
        EXPECT_EQ(lists[i].type(0), cObject::OBJ_PORT_DIN);
        dinOrder.push_back(static_cast<int>(lists[i].field(0, "portId")));
        long long state = lists[i].field(0, "inputState");
        int port = dinOrder.back();
        // Only charging (port 9) and anti-theft (port 17) are ON (1); every other input is OFF
        // (2).
        EXPECT_EQ(state, (port == 17 || port == 9) ? 1 : 2) << "port " << port;
    }
    EXPECT_EQ(dinOrder, (std::vector<int>{1, 2, 3, 4, 5, 6, 17, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(lists[25].type(0), cObject::OBJ_DEVICE);
    // Status 2: the device has just come online.
    EXPECT_EQ(lists[25].field(0, "status"), 2);

    // The pack reported its lock: the battery released it in the same poll.
    EXPECT_EQ(sim.locked(1), 0);

    // The next poll: eight samples numbered 1, only the changed input, no status.
    t.alarms[3] = 0x02;  // charging off, discharging on
    setTelemetry(1, t);
    hub.clear();
    // Ticks until the pack is actually polled.
    pollOnce(dev);
    // A marker sent after the poll arrives after all the poll sent.
    {
        cObjectList marker;
        marker.setMsgType(cObject::MSG_REQ);
        cObjectDevice device;
        // A serial that no device has, so the list is only a marker and nothing answers it.
        device.setDeviceSerial(0x4D41524B);
        marker.add(&device);
        ASSERT_EQ(client->send(&marker), 1);
    }
    ASSERT_GE(hub.waitFor([](const ReceivedList& l) { return l.field(0, "deviceSerial") == 0x4D41524B; },
                          5000ms * kSlowdown),
              0);
    lists = hub.lists();
    // The recorder also holds the client's own marker: 8 samples, the 2 inputs that changed, and
    // the marker make 11.
    ASSERT_EQ(lists.size(), 11u);  // nothing else followed
    lists.pop_back();
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(lists[i].field(0, "seqNum"), 1);
    // Charging (9) went OFF and discharging (10) went ON; the 15 inputs that did not change were
    // not sent.
    EXPECT_EQ(lists[8].field(0, "portId"), 9);
    EXPECT_EQ(lists[8].field(0, "inputState"), 2);
    EXPECT_EQ(lists[9].field(0, "portId"), 10);
    EXPECT_EQ(lists[9].field(0, "inputState"), 1);
}

TEST_F(SouthDevicePoll, TimeToDischargeIsNaNWhenNoCurrentFlows)
{
    Telemetry t;
    t.current = 0.0;
    addPack(1, t);
    SouthDevice* dev = makeDevice(kSerialA, 1);
    // One poll call reaches the pack.
    dev->pollDivider = 1;
    hub.clear();
    dev->poll();
    int i = hub.waitFor([](const ReceivedList& l) { return l.field(0, "portNum") == 8; },
                        5000ms * kSlowdown);
    ASSERT_GE(i, 0);
    json_t* sample = json_object_get(hub.lists()[i].object(0), "sample");
    // With no current, TTD's division by 0 sends null.
    EXPECT_TRUE(json_is_null(sample));
}

TEST_F(SouthDevicePoll, OfflineAtTheSeventhUnansweredPollAndOnlineAtTheNextAnswer)
{
    LogCapture log;
    SouthDevice* dev = onlineDevice(kSerialA, 1, "Alpha");

    // The bus goes away: every exchange fails at once, without I/O.
    ZelmorBattery* battery = dev->getBattery();
    // Detaching keeps the descriptor, so the same bus can be attached again later.
    int fd = battery->bus.detach();
    auto silentPolls = [&](int n) {
        for (int i = 0; i < n; ++i)
            dev->poll();
    };
    silentPolls(6);
    EXPECT_FALSE(dev->isResponding());
    // Six failed polls clear the responding flag but leave the device ONLINE.
    EXPECT_EQ(dev->status(), cObject::STATUS_ONLINE);
    EXPECT_EQ(log.count("Device Alpha OFFLINE"), 0);
    silentPolls(1);  // the seventh
    EXPECT_EQ(dev->status(), cObject::STATUS_OFFLINE);
    EXPECT_EQ(log.count("Device Alpha OFFLINE"), 1);
    // Further failures do not log OFFLINE again.
    silentPolls(3);
    EXPECT_EQ(log.count("Device Alpha OFFLINE"), 1);

    battery->bus.attach(fd);
    dev->poll();
    EXPECT_TRUE(dev->isResponding());
    // The second ONLINE line; the first came from `onlineDevice`.
    EXPECT_EQ(log.count("Device Alpha ONLINE"), 2);

    // One answer among silent polls starts the count again.
    battery->bus.detach();
    silentPolls(5);
    battery->bus.attach(fd);
    dev->poll();
    battery->bus.detach();
    // The answer reset the count, so six more failures still leave the device ONLINE and the
    // seventh turns it OFFLINE.
    silentPolls(6);
    EXPECT_EQ(dev->status(), cObject::STATUS_ONLINE);
    silentPolls(1);
    EXPECT_EQ(dev->status(), cObject::STATUS_OFFLINE);
    battery->bus.attach(fd);

    // Status events on the hub: online, offline, online, offline.
    std::vector<long long> statuses;
    // The predicate is never true: this is a 300 ms pause for the status events to arrive.
    hub.waitFor([](const ReceivedList&) { return false; }, 300ms);
    for (const ReceivedList& l : hub.lists())
        if (l.type(0) == cObject::OBJ_DEVICE)
            statuses.push_back(l.field(0, "status"));
    // 2 is online and 1 is offline; failures past the seventh send no further events.
    EXPECT_EQ(statuses, (std::vector<long long>{2, 1, 2, 1}));
}

TEST_F(SouthDevicePoll, APackThatNeverAnswersSendsNoStatusAndIsDestroyedQuietly)
{
    LogCapture log;
    auto* battery = new ZelmorBattery("Ghost", "/dev/ttyS1", kSerialB, 9, 0);  // no bus
    auto dev = std::make_unique<SouthDevice>(client.get(), 65793, battery);
    // Every call polls the pack that is not there.
    dev->pollDivider = 1;
    hub.clear();
    for (int i = 0; i < 10; ++i)
        dev->poll();
    EXPECT_FALSE(dev->isResponding());
    dev.reset();
    // A device that never came online reports no OFFLINE when destroyed and sends nothing to the
    // hub.
    EXPECT_EQ(log.count("Device Ghost OFFLINE"), 0);
    hub.waitFor([](const ReceivedList&) { return false; }, 300ms);
    EXPECT_EQ(hub.count(), 0u);
}

TEST_F(SouthDevicePoll, DestroyingAnOnlineDeviceReportsOfflineBeforeTheBatteryGoes)
{
    LogCapture log;
    onlineDevice(kSerialA, 1, "Alpha");
    ASSERT_GE(hub.waitFor([](const ReceivedList& l) { return l.type(0) == cObject::OBJ_DEVICE; },
                          5000ms * kSlowdown),
              0);
    hub.clear();
    auto t0 = std::chrono::steady_clock::now();
    // Destroys the devices the fixture owns, and with them their batteries.
    devices.clear();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);  // it waits one second

    auto msgs = log.messages();
    auto at = [&](const std::string& m) {
        return std::find(msgs.begin(), msgs.end(), m) - msgs.begin();
    };
    ASSERT_LT(at("Device Alpha OFFLINE"), static_cast<long>(msgs.size()));
    // OFFLINE is logged before the battery is destroyed.
    EXPECT_LT(at("Device Alpha OFFLINE"), at("Battery Alpha destroyed"));
    ASSERT_TRUE(hub.waitCount(1, 5000ms));
    auto lists = hub.lists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].msg, cObject::MSG_EVENT);
    // The one list sent is the offline status event (status 1).
    EXPECT_EQ(lists[0].field(0, "status"), 1);
}

}  // namespace

// The ports' sending rules: digital inputs on change, analogue inputs under
// the sampling rule, composites computed from their operands.
#include "HubRecorder.h"
#include "LogCapture.h"

#include "gateway/cObjectClient.h"
#include "hub/Ports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace std::chrono_literals;

namespace {

// A started client connected to a recording hub, with no SouthDevice: ports send through the
// client directly.
class Ports : public ::testing::Test {
protected:
    void SetUp() override
    {
        client.start("127.0.0.1", hub.port());
        // The client has connected before any test sends.
        ASSERT_TRUE(hub.waitClients(1, 5000ms));
    }
    // Waits for `n` lists, then a moment more to see that nothing else comes.
    std::vector<ReceivedList> settle(size_t n)
    {
        EXPECT_TRUE(hub.waitCount(n, 5000ms));
        // This result is ignored; the call only lingers 200 ms so that a surplus list would show
        // up in the count.
        hub.waitCount(n + 1, 200ms);
        return hub.lists();
    }

    HubRecorder hub;
    cObjectClient client;
};

TEST_F(Ports, ConstantRateSendsEveryValueWithWrappingSequenceNumbers)
{
    LogCapture log;
    AnalogueInput in(7, 3, "Temperature", "C", 1, 1.0, 0.0);
    // 300 values at rate 1 are all sent. `seqNum` wraps at 256, so value 256 goes out as 0 and
    // value 299 as 43.
    for (int i = 0; i < 300; ++i)
        in.sample(&client, static_cast<float>(i));
    auto lists = settle(300);
    ASSERT_EQ(lists.size(), 300u);
    for (size_t i = 0; i < lists.size(); ++i) {
        EXPECT_EQ(lists[i].msg, cObject::MSG_EVENT);
        EXPECT_EQ(lists[i].type(0), cObject::OBJ_ANALOG_SAMPLE);
        EXPECT_EQ(lists[i].field(0, "seqNum"), static_cast<long long>(i % 256));
        EXPECT_EQ(lists[i].field(0, "portNum"), 3);
        EXPECT_EQ(lists[i].field(0, "deviceSerial"), 7);
        EXPECT_EQ(lists[i].number(0, "sample"), static_cast<double>(i));
    }
    auto msgs = log.messages("AnalogueInput");
    ASSERT_GE(msgs.size(), 4u);
    EXPECT_EQ(msgs[0], "Sample[0]: 0.000");
    EXPECT_EQ(msgs[1], "Index 0");
    // The history index cycles through 32 slots: the 33rd value logs "Index 0" again, and each of
    // the 300 values logs one index line.
    int index = 0;
    for (const std::string& m : msgs) {
        if (m.rfind("Index ", 0) == 0) {
            EXPECT_EQ(m, "Index " + std::to_string(index++ % 32));
        }
    }
    EXPECT_EQ(index, 300);
    EXPECT_EQ(in.getSampledValue(), 299.0f);
}

TEST_F(Ports, RaisingTheRateDropsTheNextValueOnly)
{
    LogCapture log;
    AnalogueInput in(7, 1, "Pack Voltage", "V", 1, 1.0, 0.0);
    in.sample(&client, 50.0f);
    // After one accepted value at rate 1, `rateCount` is 60.
    EXPECT_EQ(in.rateCount, 60u);

    in.setSampleRate(2);
    // At rate 2 the log shows a rate of 120, which `rateCount` 60 is below, so 51 is dropped.
    // `rateCount` becomes 180 while `seqNum`, `historyIndex` and the sampled value stay where 50
    // left them.
    in.sample(&client, 51.0f);  // too early
    EXPECT_EQ(log.count("Sample too SOON rateCount:60  < sample:2. rate 120"), 1);
    EXPECT_EQ(in.rateCount, 180u);
    EXPECT_EQ(in.seqNum, 1);
    EXPECT_EQ(in.historyIndex, 1);
    EXPECT_EQ(in.getSampledValue(), 50.0f);

    in.sample(&client, 52.0f);  // accepted again
    // 180 is not below 120, so 52 is sent and `rateCount` is 120 again.
    EXPECT_EQ(in.rateCount, 120u);

    // Lowering the rate, or a rate of 0, never drops a value.
    in.setSampleRate(1);
    in.sample(&client, 53.0f);
    in.setSampleRate(0);
    in.sample(&client, 54.0f);
    in.sample(&client, 55.0f);

    auto lists = settle(5);
    std::vector<double> sent;
    std::vector<long long> seqs;
    for (const ReceivedList& l : lists) {
        sent.push_back(l.number(0, "sample"));
        seqs.push_back(l.field(0, "seqNum"));
    }
    EXPECT_EQ(sent, (std::vector<double>{50, 52, 53, 54, 55}));
    // 51 took no sequence number: the five sent values are numbered 0 to 4 without a gap.
    EXPECT_EQ(seqs, (std::vector<long long>{0, 1, 2, 3, 4}));
}

TEST_F(Ports, CompositeComputesFromItsOperandsWithTheirGainAndOffset)
{
    struct Case {
        int operation;
        float a, gainA, offsetA, b;
        double expected;  // NaN: null on the hub
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Operation 0 divides `a`, after its gain and offset, by `b`; division by 0 gives null.
    // Operation 1 multiplies, 3 × -2 = -6. Operation 7 gives 0.
    std::vector<Case> cases = {
        {0, 100.0f, 1.0f, 0.0f, 4.0f, 25.0},
        {0, 100.0f, 1.0f, 0.0f, 0.0f, nan},
        {0, 10.0f, 2.0f, 5.0f, 5.0f, 5.0},  // (10 x 2 + 5) / 5
        {1, 3.0f, 1.0f, 0.0f, -2.0f, -6.0},
        {7, 3.0f, 1.0f, 0.0f, 2.0f, 0.0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        AnalogueInput first(1, 4, "Remaining Capacity", "AH", 1, c.gainA, c.offsetA);
        AnalogueInput second(1, 2, "Current", "A", 1, 1.0, 0.0);
        first.setSampledValue(c.a);
        second.setSampledValue(c.b);
        CompositeAnalogInput ttd(1, 8, "TTD", "h", &first, &second, c.operation);
        // The composite reports a gain of -1, the same gain the device's TTD port has.
        EXPECT_EQ(ttd.getGain(), -1.0f);
        EXPECT_EQ(ttd.getSampleRate(), 1u);
        // Each case counts only its own list.
        hub.clear();
        ttd.sample(&client);
        auto lists = settle(1);
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_EQ(lists[0].field(0, "portNum"), 8);
        if (std::isnan(c.expected)) {
            // A NaN result reaches the hub as JSON null, not as a number.
            EXPECT_TRUE(json_is_null(json_object_get(lists[0].object(0), "sample")));
        } else {
            EXPECT_NEAR(lists[0].number(0, "sample"), c.expected, 1e-6);
        }
    }
}

TEST_F(Ports, DigitalInputIsSentOnlyWhenItsStateChanges)
{
    DigitalInput in(9, 17, "Antitheft");
    // The input starts in neither state, so the first IO_OFF is a change. The later repeats are
    // not, leaving two lists: OFF (state 2), then ON (state 1).
    in.setState(cObject::IO_OFF, &client);  // from the initial state: a change
    in.setState(cObject::IO_OFF, &client);
    in.setState(cObject::IO_ON, &client);
    in.setState(cObject::IO_ON, &client);
    auto lists = settle(2);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].msg, cObject::MSG_EVENT);
    EXPECT_EQ(lists[0].type(0), cObject::OBJ_PORT_DIN);
    EXPECT_EQ(lists[0].text(0, "portLabel"), "Antitheft");
    EXPECT_EQ(lists[0].field(0, "inputState"), 2);
    EXPECT_EQ(lists[1].field(0, "inputState"), 1);
}

}  // namespace

// How the buses find their LEDs on the board and which devices they list.
#include "FakeBoard.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "TestDevices.h"

#include "gateway/cConfig.h"
#include "led/BUSflasher.h"
#include "led/LEDflasher.h"
#include "led/cLED.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>

namespace {

// Each test gets a FakeBoard with the eight default LEDs, a temporary directory for config files
// and captured logs; the config is cleared before and after, so a loaded file never reaches
// another test.
class LEDMapping : public ::testing::Test {
protected:
    void SetUp() override
    {
        cConfig::clear();
        board.setLEDs(defaultLEDs());
    }
    void TearDown() override { cConfig::clear(); }

    // Writes `text` to a file in the temporary directory and loads it; a load returning 0 aborts
    // the test.
    void configure(const std::string& text)
    {
        ASSERT_NE(0, cConfig::load(dir.write("zelmord.conf", text).c_str()));
    }

    FakeBoard board;
    TempDir dir;
    LogCapture logs;
};

TEST_F(LEDMapping, DefaultsFindEachBusPairOnTheDefaultDevice)
{
    // Bus index i serves /dev/ttyS(i+1), and its pair is green 2i+1, red 2i+2: /dev/ttyS3, index
    // 2, has green 5 and red 6.
    const char* ports[] = {"/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyS4"};
    for (int bus = 0; bus < 4; ++bus) {
        SCOPED_TRACE(ports[bus]);
        BUSflasher flasher;
        std::unique_ptr<cLED> led = flasher.makeLED(ports[bus]);
        ASSERT_TRUE(led);
        EXPECT_TRUE(board.writesTo(led->getFd()).empty()) << "making a channel writes nothing";
        EXPECT_EQ(2 * bus + 1, led->getGreen());
        EXPECT_EQ(2 * bus + 2, led->getRed());
        // The latest open is the one made for this channel: the default board device, read-write
        // and non-blocking.
        BoardOpen o = board.opens().back();
        EXPECT_EQ("/dev/zolio0", o.path);
        EXPECT_EQ(O_RDWR | O_NONBLOCK, o.flags);
        EXPECT_EQ(o.fd, led->getFd());
    }
    EXPECT_EQ(4u, board.opens().size()) << "each channel has a descriptor of its own";
}

TEST_F(LEDMapping, ConfiguredNamesAndDevicePathAreUsed)
{
    // A configured device path and names G1..G4 and R1..R4; the table gets those names too,
    // numbered 10·bus+1 and 10·bus+2 (bus 3 finds green 31 and red 32), beside the default names.
    std::string conf = "ovd.zolio.dev = " + dir.file("board") + "\n";
    std::vector<BoardLED> leds = defaultLEDs();
    for (int bus = 1; bus <= 4; ++bus) {
        std::string b = std::to_string(bus);
        conf += "ovd.zolio.led.bus" + b + ".green = G" + b + "\n";
        conf += "ovd.zolio.led.bus" + b + ".red = R" + b + "\n";
        leds.push_back({static_cast<uint16_t>(10 * bus + 1), "G" + b});
        leds.push_back({static_cast<uint16_t>(10 * bus + 2), "R" + b});
    }
    configure(conf);
    board.setLEDs(leds);

    BUSflasher flasher;
    for (int bus = 1; bus <= 4; ++bus) {
        std::string port = "/dev/ttyS" + std::to_string(bus);
        SCOPED_TRACE(port);
        // Cleared per port, so the check below sees only this makeLED call's Found messages: only
        // the configured names are logged, not the default entries still in the table.
        logs.clear();
        std::unique_ptr<cLED> led = flasher.makeLED(port.c_str());
        ASSERT_TRUE(led);
        EXPECT_EQ(10 * bus + 1, led->getGreen());
        EXPECT_EQ(10 * bus + 2, led->getRed());
        EXPECT_EQ(dir.file("board"), board.opens().back().path);
        EXPECT_EQ((std::vector<std::string>{"Found GREEN LED " + std::to_string(10 * bus + 1),
                                            "Found RED LED " + std::to_string(10 * bus + 2)}),
                  logs.messages("BUSflasher"));
    }
}

TEST_F(LEDMapping, LaterOfTwoEqualNamesIsUsed)
{
    // Bus 2's default pair (green 3, red 4) is followed by entries with the same names: every
    // match is logged in table order and the later one is kept, giving green 22 and red 21.
    std::vector<BoardLED> leds = defaultLEDs();
    leds.push_back({21, "LED_BUS2_RED"});
    leds.push_back({22, "LED_BUS2_GREEN"});
    board.setLEDs(leds);
    BUSflasher flasher;
    std::unique_ptr<cLED> led = flasher.makeLED("/dev/ttyS2");
    ASSERT_TRUE(led);
    EXPECT_EQ(22, led->getGreen());
    EXPECT_EQ(21, led->getRed());
    EXPECT_EQ((std::vector<std::string>{"Found GREEN LED 3", "Found RED LED 4", "Found RED LED 21",
                                        "Found GREEN LED 22"}),
              logs.messages("BUSflasher"));
}

TEST_F(LEDMapping, NoChannelWhenTheBoardFailsAndTheDescriptorIsClosed)
{
    // One way for the board to fail per case; INT_MIN leaves the fake's count or table answer as
    // it would be.
    struct Case {
        const char* name;
        bool openFails;
        int countAnswer;
        int tableAnswer;
        bool dropRed;
    };
    // Counts of 0, -1 and 1 << 24 (16777216) are all refused, as are table answers of 0 and -1.
    const Case cases[] = {
        {"board not openable", true, INT_MIN, INT_MIN, false},
        {"no LEDs", false, 0, INT_MIN, false},
        {"count fails", false, -1, INT_MIN, false},
        {"absurd count", false, 1 << 24, INT_MIN, false},
        {"table read gives 0", false, INT_MIN, 0, false},
        {"table read fails", false, INT_MIN, -1, false},
        {"red name absent", false, INT_MIN, INT_MIN, true},
    };
    // A FakeBoard made inside the loop takes over from the fixture's board while it lives, so
    // every case starts with no opens.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBoard fresh;
        std::vector<BoardLED> leds = defaultLEDs();
        if (c.dropRed)
            leds.erase(leds.begin() + 1);  // LED_BUS1_RED
        fresh.setLEDs(leds);
        fresh.setOpenFails(c.openFails);
        fresh.setCountAnswer(c.countAnswer);
        fresh.setTableAnswer(c.tableAnswer);
        logs.clear();
        BUSflasher flasher;
        // No channel in any case; the checks below require an open only where opening could
        // succeed, its descriptor closed once, and nothing written.
        EXPECT_FALSE(flasher.makeLED("/dev/ttyS1"));
        EXPECT_EQ(c.openFails ? 0u : 1u, fresh.opens().size());
        EXPECT_EQ(0, fresh.openDescriptors()) << "descriptor left open";
        EXPECT_EQ(0, fresh.badCloses());
        EXPECT_TRUE(fresh.writes().empty());
        // Without LED_BUS1_RED the green entry is still found and logged before the channel is
        // refused.
        if (c.dropRed) {
            EXPECT_EQ(std::vector<std::string>{"Found GREEN LED 1"}, logs.messages("BUSflasher"));
        }
    }
}

TEST_F(LEDMapping, BusWithoutItsPairListsNothingAndTriesAgainAtTheNextDevice)
{
    std::vector<BoardLED> leds = defaultLEDs();
    leds.erase(leds.begin() + 1);  // LED_BUS1_RED
    board.setLEDs(leds);
    std::atomic<bool> silent{false};
    std::atomic<bool> answering{true};

    LEDflasher flasher;
    // Each device on /dev/ttyS1 causes a new open and table read whose descriptor is closed again;
    // neither is listed, so bus 0 keeps no channel and gets no thread at start.
    flasher.addDevice(flagDevice(silent), "/dev/ttyS1");
    flasher.addDevice(flagDevice(silent), "/dev/ttyS1");
    flasher.addDevice(flagDevice(answering), "/dev/ttyS2");
    EXPECT_EQ(2, logs.count("Found GREEN LED 1", "BUSflasher")) << "the table is read again for the second device";
    EXPECT_EQ(0u, flasher.bus(0).deviceCount());
    EXPECT_EQ(nullptr, flasher.bus(0).getLED());
    EXPECT_EQ(1u, flasher.bus(1).deviceCount());
    std::vector<BoardOpen> opens = board.opens();
    ASSERT_EQ(3u, opens.size());
    EXPECT_TRUE(opens[0].closed && opens[1].closed && !opens[2].closed);

    flasher.start();
    EXPECT_FALSE(flasher.bus(0).hasThread());
    EXPECT_TRUE(flasher.bus(1).hasThread());
    flasher.stop();
    for (const BoardWrite& w : board.writes())
        EXPECT_EQ(opens[2].fd, w.fd) << "only bus 2 writes";

    // Once the board names the pair, the next device on bus 1 makes the channel.
    board.setLEDs(defaultLEDs());
    // With the default table back, the first device of a new flasher on /dev/ttyS1 makes the
    // channel, with red 2.
    LEDflasher again;
    again.addDevice(flagDevice(silent), "/dev/ttyS1");
    ASSERT_NE(nullptr, again.bus(0).getLED());
    EXPECT_EQ(2, again.bus(0).getLED()->getRed());
    EXPECT_EQ(1u, again.bus(0).deviceCount());
    // A default-constructed DeviceResponding holds no function, so it is refused though the bus
    // already has its channel.
    again.addDevice(DeviceResponding(), "/dev/ttyS1");
    EXPECT_EQ(1u, again.bus(0).deviceCount()) << "a device without its function is not listed";
}

TEST_F(LEDMapping, DeviceOnAnUnknownPortIsNotShown)
{
    std::atomic<bool> device{false};
    LEDflasher flasher;
    flasher.addDevice(flagDevice(device), "/dev/ttyS1");
    // Ports must match exactly: a trailing space, a missing /dev/ prefix, the empty string and
    // ports outside ttyS1..ttyS4 are refused, as is nullptr below.
    const char* unknown[] = {"/dev/ttyS5", "/dev/ttyS0", "/dev/ttyS1 ", "ttyS1", ""};
    for (const char* port : unknown)
        flasher.addDevice(flagDevice(device), port);
    flasher.addDevice(flagDevice(device), nullptr);

    // Every addDevice call logs an ADD line under ZelmorDevice, known port or not: seven calls,
    // seven lines.
    std::vector<LogLine> adds;
    for (const LogLine& l : logs.lines())
        if (l.category == "ZelmorDevice")
            adds.push_back(l);
    ASSERT_EQ(7u, adds.size());
    EXPECT_EQ("ADD to /dev/ttyS1", adds[0].message);
    EXPECT_EQ("DEBUG", adds[0].priority);
    EXPECT_EQ("ADD to /dev/ttyS5", adds[1].message);
    // Six refusals, the five unknown strings and nullptr, each message ending in a newline.
    EXPECT_EQ(6, logs.count("Serial port for device not found\n", "LEDflasher"));
    EXPECT_EQ(1u, board.opens().size()) << "only bus 1 opened the board";
    for (int bus = 0; bus < 4; ++bus)
        EXPECT_EQ(bus == 0 ? 1u : 0u, flasher.bus(bus).deviceCount());

    // A BUSflasher used alone logs its own refusal, under its own category.
    BUSflasher lone;
    EXPECT_FALSE(lone.makeLED("/dev/ttyUSB0"));
    EXPECT_EQ(1, logs.count("Serial port for led not found\n", "BUSflasher"));
}

TEST_F(LEDMapping, StopDarkensClosesOnceAndIsIdempotent)
{
    std::atomic<bool> answering{true};
    // On the heap, so the checks can run after stop and again after the destructor.
    auto* flasher = new LEDflasher;
    flasher->addDevice(flagDevice(answering), "/dev/ttyS3");
    flasher->start();
    ASSERT_TRUE(board.waitFor([](const std::vector<BoardWrite>& w) { return !w.empty(); },
                              std::chrono::seconds(2)));
    // The second stop must change nothing: no thread, no channel, and no second close, so
    // badCloses stays 0.
    flasher->stop();
    flasher->stop();
    EXPECT_FALSE(flasher->bus(2).hasThread());
    EXPECT_EQ(nullptr, flasher->bus(2).getLED());
    delete flasher;
    EXPECT_EQ(0, board.openDescriptors());
    EXPECT_EQ(0, board.badCloses());
    ASSERT_FALSE(board.writes().empty());
    // The last write is the dark record of bus 3's pair, red 6 and green 5.
    EXPECT_EQ((Record{6, 0, 5, 0}), board.writes().back().record);
}

}  // namespace

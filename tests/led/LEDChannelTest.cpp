// The LED channel's records and the board table walk.
#include "FakeBoard.h"

#include "led/LEDboard.h"
#include "led/LEDmap.h"
#include "led/cLED.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Distinct LED numbers, so a record shows which slot holds which number; every record below
// repeats both numbers and only the two on flags change.
constexpr int kRed = 5;
constexpr int kGreen = 9;
const Record kDark = {kRed, 0, kGreen, 0};
const Record kLitRed = {kRed, 1, kGreen, 0};
const Record kLitGreen = {kRed, 0, kGreen, 1};

// One call on the channel per step; `value` is read only by SetOff and SetColour.
enum class Op { Refresh, SetOff, SetColour, Toggle, ToggleColour };

struct Step {
    Op op;
    int value;
};

// The expected outcome of one step list: the records written, in order, and what isOff and
// getColour report once the steps are done.
struct ChannelCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<Record> records;  // before the destructor's dark record
    int off;                      // state after the steps
    int colour;
};

// Runs one step and returns what the channel call returned, so the test can check the byte count
// of every write.
int apply(cLED& led, const Step& s)
{
    switch (s.op) {
    case Op::Refresh: return led.refresh();
    case Op::SetOff: return led.setOff(s.value);
    case Op::SetColour: return led.setColour(s.value);
    case Op::Toggle: return led.toggle();
    case Op::ToggleColour: return led.toggleColour();
    }
    // Reached only for a value outside the enumeration.
    return 0;
}

std::vector<Record> records(const std::vector<BoardWrite>& writes)
{
    std::vector<Record> out;
    for (const BoardWrite& w : writes)
        out.push_back(w.record);
    return out;
}

TEST(LEDChannel, WritesTheWholeStateAtEveryChange)
{
    // Traced from the table: a new channel is dark, and its first toggle writes red on with off 0;
    // setColour while dark writes a dark record; setOff(2) lights the pair, and a toggle after it
    // gives off 1, dark; colours 0 and 2 show red, 1 green, and toggleColour on 2 gives 1.
    const std::vector<ChannelCase> cases = {
        {"first toggle lights red", {{Op::Toggle, 0}}, {kLitRed}, 0, 0},
        {"green chosen while dark shows at the next toggle",
         {{Op::SetColour, 1}, {Op::Toggle, 0}, {Op::Toggle, 0}},
         {kDark, kLitGreen, kDark}, 1, 1},
        {"only colour 1 is green", {{Op::SetColour, 2}, {Op::Toggle, 0}}, {kDark, kLitRed}, 0, 2},
        {"only off 1 is dark", {{Op::SetOff, 2}}, {kLitRed}, 2, 0},
        {"toggle from off 2 goes dark", {{Op::SetOff, 2}, {Op::Toggle, 0}}, {kLitRed, kDark}, 1, 0},
        {"off 0 lights green", {{Op::SetColour, 1}, {Op::SetOff, 0}}, {kDark, kLitGreen}, 0, 1},
        {"toggleColour swaps a lit pair and back",
         {{Op::Toggle, 0}, {Op::ToggleColour, 0}, {Op::ToggleColour, 0}},
         {kLitRed, kLitGreen, kLitRed}, 0, 0},
        {"toggleColour from colour 2 gives green",
         {{Op::SetColour, 2}, {Op::ToggleColour, 0}, {Op::Toggle, 0}},
         {kDark, kDark, kLitGreen}, 0, 1},
        {"refresh repeats the state", {{Op::Refresh, 0}, {Op::Toggle, 0}, {Op::Refresh, 0}},
         {kDark, kLitRed, kLitRed}, 0, 0},
    };
    // Each case runs against its own FakeBoard, so writesTo and openDescriptors count only this
    // case; the descriptor comes from ledBoard(), which the live FakeBoard answers.
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBoard board;
        int fd = ledBoard().open("/dev/zolio0", 0);
        {
            // Inner scope: the channel is destroyed before the checks below, which expect exactly
            // one more record, from its destructor.
            cLED led(fd, kRed, kGreen);
            EXPECT_TRUE(board.writes().empty()) << "construction writes nothing";
            for (const Step& s : c.steps)
                EXPECT_EQ(8, apply(led, s));
            EXPECT_EQ(c.records, records(board.writesTo(fd)));
            EXPECT_EQ(c.off, led.isOff());
            EXPECT_EQ(c.colour, led.getColour());
        }
        std::vector<Record> all = records(board.writesTo(fd));
        ASSERT_EQ(c.records.size() + 1, all.size());
        EXPECT_EQ(kDark, all.back()) << "destruction leaves the pair dark";
        EXPECT_EQ(1, board.openDescriptors()) << "the channel never closes its descriptor";
    }
}

TEST(LEDChannel, WithoutDescriptorKeepsItsStateAndReportsEachFailure)
{
    // No FakeBoard is alive in this test, so the system board must be in use before the channel
    // gets descriptor -1.
    ASSERT_EQ(&ledBoard(), &systemLEDboard());
    cLED led(-1, kRed, kGreen);
    // Each call fails with -1 yet still updates the state: setColour(1) then toggleColour brings
    // the colour back to 0, and setOff(3) is kept as 3.
    EXPECT_EQ(-1, led.setColour(1));
    EXPECT_EQ(-1, led.toggle());
    EXPECT_EQ(-1, led.refresh());
    EXPECT_EQ(-1, led.toggleColour());
    EXPECT_EQ(-1, led.setOff(3));
    EXPECT_EQ(3, led.isOff());
    EXPECT_EQ(0, led.getColour());
}

// The table walk, on raw byte buffers of exact size (so that AddressSanitizer
// sees any read past an entry or past the buffer).
std::vector<unsigned char> table(const std::vector<std::pair<uint16_t, std::string>>& entries)
{
    // Zero-filled, so names shorter than 16 bytes end in NUL; the number goes in host byte order
    // into the first two bytes of an entry, and a name is cut at 16 bytes.
    std::vector<unsigned char> out(entries.size() * LED_ENTRY_SIZE, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        std::memcpy(&out[i * LED_ENTRY_SIZE], &entries[i].first, 2);
        const std::string& name = entries[i].second;
        std::memcpy(&out[i * LED_ENTRY_SIZE + LED_NAME_OFFSET], name.data(), std::min<size_t>(name.size(), 16));
    }
    return out;
}

TEST(LEDTable, LaterEntriesWinAndOnlyWholeEntriesAreRead)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        const char* green;
        const char* red;
        int wantGreen;
        int wantRed;
    };
    // Three entries with the last one byte short: the scan must stop after two, so red stays 2
    // rather than the third entry's 3.
    std::vector<unsigned char> partial = table({{1, "G"}, {2, "R"}, {3, "R"}});
    partial.resize(partial.size() - 1);  // the last entry is cut short
    std::vector<unsigned char> afterNul = table({{7, std::string("G\0junk", 6)}});
    // The 16-byte case shows a name is compared over all 16 bytes: its 15-byte prefix finds
    // nothing.
    const std::vector<Case> cases = {
        {"both found", table({{1, "G"}, {2, "R"}}), "G", "R", 1, 2},
        {"later duplicates win", table({{1, "G"}, {2, "R"}, {11, "G"}, {12, "R"}}), "G", "R", 11, 12},
        {"one entry can be both", table({{4, "X"}}), "X", "X", 4, 4},
        {"missing red", table({{1, "G"}, {2, "RED"}}), "G", "R", 1, -1},
        {"partial entry ignored", partial, "G", "R", 1, 2},
        {"bytes after the NUL ignored", afterNul, "G", "R", 7, -1},
        {"16-byte name without NUL", table({{65535, "ABCDEFGHIJKLMNOP"}}), "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNO",
         65535, -1},
        {"empty table", {}, "G", "R", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the case's size, so a read past its end leaves the allocation; an
        // empty table goes in as nullptr with size 0.
        std::vector<unsigned char> exact(c.bytes);
        // Both start at -1 and stay -1 when no whole entry carries the name.
        int green = -1;
        int red = -1;
        scanLEDtable(exact.empty() ? nullptr : exact.data(), exact.size(), c.green, c.red, green, red, nullptr);
        EXPECT_EQ(c.wantGreen, green);
        EXPECT_EQ(c.wantRed, red);
    }
}

}  // namespace

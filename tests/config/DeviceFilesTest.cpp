// Battery device files: acceptance rules and conversions.

#include "config/ZelmorXML.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <memory>
#include <string>
#include <vector>

namespace {

// Owns the batteries a scan returns, one unique_ptr each, so every case frees them when it ends;
// operator[] dereferences without a check, so callers must test size() first.
struct Found {
    std::vector<std::unique_ptr<ZelmorBattery>> batteries;
    size_t size() const { return batteries.size(); }
    ZelmorBattery& operator[](size_t i) { return *batteries[i]; }
};

// Runs a fresh ZelmorXML over the directory and wraps each returned pointer in Found, so the
// result holds only batteries that passed every acceptance rule.
Found find(const std::string& dir)
{
    ZelmorXML xml;
    Found f;
    for (ZelmorBattery* b : xml.findDevices(dir.c_str()))
        f.batteries.emplace_back(b);
    return f;
}

// Builds one indented child element with the text inserted unescaped, so callers can pass entity
// references such as "&#9;" or raw control bytes and have the parser see them as written.
std::string element(const char* name, const std::string& text)
{
    return std::string("  <") + name + ">" + text + "</" + name + ">\n";
}

// A device file; an empty argument leaves its element out.
std::string device(const std::string& label, const std::string& address, const std::string& theft,
                   const std::string& serial, const std::string& port, const std::string& extra = "")
{
    // Each empty argument leaves its element out; for example device("", "1", ...) gives a file
    // with no label element at all, which is different from an empty one.
    std::string s = "<?xml version=\"1.0\"?>\n<device>\n";
    if (!label.empty())
        s += element("label", label);
    if (!address.empty())
        s += element("address", address);
    if (!theft.empty())
        s += element("theft", theft);
    if (!serial.empty())
        s += element("serial", serial);
    // The port is nested inside serialport, the only place the acceptance rules look for it, as
    // the "port under the root" case shows.
    if (!port.empty())
        s += "  <serialport>" + element("port", port) + "  </serialport>\n";
    // The extra text goes after the standard elements, so a repeated element passed here is the
    // last of its name; the "last label counts" and "last port counts" cases rely on that order.
    return s + extra + "</device>\n";
}

// The reference file; its values are the defaults of the Case fields below, so an accepted case
// lists only the fields that differ from it.
std::string valid(const std::string& extra = "")
{
    return device("Pack A", "1", "600", "0x1A2B3C4D", "/dev/ttyS1", extra);
}

// Repeats a byte sequence n times, so a two-byte character repeated 32 times gives 64 bytes, one
// more than the 63 a label keeps.
std::string u8string(int n, const char* character)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += character;
    return s;
}

TEST(DeviceFiles, AcceptanceAndConversions)
{
    // Seventy one-byte characters, so the label must be cut to its first 63.
    const std::string label70(70, 'L');
    // Fields are filled by position, so a case that changes the port must also restate the label,
    // address, theft and serial before it.
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
        std::string label = "Pack A";
        int address = 1;
        int lockTime = 600;
        uint32_t serial = 0x1A2B3C4D;
        std::string port = "/dev/ttyS1";
    } cases[] = {
        {"complete", valid(), true},
        {"elements in any order",
         "<device><serialport><port>/dev/ttyS1</port></serialport><serial>1A2B3C4D</serial>"
         "<theft>600</theft><address>1</address><label>Pack A</label></device>",
         true},
        {"the last label counts", valid(element("label", "Pack B")), true, "Pack B"},
        {"the last port counts",
         valid("  <serialport><port>/dev/ttyS2</port><port>/dev/ttyS3</port></serialport>\n"), true, "Pack A", 1,
         600, 0x1A2B3C4D, "/dev/ttyS3"},
        {"address and theft 0", device("Pack A", "0", "0", "0x1A2B3C4D", "/dev/ttyS1"), true, "Pack A", 0, 0},
        {"address 255", device("Pack A", "255", "600", "0x1A2B3C4D", "/dev/ttyS1"), true, "Pack A", 255},
        {"address with trailing text", device("Pack A", " 12abc", "600", "0x1A2B3C4D", "/dev/ttyS1"), true,
         "Pack A", 12},
        {"missing address and theft", device("Pack A", "", "", "0x1A2B3C4D", "/dev/ttyS1"), true, "Pack A", 0, 0},
        {"serial without prefix", device("Pack A", "1", "600", "1a2b3c4d", "/dev/ttyS1"), true},
        {"serial with capital prefix and blanks", device("Pack A", "1", "600", "\n  0X1A2B3C4Dzz", "/dev/ttyS1"),
         true},
        {"serial above 7FFFFFFF", device("Pack A", "1", "600", "0x80000000", "/dev/ttyS1"), true, "Pack A", 1, 600,
         0x80000000u},
        {"serial FFFFFFFE", device("Pack A", "1", "600", "FFFFFFFE", "/dev/ttyS1"), true, "Pack A", 1, 600,
         0xFFFFFFFEu},
        {"serial with a plus sign", device("Pack A", "1", "600", "+1A", "/dev/ttyS1"), true, "Pack A", 1, 600, 0x1A},
        {"empty serial element keeps the earlier one", valid(element("serial", "")), true},
        // 21 two-byte characters: the 32nd would be cut in half at 63 bytes.
        {"label cut at a whole UTF-8 character",
         device(u8string(32, "\xC3\xA9"), "1", "600", "0x1A2B3C4D", "/dev/ttyS1"), true, u8string(31, "\xC3\xA9")},
        {"label cut after a whole 3-byte character",
         device(std::string(60, 'a') + "\xE2\x82\xAC" + "b", "1", "600", "0x1A2B3C4D", "/dev/ttyS1"), true,
         std::string(60, 'a') + "\xE2\x82\xAC"},
        {"label cut before a split 4-byte character",
         device(std::string(61, 'a') + "\xF0\x9F\x94\x8B", "1", "600", "0x1A2B3C4D", "/dev/ttyS1"), true,
         std::string(61, 'a')},
        {"label cut to 63 characters", device(label70, "1", "600", "0x1A2B3C4D", "/dev/ttyS1"), true,
         label70.substr(0, 63)},
        {"port keeps its blanks", device("Pack A", "1", "600", "0x1A2B3C4D", " /dev/ttyS1\n"), true, "Pack A", 1, 600,
         0x1A2B3C4D, " /dev/ttyS1\n"},
        {"entities and CDATA in the label",
         "<!DOCTYPE device [<!ENTITY n \"North\">]>\n<device><label>&n; <![CDATA[<pack>]]></label>"
         "<address>1</address><theft>600</theft><serial>0x1A2B3C4D</serial>"
         "<serialport><port>/dev/ttyS1</port></serialport></device>",
         true, "North <pack>"},
        // Tab, line feed, carriage return, DEL and U+0085 (C1) each become "?";
        // other characters, U+00A0 among them, stay.
        {"control characters in the label replaced",
         device("a&#9;b\nc&#13;d\xC2\x85" "e\x7F" "f\xC2\xA0g", "1", "600", "0x1A2B3C4D", "/dev/ttyS1"), true,
         "a?b?c?d?e?f\xC2\xA0g"},
        // U+0080 and U+009F, the ends of the C1 range, become "?"; U+00A0 just past it stays.
        {"the first and the last C1 control character replaced",
         device("a\xC2\x80" "b\xC2\x9F" "c\xC2\xA0", "1", "600", "0x1A2B3C4D", "/dev/ttyS1"), true,
         "a?b?c\xC2\xA0"},
        {"a bad address overwritten by a good one", valid(element("address", "x") + element("address", "1")), true},
        {"attributes and other elements ignored",
         valid("  <label2>x</label2><serial-number>0</serial-number><extra><label>deep</label></extra>\n"), true},

        {"empty label", device("", "1", "600", "0x1A2B3C4D", "/dev/ttyS1"), false},
        {"port under the root", device("Pack A", "1", "600", "0x1A2B3C4D", "", element("port", "/dev/ttyS1")),
         false},
        {"address -1", device("Pack A", "-1", "600", "0x1A2B3C4D", "/dev/ttyS1"), false},
        {"theft -1", device("Pack A", "1", "-1", "0x1A2B3C4D", "/dev/ttyS1"), false},
        {"serial 0", device("Pack A", "1", "600", "0", "/dev/ttyS1"), false},
        {"serial without digits", device("Pack A", "1", "600", "xyz", "/dev/ttyS1"), false},
        {"serial FFFFFFFF", device("Pack A", "1", "600", "0xFFFFFFFF", "/dev/ttyS1"), false},
        {"serial above 32 bits", device("Pack A", "1", "600", "0x100000000", "/dev/ttyS1"), false},
        {"serial -1 (FFFFFFFF)", device("Pack A", "1", "600", "-1", "/dev/ttyS1"), false},
        {"address 256", device("Pack A", "256", "600", "0x1A2B3C4D", "/dev/ttyS1"), false},
        {"address without digits", device("Pack A", "abc", "600", "0x1A2B3C4D", "/dev/ttyS1"), false},
        {"empty address element", valid(element("address", "")), false},
        {"address beyond 32 bits", device("Pack A", "4294967297", "600", "0x1A2B3C4D", "/dev/ttyS1"), false},
        {"theft without digits", device("Pack A", "1", "soon", "0x1A2B3C4D", "/dev/ttyS1"), false},
    };
    // Each case gets its own directory, so the scan sees exactly one file.
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("pack.xml", c.text);
        Found f = find(dir.path());
        // ASSERT rather than EXPECT: f[0] is read below and would be out of range if nothing was
        // accepted.
        ASSERT_EQ(f.size(), c.accepted ? 1u : 0u) << c.name;
        // The same text from a buffer.
        std::unique_ptr<ZelmorBattery> fromBuffer(
            ZelmorXML().readDevice(c.text.data(), static_cast<int>(c.text.size()), "buffer"));
        // The buffer reader and the directory scan must agree on acceptance; for an accepted case
        // the label and serial are compared for both, the rest only for the scanned one.
        EXPECT_EQ(fromBuffer != nullptr, c.accepted) << c.name;
        if (!c.accepted)
            continue;
        EXPECT_EQ(std::string(fromBuffer->label), c.label) << c.name;
        EXPECT_EQ(fromBuffer->serial, c.serial) << c.name;
        ZelmorBattery& b = f[0];
        EXPECT_EQ(std::string(b.label), c.label) << c.name;
        EXPECT_EQ(std::string(b.port), c.port) << c.name;
        EXPECT_EQ(b.address, c.address) << c.name;
        EXPECT_EQ(b.lockTime, c.lockTime) << c.name;
        EXPECT_EQ(b.serial, c.serial) << c.name;
        // A battery freshly read from its file has no bus open yet (fd -1) and no anti-theft
        // service scheduled (0).
        EXPECT_EQ(b.bus.fd(), -1) << c.name;
        EXPECT_EQ(b.nextAntiTheft, 0) << c.name;
    }
}

// Some invalid files are dropped silently, others with a DEBUG or ERROR line; this table fixes
// which is which and the wording after the common prefix.
TEST(DeviceFiles, DroppedFilesAreExplainedWhereTheRulesAskForIt)
{
    struct Case {
        const char* name;
        std::string text;
        std::string priority;  // empty: no message
        std::string message;   // after "Device file <path> skipped: "
    } cases[] = {
        {"negative address", device("P", "-1", "600", "0x10", "/dev/ttyS1"), "", ""},
        {"empty port", device("P", "1", "600", "0x10", ""), "", ""},
        {"serial 0", device("P", "1", "600", "0", "/dev/ttyS1"), "DEBUG", "serial 0x00000000 is not usable"},
        {"serial FFFFFFFF", device("P", "1", "600", "FFFFFFFF", "/dev/ttyS1"), "DEBUG",
         "serial 0xFFFFFFFF is not usable"},
        {"address 300", device("P", "300", "600", "0x10", "/dev/ttyS1"), "ERROR", "address 300 is above 255"},
        {"address text", device("P", "one", "600", "0x10", "/dev/ttyS1"), "DEBUG",
         "\"address\" holds no usable decimal number"},
        {"theft overflow", device("P", "1", "99999999999", "0x10", "/dev/ttyS1"), "DEBUG",
         "\"theft\" holds no usable decimal number"},
    };
    // A new directory and log capture per case, so a message from one case cannot satisfy another.
    for (const Case& c : cases) {
        TempDir dir;
        // write returns the full path, which the expected message names.
        std::string path = dir.write("pack.xml", c.text);
        LogCapture log;
        EXPECT_EQ(find(dir.path()).size(), 0u) << c.name;
        std::vector<LogLine> skipped;
        // Only ZelmorXML lines mentioning "skipped" are kept, so the scan's other progress lines
        // do not affect the count.
        for (const LogLine& l : log.lines())
            if (l.category == "ZelmorXML" && l.message.find("skipped") != std::string::npos)
                skipped.push_back(l);
        if (c.priority.empty()) {
            EXPECT_TRUE(skipped.empty()) << c.name;
            continue;
        }
        // Exactly one skip line: a file must not be reported twice.
        ASSERT_EQ(skipped.size(), 1u) << c.name;
        EXPECT_EQ(skipped[0].priority, c.priority) << c.name;
        EXPECT_EQ(skipped[0].message, "Device file " + path + " skipped: " + c.message) << c.name;
    }
}

TEST(DeviceFiles, ScansTheDirectoryInListingOrder)
{
    TempDir dir;
    // Three valid files; "c-pack" is accepted though it lacks ".xml", so the scan does not judge
    // files by their extension.
    dir.write("b-pack.xml", device("B", "2", "600", "0xB", "/dev/ttyS1"));
    dir.write("a-pack.xml", device("A", "1", "600", "0xA", "/dev/ttyS1"));
    dir.write("c-pack", device("C", "3", "600", "0xC", "/dev/ttyS1"));
    // A name of three characters gets no per-file log line at all, as the "Filename: abc" count of
    // 0 checks below.
    dir.write("abc", device("short", "1", "600", "0xD", "/dev/ttyS1"));
    dir.write("notes.txt", "just some text\n");
    dir.write("other.xml", "<battery><label>X</label></battery>");
    // The subdirectory is not descended into: its pack.xml never becomes a battery, and the
    // directory entry itself counts as one failed parse.
    dir.write("subdir/pack.xml", device("deep", "1", "600", "0xE", "/dev/ttyS1"));

    // The expected order comes from readdir itself, since the scan keeps the directory's own order
    // and that order is not alphabetical.
    std::vector<std::string> listing;
    DIR* d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent* e = readdir(d))
        if (std::string(e->d_name).find("pack") != std::string::npos && std::string(e->d_name) != "subdir")
            listing.push_back(e->d_name);
    closedir(d);

    LogCapture log;
    // libxml2 prints its parse errors on stderr; they are captured so they stay out of the test
    // output and can be checked for being there.
    testing::internal::CaptureStderr();
    Found f = find(dir.path());
    std::string parserNoise = testing::internal::GetCapturedStderr();
    ASSERT_EQ(f.size(), 3u);
    std::vector<std::string> labels;
    for (const auto& b : f.batteries)
        labels.push_back(b->label);
    std::vector<std::string> expected;
    for (const std::string& name : listing)
        expected.push_back(name == "a-pack.xml" ? "A" : name == "b-pack.xml" ? "B" : "C");
    EXPECT_EQ(labels, expected);

    // One "Try" line per scan, whatever the number of entries.
    EXPECT_EQ(log.count("Try " + dir.path(), "ZelmorXML"), 1);
    EXPECT_EQ(log.count("Filename: abc", "ZelmorXML"), 0);
    EXPECT_EQ(log.count("Filename: notes.txt", "ZelmorXML"), 1);
    EXPECT_EQ(log.count(" - Path: " + dir.file("notes.txt"), "ZelmorXML"), 1);
    // notes.txt and the subdirectory do not parse; libxml2 says why on stderr.
    EXPECT_EQ(log.count("Document not parsed successfully", "ZelmorXML"), 2);
    EXPECT_FALSE(parserNoise.empty());
    EXPECT_EQ(log.count("Document is of the wrong type, root node != device:.", "ZelmorXML"), 1);
    EXPECT_EQ(log.count(" -> Add device A @ /dev/ttyS1", "ZelmorXML"), 1);
    EXPECT_EQ(log.count(" - Serial: 0x0000000A", "ZelmorXML"), 1);

    // With a trailing "/", the same files.
    testing::internal::CaptureStderr();
    // A trailing slash must give the same three files, not a path with a doubled separator that
    // finds nothing.
    EXPECT_EQ(find(dir.path() + "/").size(), 3u);
    testing::internal::GetCapturedStderr();
}

TEST(DeviceFiles, EmptyUnreadableAndOverlongPlaces)
{
    {
        TempDir dir;
        dir.write("a", "x");
        dir.write("bcd", "y");
        LogCapture log;
        EXPECT_EQ(find(dir.path()).size(), 0u);
        // No per-file message; the empty place is an error.
        EXPECT_EQ(log.messages("ZelmorXML"),
                  (std::vector<std::string>{"Try " + dir.path(), "Device directory " + dir.path() +
                                                                     " holds no device file; no battery is served"}));
        // The final line about the empty directory carries ERROR priority.
        EXPECT_EQ(log.lines().back().priority, "ERROR");
    }
    {
        // The file parses and has the right root, but with no label it is unusable; the message
        // counts it as one file.
        TempDir dir;
        dir.write("notes.txt", "<device/>");
        LogCapture log;
        EXPECT_EQ(find(dir.path()).size(), 0u);
        EXPECT_TRUE(log.contains("Device directory " + dir.path() +
                                     ": none of its 1 files describes a usable battery; no battery is served",
                                 "ZelmorXML"));
    }
    {
        // An unreadable directory yields two lines: the short read error and the full reason with
        // the system's error text.
        LogCapture log;
        EXPECT_EQ(find("/nonexistent/devices").size(), 0u);
        EXPECT_TRUE(log.contains("Error reading directory: /nonexistent/devices.", "ZelmorXML"));
        EXPECT_TRUE(log.contains(
            "Device directory /nonexistent/devices cannot be read: No such file or directory; no battery is served",
            "ZelmorXML"));
    }
    {
        // A directory path of about 480 characters: a long entry name does
        // not fit the 499-character path, a short one does.
        TempDir dir;
        // Sized so the directory path is exactly 480 characters: the path, a slash, 200 d's, a
        // slash and the rest in e's.
        std::string deep = std::string(200, 'd') + "/" + std::string(480 - dir.path().size() - 202, 'e');
        // A 44-character name makes 480 + 1 + 44 = 525 characters, past the limit of 499, while
        // "ok.xml" makes 487 and fits.
        std::string longName = std::string(40, 'n') + ".xml";
        dir.write(deep + "/" + longName, valid());
        dir.write(deep + "/ok.xml", valid());
        std::string place = dir.path() + "/" + deep;
        ASSERT_EQ(place.size(), 480u);
        LogCapture log;
        // Only ok.xml becomes a battery; the long name is skipped with its own message rather than
        // cut short.
        EXPECT_EQ(find(place).size(), 1u);
        EXPECT_TRUE(log.contains("Path of " + longName + " is too long, entry skipped", "ZelmorXML"));
    }
}

// The directory's names in listing order.
std::vector<std::string> listing(const std::string& dir)
{
    // Keeps names of four characters or more in readdir order, which also drops "." and ".."; a
    // directory that cannot be opened gives an empty list.
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // readdir is called only when opendir succeeded, so a null DIR ends the loop at once.
    while (struct dirent* e = d ? readdir(d) : nullptr)
        if (std::strlen(e->d_name) >= 4)
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    return names;
}

TEST(DeviceFiles, OfTwoFilesForOnePackTheNameThatSortsFirstIsKeptWhateverTheListingOrder)
{
    // Pairs of files for one pack: an editor's backup ("~") beside the
    // original, same serial; or a copy for the same bus and address under a
    // name that sorts later. The directory lists them in its own order
    // (hashed names here), so in some pairs the later name comes first.
    TempDir dir;
    // Sixteen pairs make it likely that hashed ordering lists the later-sorting name first at
    // least once; the assertion below makes the test fail rather than pass without checking that
    // case.
    const int kPairs = 16;
    for (int i = 0; i < kPairs; ++i) {
        const std::string name = "pack" + std::to_string(i) + ".xml";
        char serial[16];
        // The serial is the hexadecimal text of 0x100 + i; for example i = 3 gives "103".
        std::snprintf(serial, sizeof serial, "%X", 0x100 + i);
        // Even pairs share serial, port and address, and the expected reason names the serial; odd
        // pairs get serial text with "0" appended ("103" becomes "1030"), so only bus and address
        // clash.
        if (i % 2 == 0) {
            dir.write(name, device("P" + std::to_string(i), std::to_string(i), "600", serial, "/dev/ttyS1"));
            dir.write(name + "~", device("backup", std::to_string(i), "600", serial, "/dev/ttyS1"));
        } else {
            dir.write(name, device("P" + std::to_string(i), std::to_string(i), "600", serial, "/dev/ttyS1"));
            dir.write("z-" + name, device("copy", std::to_string(i), "600", std::string(serial) + "0", "/dev/ttyS1"));
        }
    }
    const std::vector<std::string> names = listing(dir.path());
    // Position of a name in the listing; a name not found gives names.size().
    auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    int laterNameListedFirst = 0;
    for (int i = 0; i < kPairs; ++i) {
        const std::string name = "pack" + std::to_string(i) + ".xml";
        // Counts the pairs where the copy or backup comes before the original in the listing, the
        // case where keeping the first one met would keep the wrong file.
        laterNameListedFirst += at(i % 2 == 0 ? name + "~" : "z-" + name) < at(name);
    }
    ASSERT_GT(laterNameListedFirst, 0) << "the listing never puts the later name first";

    LogCapture log;
    ZelmorXML xml;
    ScanReport report;
    // scan returns each accepted file with its battery, which the caller must delete, as the loop
    // below does.
    std::vector<DeviceFile> files = xml.scan(dir.path().c_str(), &report);
    // Every original kept, in listing order (the polling order).
    std::vector<std::string> kept, expected;
    for (const DeviceFile& f : files) {
        kept.push_back(f.path);
        delete f.battery;
    }
    // Originals in listing order: the winner of each pair is chosen by name, but the kept files
    // stay in the order the directory lists them.
    for (const std::string& n : names)
        if (n.compare(0, 4, "pack") == 0 && n.back() != '~')
            expected.push_back(dir.file(n));
    EXPECT_EQ(kept, expected);
    // Every copy dropped with an error naming both files.
    ASSERT_EQ(report.refused.size(), static_cast<size_t>(kPairs));
    for (int i = 0; i < kPairs; ++i) {
        const std::string original = dir.file("pack" + std::to_string(i) + ".xml");
        char reason[200];
        if (i % 2 == 0)
            std::snprintf(reason, sizeof reason, "serial 0x%08X is already used by %s", 0x100 + i, original.c_str());
        else
            std::snprintf(reason, sizeof reason, "bus /dev/ttyS1 address %d is already used by %s", i,
                          original.c_str());
        const std::string copy = i % 2 == 0 ? original + "~" : dir.file("z-pack" + std::to_string(i) + ".xml");
        // A duplicate is logged as "dropped", unlike the "skipped" of an invalid file, and names
        // the file it clashes with.
        EXPECT_TRUE(log.contains("Device file " + copy + " dropped: " + reason, "ZelmorXML")) << copy;
        bool reported = false;
        for (const RefusedFile& r : report.refused)
            reported = reported || (r.path == copy && r.reason == reason);
        EXPECT_TRUE(reported) << copy;
    }
}

// Labels only name packs, so two files may share one; a serial must be unique across all buses.
TEST(DeviceFiles, TheSameLabelTwiceIsServedTheSameSerialTwiceIsNot)
{
    TempDir dir;
    dir.write("one.xml", device("Rack", "1", "600", "0xA1", "/dev/ttyS1"));
    dir.write("two.xml", device("Rack", "2", "600", "0xA2", "/dev/ttyS1"));
    EXPECT_EQ(find(dir.path()).size(), 2u);

    // Another bus and address, so only the serial clashes; "one.xml" sorts before "uno.xml" and is
    // kept.
    dir.write("uno.xml", device("Spare", "3", "600", "0xA1", "/dev/ttyS2"));  // the serial of one.xml
    LogCapture log;
    ZelmorXML xml;
    ScanReport report;
    std::vector<DeviceFile> files = xml.scan(dir.path().c_str(), &report);
    std::vector<std::string> labels;
    for (const DeviceFile& f : files) {
        labels.push_back(f.battery->label);
        delete f.battery;
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Rack", "Rack"}));
    ASSERT_EQ(report.refused.size(), 1u);
    EXPECT_EQ(report.refused[0].path, dir.file("uno.xml"));
    EXPECT_TRUE(log.contains("Device file " + dir.file("uno.xml") + " dropped: serial 0x000000A1 is already used by " +
                                 dir.file("one.xml"),
                             "ZelmorXML"));
}

// Every entry left out gets its reason in the report, even where the log stays silent for it.
TEST(DeviceFiles, EachFileLeftOutComesWithItsReason)
{
    TempDir dir;
    dir.write("notes.txt", "just some text\n");
    dir.write("other.xml", "<battery/>");
    dir.write("nolabel.xml", device("", "1", "600", "0x10", "/dev/ttyS1"));
    dir.write("noport.xml", device("P", "1", "600", "0x10", ""));
    dir.write("negative.xml", device("P", "-1", "600", "0x10", "/dev/ttyS1"));
    dir.write("theft.xml", device("P", "1", "-5", "0x10", "/dev/ttyS1"));
    dir.write("high.xml", device("P", "300", "600", "0x10", "/dev/ttyS1"));
    dir.write("serial.xml", device("P", "1", "600", "0", "/dev/ttyS1"));
    // Creates the subdirectory; the scan refuses the directory entry and never reaches the file
    // inside it.
    dir.write("subdir/x", "");
    ZelmorXML xml;
    ScanReport report;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(xml.scan(dir.path().c_str(), &report).empty());
    testing::internal::GetCapturedStderr();
    std::map<std::string, std::string> why;
    for (const RefusedFile& r : report.refused)
        why[r.path] = r.reason;
    // Nine refusals: the eight files and the subdirectory.
    EXPECT_EQ(why.size(), 9u);
    // Only the prefix is compared, since the line and message after it come from the XML parser.
    EXPECT_EQ(why[dir.file("notes.txt")].rfind("it does not parse as XML (line 1: ", 0), 0u) << why[dir.file("notes.txt")];
    EXPECT_EQ(why[dir.file("other.xml")], "its root element is <battery>, not <device>");
    EXPECT_EQ(why[dir.file("nolabel.xml")], "its label is empty");
    EXPECT_EQ(why[dir.file("noport.xml")], "its serialport/port is empty");
    EXPECT_EQ(why[dir.file("negative.xml")], "address -1 is negative");
    EXPECT_EQ(why[dir.file("theft.xml")], "theft -5 is negative");
    EXPECT_EQ(why[dir.file("high.xml")], "address 300 is above 255");
    EXPECT_EQ(why[dir.file("serial.xml")], "serial 0x00000000 is not usable");
    EXPECT_EQ(why[dir.file("subdir")], "a directory, not a regular file");
    // With nothing usable the report carries the directory-level problem, counting every entry
    // tried.
    EXPECT_EQ(report.directoryProblem, "Device directory " + dir.path() +
                                           ": none of its 9 files describes a usable battery; no battery is served");

    // An unreadable directory has no per-file refusals, only the directory problem.
    ScanReport none;
    xml.scan("/nonexistent/devices", &none);
    EXPECT_TRUE(none.refused.empty());
    EXPECT_EQ(none.directoryProblem,
              "Device directory /nonexistent/devices cannot be read: No such file or directory; no battery is served");
}

// A device file is read up to 64 KiB, whatever fills it.
TEST(DeviceFiles, AFileOfExactlyTheSizeLimitIsReadOneByteMoreIsNot)
{
    // The expected reason below says 65536 bytes; the limit is tested at exactly that size and one
    // byte past it.
    for (size_t size : {ZelmorXML::kMaxFileBytes, ZelmorXML::kMaxFileBytes + 1}) {
        std::string text = valid();
        const std::string open = "<!--", close = "-->\n";
        // Padding goes inside an XML comment so the file stays valid at any size; the filler is
        // the target size minus the base text and the four bytes of each comment marker.
        text += open + std::string(size - text.size() - open.size() - close.size(), 'x') + close;
        ASSERT_EQ(text.size(), size);
        TempDir dir;
        dir.write("pack.xml", text);
        ZelmorXML xml;
        std::string why;
        // This overload reads a path and reports why it refused in the string it is given.
        std::unique_ptr<ZelmorBattery> b(xml.readDevice(dir.file("pack.xml").c_str(), &why));
        if (size == ZelmorXML::kMaxFileBytes) {
            EXPECT_NE(b, nullptr) << why;
        } else {
            EXPECT_EQ(b, nullptr);
            EXPECT_EQ(why, "larger than 65536 bytes");
        }
    }
}

TEST(DeviceFiles, NumberConversions)
{
    struct Dec {
        const char* text;
        bool ok;
        int value;
    } decimals[] = {
        {"0", true, 0},          {"  42", true, 42},         {"+7", true, 7},           {"-1", true, -1},
        {"12abc", true, 12},     {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0}, {"", false, 0},           {"-", false, 0},           {"x1", false, 0},
    };
    // Leading blanks and a sign are accepted, digits end at the first other character, and a value
    // outside 32-bit int is refused rather than clamped.
    for (const Dec& d : decimals) {
        int v = 0;
        // The output is only compared when parsing succeeds.
        EXPECT_EQ(ZelmorXML::parseDecimal(d.text, &v), d.ok) << d.text;
        if (d.ok) {
            EXPECT_EQ(v, d.value) << d.text;
        }
    }
    struct Hex {
        const char* text;
        bool ok;
        uint32_t value;
    } hexes[] = {
        {"1a2B", true, 0x1A2B},     {"0x1A2B", true, 0x1A2B},   {"0X1a2b", true, 0x1A2B},
        {" \t0x7FFFFFFF", true, 0x7FFFFFFF}, {"ffffffff", true, 0xFFFFFFFF}, {"00000000ff", true, 0xFF},
        {"12g4", true, 0x12},       {"0x", true, 0},            {"", false, 0},
        {"-1", true, 0xFFFFFFFF},   {"+1A", true, 0x1A},        {" -0x5", true, 0xFFFFFFFB},
        {"+", false, 0},            {"1ffffffff", false, 0},
    };
    // A 0x or 0X prefix is optional and digits end at the first non-hex character, so "12g4" gives
    // 0x12; "0x" alone yields 0, and a leading minus wraps modulo 2^32, so " -0x5" becomes
    // 0xFFFFFFFB.
    for (const Hex& h : hexes) {
        uint32_t v = 0;
        // parseHex accepts "ffffffff" and "-1", so the refusal of serial FFFFFFFF seen above comes
        // from the device file's own checks, not from parsing.
        EXPECT_EQ(ZelmorXML::parseHex(h.text, &v), h.ok) << h.text;
        if (h.ok) {
            EXPECT_EQ(v, h.value) << h.text;
        }
    }
    // A null text must return false even with a null output pointer.
    EXPECT_FALSE(ZelmorXML::parseDecimal(nullptr, nullptr));
}

}  // namespace

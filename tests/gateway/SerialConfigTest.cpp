// The serial-port configuration file and the line set-up of connect().

#include "gateway/SerialConfig.h"

#include "ConfigFiles.h"
#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace {

// A pseudo-terminal whose slave side stands for a serial device.
class Pty {
public:
    // name stays empty if opening, granting or unlocking the master fails; the connect test checks
    // it before use.
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            name = ptsname(master);
    }
    // Closing the master hangs up the slave side.
    ~Pty()
    {
        if (master >= 0)
            close(master);
    }
    int master;
    std::string name;
};

// Wraps the given port elements in the file's root element.
std::string file(const std::string& ports)
{
    return "<serialconfig>\n" + ports + "</serialconfig>\n";
}

// Counts captured lines with category SerialConfig and priority ERROR; each match adds the bool as
// 0 or 1.
int errorsOf(const LogCapture& log)
{
    int n = 0;
    for (const LogLine& l : log.lines())
        n += l.category == "SerialConfig" && l.priority == "ERROR";
    return n;
}

// Empty settings give 9600 baud, 8 data bits, no parity and one stop bit. The loop then checks
// CLOCAL and CREAD set and raw mode, with VMIN 1 and VTIME 0 so a read waits for at least one
// byte.
TEST(SerialConfig, LineSettingsFollowTheFile)
{
    struct Case {
        std::string settings;
        speed_t speed;
        tcflag_t size;
        tcflag_t parity;  // PARENB / PARODD bits
        bool twoStops;
    } cases[] = {
        {"", B9600, CS8, 0, false},
        {"baud=\"19200\" databits=\"7\" parity=\"even\" stopbits=\"2\"", B19200, CS7, PARENB, true},
        {"baud=\"115200\" databits=\"8\" parity=\"odd\" stopbits=\"1\"", B115200, CS8, PARENB | PARODD, false},
        {"baud=\"1200\" databits=\"5\" parity=\"none\"", B1200, CS5, 0, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        qserial::SerialConfig sc(
            dir.write("serialconf.xml", serialConfigXml({{"/dev/ttyS3", "", "zelmord", c.settings}})),
            "zelmord");
        ASSERT_EQ(sc.ports().size(), 1u);
        // Start from a cooked terminal's settings.
        struct termios tio = {};
        tio.c_iflag = ICRNL | IXON | INPCK;
        tio.c_oflag = OPOST | ONLCR;
        tio.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        tio.c_cflag = CS6 | PARENB | PARODD | CSTOPB | HUPCL;
        qserial::setUpLine(sc.ports()[0], &tio);
        EXPECT_EQ(cfgetospeed(&tio), c.speed) << c.settings;
        EXPECT_EQ(cfgetispeed(&tio), c.speed) << c.settings;
        EXPECT_EQ(tio.c_cflag & CSIZE, c.size) << c.settings;
        EXPECT_EQ(tio.c_cflag & (PARENB | PARODD), c.parity) << c.settings;
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStops) << c.settings;
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_cc[VMIN], 1);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
    }
}

TEST(SerialConfig, ConnectAppliesTheLineToTheDevice)
{
    // A pseudo-terminal keeps the speed, the stop bits and the raw mode
    // (it always reports 8 data bits without parity).
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    TempDir dir;
    qserial::SerialConfig sc(dir.write("serialconf.xml", serialConfigXml({{"/dev/ttyS3", pty.name, "zelmord",
                                                                           "baud=\"19200\" stopbits=\"2\""}})),
                             "zelmord");
    // connect looks the port up by its configured name and opens the device path given for it,
    // here the pty slave.
    int fd = sc.connect("/dev/ttyS3");
    ASSERT_GE(fd, 0);
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // Opened non-blocking; the bus opening clears it.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
}

// The first /dev/ttyS1 is good. /dev/ttyS2 belongs to another owner, /dev/ttyS3 points at
// /dev/null, /dev/ttyS4 to /dev/ttyS6 have bad settings, and /dev/ttyS7 points at a missing path.
// A second /dev/ttyS1 and a nameless port follow.
TEST(SerialConfig, RefusesUnknownForeignAndBadlySetPorts)
{
    Pty pty;
    TempDir dir;
    LogCapture log;
    std::string path = dir.write("serialconf.xml", serialConfigXml({
                                                       {"/dev/ttyS1", pty.name},
                                                       {"/dev/ttyS2", pty.name, "modbusd"},
                                                       {"/dev/ttyS3", "/dev/null"},
                                                       {"/dev/ttyS4", pty.name, "zelmord", "parity=\"mark\""},
                                                       {"/dev/ttyS5", "", "zelmord", "databits=\"9\""},
                                                       {"/dev/ttyS6", "", "zelmord", "stopbits=\"3\""},
                                                       {"/dev/ttyS7", "/nonexistent/tty"},
                                                       {"/dev/ttyS1", "", "modbusd"},
                                                       {"", "", "zelmord"},  // no name
                                                   }));
    qserial::SerialConfig sc(path, "zelmord");
    // Three bad settings, a second /dev/ttyS1 and a port without a name,
    // each logged and kept for the asking, as logged.
    EXPECT_EQ(errorsOf(log), 5);
    // Nine entries minus the duplicate and the nameless one leave 7. The ports with bad settings
    // stay listed so that connect can refuse them by name.
    EXPECT_EQ(sc.ports().size(), 7u);
    std::vector<std::string> logged;
    for (const LogLine& l : log.lines())
        if (l.priority == "ERROR")
            logged.push_back(l.message);
    // problems() holds the same messages that were logged, in the same order.
    EXPECT_EQ(sc.problems(), logged);
    ASSERT_EQ(sc.problems().size(), 5u);
    EXPECT_EQ(sc.problems()[3], "Serial configuration file " + path + ": line 9: port /dev/ttyS1 appears again, the "
                                "first entry counts");

    int fd = sc.connect("/dev/ttyS1");  // the first entry counts
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_THROW(sc.connect("/dev/ttyS9"), qserial::DeviceNotFoundException);
    EXPECT_THROW(sc.connect("/dev/ttyS2"), qserial::DeviceOwnershipException);
    EXPECT_THROW(sc.connect("/dev/ttyS3"), qserial::PortSetupException);
    EXPECT_THROW(sc.connect("/dev/ttyS4"), qserial::PortSetupException);
    EXPECT_THROW(sc.connect("/dev/ttyS5"), qserial::PortSetupException);
    EXPECT_THROW(sc.connect("/dev/ttyS6"), qserial::PortSetupException);
    // A device path that cannot be opened gives a negative result, not an exception.
    EXPECT_LT(sc.connect("/dev/ttyS7"), 0);

    // The failed set-up closed its descriptor: the next open gets the same number.
    int probe = open("/dev/null", O_RDONLY);
    EXPECT_THROW(sc.connect("/dev/ttyS3"), qserial::PortSetupException);
    int next = open("/dev/null", O_RDONLY);
    EXPECT_EQ(next, probe + 1);
    close(probe);
    close(next);
}

// A file with a DOCTYPE is refused whole. One error is logged, no ports are kept, and connect
// reports not found. In the bomb, a is 10 characters, b 100, c 1000 and d 10000, so the port name
// would expand to 40000 characters.
TEST(SerialConfig, DeclarationsAndEntitiesAreRefused)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"internal entity", "<!DOCTYPE serialconfig [<!ENTITY o \"zelmord\">]>\n" +
                                file("<port name=\"/dev/ttyS1\" owner=\"&o;\"/>\n")},
        {"external entity", "<!DOCTYPE serialconfig [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n" +
                                file("<port name=\"/dev/ttyS1\" owner=\"zelmord\">&x;</port>\n")},
        {"entity expansion bomb",
         "<!DOCTYPE serialconfig [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>\n" +
             file("<port name=\"&d;&d;&d;&d;\" owner=\"zelmord\"/>\n")},
    };
    for (const Case& c : cases) {
        LogCapture log;
        qserial::SerialConfig sc(dir.write("conf.xml", c.text), "zelmord");
        EXPECT_EQ(errorsOf(log), 1) << c.name;
        EXPECT_TRUE(sc.ports().empty()) << c.name;
        EXPECT_THROW(sc.connect("/dev/ttyS1"), qserial::DeviceNotFoundException) << c.name;
    }
}

// loadBuffer returns the number of ports read, and an unknown element such as <other/> is ignored
// without a problem. A later failing load leaves no ports and a single problem, named after the
// label passed in.
TEST(SerialConfig, ParsesFromABuffer)
{
    qserial::SerialConfig sc("/nonexistent/serialconf.xml", "zelmord");
    const std::string text = file("<port name=\"/dev/ttyS2\" owner=\"zelmord\" baud=\"4800\"/>\n<other/>\n");
    EXPECT_EQ(sc.loadBuffer(text.data(), text.size(), "buffer"), 1);
    ASSERT_EQ(sc.ports().size(), 1u);
    EXPECT_EQ(sc.ports()[0].device, "/dev/ttyS2");
    EXPECT_EQ(sc.ports()[0].baud, 4800u);
    EXPECT_TRUE(sc.problems().empty());
    EXPECT_EQ(sc.loadBuffer("\0\xff<", 3, "junk"), -1);
    EXPECT_TRUE(sc.ports().empty());
    ASSERT_EQ(sc.problems().size(), 1u);
    EXPECT_EQ(sc.problems()[0].rfind("Serial configuration file junk is malformed: ", 0), 0u) << sc.problems()[0];
}

}  // namespace

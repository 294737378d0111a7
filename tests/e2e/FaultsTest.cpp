// The real daemon under hostile conditions: a bus that hangs up and comes
// back, a bus that is never drained, device files that would stall start-up,
// a log reader that goes away, a stop during a request flood, configuration
// files that are not files. Each ends with the hub view the packs justify,
// a clean stop and no leaked descriptor.
#include "E2eFixture.h"

#include "BusFill.h"
#include "ConfigFiles.h"
#include "Wait.h"

#include "status/StatusDocument.h"

#include <chrono>
#include <cstring>
#include <map>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const uint32_t kA = 0x000AAAA1;
const uint32_t kB = 0x000BBBB2;

int openDescriptors(pid_t pid)
{
    int n = 0;
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// Index of the first sample list of `serial` at or after `from`.
int waitSample(HubRecorder& hub, uint32_t serial, std::chrono::milliseconds timeout, size_t from)
{
    return hub.waitFor(
        [&](const ReceivedList& l) {
            return l.msg == 3 && l.type(0) == 9 && static_cast<uint32_t>(l.field(0, "deviceSerial")) == serial;
        },
        timeout, from);
}

class Faults : public E2e {
protected:
    // Two buses; bus 1's device is a link, so that another simulator can
    // take its place at the same path.
    void startLinkedBuses()
    {
        startBuses(2);
        relink(bus(1));
        dir.write("serialconf.xml", serialConfigXml({{"/dev/ttyS1", link(), "zelmord", "baud=\"9600\""},
                                                     {"/dev/ttyS2", bus(2).slavePath(), "zelmord", "baud=\"9600\""}}));
        ASSERT_TRUE(bus(1).addPack(pack(1)));
        ASSERT_TRUE(bus(2).addPack(pack(2)));
        writeDeviceFile({"PackA", 1, kA, 1, 600});
        writeDeviceFile({"PackB", 2, kB, 2, 600});
    }
    std::string link() const { return dir.file("ttyBUS1"); }
    void relink(const packsim::PackSimulator& target)
    {
        ::unlink(link().c_str());
        ASSERT_EQ(::symlink(target.slavePath().c_str(), link().c_str()), 0);
    }
    void expectCleanStopWithBothOffline()
    {
        size_t from = hub.count();
        EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
        EXPECT_GE(waitStatus(kA, 1, 5000ms, from), 0);
        EXPECT_GE(waitStatus(kB, 1, 5000ms, from), 0);
    }
};

TEST_F(Faults, AHungUpBusIsReopenedWhenItsDeviceReturnsAtTheSamePath)
{
    startLinkedBuses();
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(kA, 2, 15000ms * kSlowdown), 0);
    ASSERT_GE(waitStatus(kB, 2, 15000ms * kSlowdown), 0);
    const int fdsBefore = openDescriptors(daemon.process().pid());

    bus(1).hangUp();
    ASSERT_GE(daemon.waitLog("Battery PackA: bus /dev/ttyS1 lost (hang-up); closing it and reopening it at the "
                             "next polls",
                             15000ms * kSlowdown, "ZelmorBattery"),
              0);
    // Nothing at the path for a while: the reopening fails, said once.
    ::unlink(link().c_str());
    ASSERT_GE(daemon.waitLogContaining("Battery PackA: bus /dev/ttyS1 cannot be reopened yet", 15000ms * kSlowdown),
              0);

    packsim::PackSimulator back;
    ASSERT_EQ(back.start(), 0);
    ASSERT_TRUE(back.addPack(pack(1)));
    relink(back);
    size_t from = hub.count();
    ASSERT_GE(daemon.waitLog("Battery PackA: bus /dev/ttyS1 reopened", 60000ms * kSlowdown, "ZelmorBattery"), 0);
    ASSERT_GE(waitSample(hub, kA, 15000ms * kSlowdown, from), 0);  // answering again
    EXPECT_EQ(daemon.countLog("Battery PackA: bus /dev/ttyS1 reopened", "ZelmorBattery"), 1);
    int failedLines = 0;
    for (const LogEntry& e : daemon.log())
        if (e.message.find("cannot be reopened yet") != std::string::npos)
            ++failedLines;
    EXPECT_EQ(failedLines, 1);
    // The pack that stayed got its samples all along.
    EXPECT_GE(waitSample(hub, kB, 5000ms * kSlowdown, from), 0);
    // The same descriptors as before the hang-up (a status file being
    // written may hold one more for a moment).
    EXPECT_TRUE(eventually([&] { return openDescriptors(daemon.process().pid()) <= fdsBefore; }, 5000ms, 100ms))
        << openDescriptors(daemon.process().pid()) << " descriptors, " << fdsBefore
                      << " before";
    expectCleanStopWithBothOffline();
    back.stop();
}

TEST_F(Faults, ASixteenCellPackOnA9600BaudWireIsAnsweredAtEveryPoll)
{
    startBuses(1);
    auto c = pack(1);
    c.replyDelayMs = 20;
    ASSERT_TRUE(bus(1).addPack(c));
    bus(1).setBaud(9600);  // the 86-byte answer takes about 90 ms on the wire
    writeDeviceFile({"PackA", 1, kA, 1, 600});
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(kA, 2, 15000ms * kSlowdown), 0);
    const int polls = 6;
    ASSERT_GE(daemon.waitLog("Sample PackA", 30000ms * kSlowdown, "ZelmorBattery"), 0);
    eventually([&] { return daemon.countLog("Sample PackA", "ZelmorBattery") >= polls; }, 20000ms, 100ms);
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
    // One telemetry request per poll: never a second try, never a wake-up burst.
    int samples = daemon.countLog("Sample PackA", "ZelmorBattery");
    ASSERT_GE(samples, polls);
    EXPECT_EQ(daemon.countLog("TX 25 CID = 0x01 commands to wake the battery", "ZelmorBattery"), 0);
    size_t telemetryRequests = 0;
    for (const packsim::Request& r : bus(1).requests(1))
        telemetryRequests += r.cid == 0x01 ? 1 : 0;
    EXPECT_EQ(telemetryRequests, static_cast<size_t>(samples));
}

TEST_F(Faults, ABusThatIsNeverDrainedStallsNeitherTheOtherBusNorTheStop)
{
    startLinkedBuses();
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(kA, 2, 15000ms * kSlowdown), 0);
    ASSERT_GE(waitStatus(kB, 2, 15000ms * kSlowdown), 0);

    // Bus 1's far side stops reading, and its output is filled to the brim.
    bus(1).stop();
    int fd = ::open(bus(1).slavePath().c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(fillOutput(fd));

    // Pack B is still sampled, poll after poll, although each of A's polls
    // now meets a full bus (no call waits longer than a second on it).
    size_t from = hub.count();
    for (int i = 0; i < 2; ++i) {
        int at = hub.waitFor(
            [&](const ReceivedList& l) {
                return l.msg == 3 && l.type(0) == 9 && static_cast<uint32_t>(l.field(0, "deviceSerial")) == kB &&
                       l.field(0, "portNum") == 1;
            },
            40000ms * kSlowdown, from);
        ASSERT_GE(at, 0) << "poll " << i;
        from = static_cast<size_t>(at) + 1;
    }
    EXPECT_FALSE(hasRoom(fd)) << "bus 1 stayed full";
    ::close(fd);
    expectCleanStopWithBothOffline();
}

TEST_F(Faults, DeviceFilesThatWouldStallStartUpAreRefusedAndTheGoodOnesServed)
{
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    writeDeviceFile({"PackA", 1, kA, 1, 600});
    dir.write("devices/big.xml", "<device><label>" + std::string(70 * 1024, 'x') + "</label></device>\n");
    // A small file whose label expands a kilobyte a hundred times over.
    std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE device [<!ENTITY x \"" + std::string(1000, 'x') +
                       "\">]>\n<device><label>";
    for (int i = 0; i < 100; ++i)
        bomb += "&x;";
    bomb += "</label><address>3</address><theft>0</theft><serial>77</serial>"
            "<serialport><port>/dev/ttyS1</port></serialport></device>\n";
    dir.write("devices/bomb.xml", bomb);
    ASSERT_EQ(::mkfifo(dir.file("devices/fifo.xml").c_str(), 0600), 0);

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(waitStatus(kA, 2, 15000ms * kSlowdown), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s * kSlowdown);
    EXPECT_EQ(daemon.countLog("Device file " + daemon.deviceDir() + "/big.xml refused: larger than 65536 bytes",
                              "ZelmorXML"),
              1);
    EXPECT_EQ(daemon.countLog("Device file " + daemon.deviceDir() +
                                  "/bomb.xml refused: its entities expand beyond 65536 bytes of text",
                              "ZelmorXML"),
              1);
    EXPECT_EQ(daemon.countLog("Battery PackA added", "Application"), 1);
    size_t from = hub.count();
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
    EXPECT_GE(waitStatus(kA, 1, 5000ms, from), 0);
}

TEST_F(Faults, ALogReaderThatGoesAwayDoesNotEndTheDaemon)
{
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    writeDeviceFile({"PackA", 1, kA, 1, 600});
    const std::string fifo = dir.file("log.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    daemon.config["log4cpp.rootCategory"] = "DEBUG, A1, P";
    daemon.config["log4cpp.appender.P"] = "org.apache.log4j.FileAppender";
    daemon.config["log4cpp.appender.P.fileName"] = fifo;
    daemon.config["log4cpp.appender.P.layout"] = "org.apache.log4j.PatternLayout";
    daemon.config["log4cpp.appender.P.layout.ConversionPattern"] = "%p %c: %m%n";
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(daemon.waitLog("Battery PackA added", 15000ms * kSlowdown, "Application"), 0);
    char buf[4096];
    while (::read(reader, buf, sizeof buf) > 0) {
    }
    ::close(reader);  // the pipe's reader is gone: every later write fails

    size_t from = hub.count();
    ASSERT_GE(waitStatus(kA, 2, 15000ms * kSlowdown), 0);
    ASSERT_GE(waitSample(hub, kA, 15000ms * kSlowdown, from), 0);
    EXPECT_TRUE(daemon.process().running());
    from = hub.count();
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
    EXPECT_GE(waitStatus(kA, 1, 5000ms, from), 0);
}

TEST_F(Faults, LoggingThatWouldWriteNowhereFallsBackToStandardError)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> keys;
        std::string why;
    } cases[] = {
        {"a log file in a missing directory",
         {{"log4cpp.rootCategory", "DEBUG, F"},
          {"log4cpp.appender.F", "org.apache.log4j.FileAppender"},
          {"log4cpp.appender.F.fileName", dir.file("missing/zelmord.log")},
          {"log4cpp.appender.F.layout", "org.apache.log4j.PatternLayout"}},
         "log file " + dir.file("missing/zelmord.log") + " of appender F cannot be opened: No such file or directory"},
        {"a root category without an appender", {{"log4cpp.rootCategory", "DEBUG"}},
         "the root category has no appender"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d(dir);
        d.config.erase("log4cpp.appender.A1");
        d.config.erase("log4cpp.appender.A1.target");
        d.config.erase("log4cpp.appender.A1.layout");
        d.config.erase("log4cpp.appender.A1.layout.ConversionPattern");
        for (const auto& kv : c.keys)
            d.config[kv.first] = kv.second;
        d.config["opxd.south.port"] = std::to_string(hub.port());
        ASSERT_TRUE(d.start());
        const std::string said = d.configPath() + ": " + c.why + "; logging to standard error";
        ASSERT_GE(d.waitLogContaining(said, 10000ms * kSlowdown), 0);
        ASSERT_GE(d.waitLogContaining("Started Zelmor Device Daemon", 10000ms * kSlowdown), 0);
        EXPECT_EQ(d.stop(30000ms * kSlowdown), 0);
        int told = 0;
        for (const std::string& line : d.process().stderrLines())
            told += line == said ? 1 : 0;
        EXPECT_EQ(told, 1);
    }
}

TEST_F(Faults, AStopDuringARequestFloodStillReportsEveryPackOffline)
{
    startBuses(2);
    const uint32_t serials[] = {kA, kB, 0x000CCCC3};
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    ASSERT_TRUE(bus(1).addPack(pack(2)));
    ASSERT_TRUE(bus(2).addPack(pack(3)));
    writeDeviceFile({"PackA", 1, kA, 1, 600});
    writeDeviceFile({"PackB", 1, kB, 2, 600});
    writeDeviceFile({"PackC", 2, serials[2], 3, 600});
    daemon.config["opxd.queue.max"] = "200";
    // What is asked here is that the flood does not crowd the stop's lists
    // out, not how fast a loaded machine drains a full queue: the flush gets
    // room enough for an emulated processor shared with other work.
    daemon.config["opxd.flush.ms"] = "10000";
    ASSERT_TRUE(startDaemon());
    for (uint32_t s : serials)
        ASSERT_GE(waitStatus(s, 2, 15000ms * kSlowdown), 0);

    // Requests for every port of every device, far more than the queue holds.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const std::string all = "{\"msg\":1,\"objects\":[{\"type\":4,\"deviceSerial\":4294967295,"
                                "\"portId\":4294967295},{\"type\":2,\"deviceSerial\":4294967295,"
                                "\"portId\":4294967295}]}";
        while (flooding.load()) {
            for (int i = 0; i < 50; ++i)
                hub.send(all);
            std::this_thread::sleep_for(5ms);
        }
    });
    // The stop comes once the flood has overfilled the queue for the hub
    // (the status file counts the lists dropped).
    EXPECT_TRUE(eventually(
        [&] {
            const std::string text = readText(daemon.statusPath());
            StatusDocument doc;
            return parseStatus(text.data(), text.size(), &doc, nullptr) && doc.hub.dropped > 0;
        },
        20000ms * kSlowdown, 20ms));
    size_t from = hub.count();
    ASSERT_TRUE(daemon.process().signal(SIGTERM));
    int status = daemon.process().wait(30000ms * kSlowdown);
    flooding = false;
    flood.join();
    EXPECT_EQ(status, 0);
    for (uint32_t s : serials)
        EXPECT_GE(waitStatus(s, 1, 10000ms * kSlowdown, from), 0) << std::hex << s;
}

TEST_F(Faults, AStopWhileTheApplicationIsBuiltIsKept)
{
    // A serial configuration near the size limit takes a while to read,
    // which is where the stop lands: after "Created application", before
    // the Application is published.
    std::vector<SerialPortEntry> ports;
    for (size_t size = serialConfigXml({}).size(); size < 1000 * 1000 - 200;) {
        ports.push_back({"/dev/ttyX" + std::to_string(ports.size()), "/dev/null", "other", "baud=\"9600\""});
        size += serialPortXml(ports.back()).size();
    }
    dir.write("serialconf.xml", serialConfigXml(ports));
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(daemon.waitLog("Created application", 15000ms * kSlowdown, "Application"), 0);
    ASSERT_TRUE(daemon.process().signal(SIGTERM));
    EXPECT_EQ(daemon.process().wait(15000ms * kSlowdown), 0);  // it does not run on
    int stop = -1, init = -1, i = 0;
    for (const LogEntry& e : daemon.log()) {
        if (e.message == "Stop listening" && stop < 0)
            stop = i;
        if (e.message == "Initialising the application..." && init < 0)
            init = i;
        ++i;
    }
    ASSERT_GE(stop, 0);
    EXPECT_TRUE(init < 0 || stop < init) << "the stop came after construction";
    EXPECT_EQ(daemon.countLog("DONE", "main"), 1);
}

TEST_F(Faults, ConfigurationFilesThatAreNotFilesAreRefused)
{
    // The configuration file: the described failure, exit status 1 with
    // nothing printed, at once.
    for (const std::string& path : {std::string("/dev/zero"), dir.path()}) {
        Process p;
        ASSERT_TRUE(p.start({binPath("zelmord"), path}));
        EXPECT_EQ(p.wait(10000ms * kSlowdown), 1) << path;
        EXPECT_EQ(p.stderrText(), "") << path;
    }
    // The serial configuration: one error naming it; the daemon runs on.
    startBuses(1);
    writeDeviceFile({"PackA", 1, kA, 1, 600});
    daemon.config["zelmord.serialconf.file"] = "/dev/zero";
    ASSERT_TRUE(startDaemon());
    ASSERT_GE(daemon.waitLog("Cannot read serial configuration file /dev/zero: not a regular file",
                             15000ms * kSlowdown, "SerialConfig"),
              0);
    ASSERT_GE(daemon.waitLog("Running the application...", 15000ms * kSlowdown), 0);
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
}

}  // namespace

// The event command with the real daemon: packs on a simulated bus come
// ONLINE, raise and clear an input, show the anti-theft lock, go OFFLINE,
// and lose their bus and get it back; a command that records its arguments
// receives each event as it happened, a label full of shell text included.
#include "ConfigFiles.h"
#include "E2eFixture.h"
#include "Wait.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

using namespace std::chrono_literals;

namespace {

const uint32_t kAlpha = 0xE1;
const uint32_t kBeta = 0xE2;
// A label that a shell would act on; at most 63 bytes, so kept whole.
const std::string kHostile = "A$(touch zpw1)`touch zpw2`;touch zpw3|'\"&>zpw4 *";

struct Recorded {
    std::string name, serial, label, bus, address, detail, envLabel;
};

class EventCommand : public E2e {
protected:
    // The command appends one record per run: its arguments and
    // ZELMOR_LABEL, separated by US, the record ended by RS.
    void SetUp() override
    {
        const std::string out = dir.file("events");
        command = dir.write("notify", "#!/bin/sh\nprintf '%s\\037%s\\037%s\\037%s\\037%s\\037%s\\037%s\\036' \"$1\" "
                                      "\"$2\" \"$3\" \"$4\" \"$5\" \"$6\" \"$ZELMOR_LABEL\" >> '" +
                                          out + "'\n");
        ::chmod(command.c_str(), 0755);
        daemon.config["zelmord.event.command"] = command;
        daemon.config["zelmord.event.running.max"] = "1";  // the records in event order
    }
    std::vector<Recorded> records() const
    {
        std::vector<Recorded> all;
        const std::string text = readText(dir.file("events"));
        size_t from = 0;
        for (size_t end = text.find('\036'); end != std::string::npos; from = end + 1, end = text.find('\036', from)) {
            std::vector<std::string> f;
            const std::string rec = text.substr(from, end - from);
            size_t a = 0;
            for (size_t b = rec.find('\037'); b != std::string::npos; a = b + 1, b = rec.find('\037', a))
                f.push_back(rec.substr(a, b - a));
            f.push_back(rec.substr(a));
            if (f.size() == 7)
                all.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
        }
        return all;
    }
    // The index of the first record at or after `from` of event `name` for
    // `serial` (and `detail` when given), waiting for it; -1 on time-out.
    int waitRecord(const std::string& name, uint32_t serial, std::chrono::milliseconds timeout,
                   const std::string& detail = "", size_t from = 0)
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", serial);
        int found = -1;
        eventually(
            [&] {
                const std::vector<Recorded> all = records();
                for (size_t i = from; i < all.size(); ++i)
                    if (all[i].name == name && all[i].serial == hex && (detail.empty() || all[i].detail == detail)) {
                        found = static_cast<int>(i);
                        return true;
                    }
                return false;
            },
            timeout, 20ms);
        return found;
    }
    int count(const std::string& name) const
    {
        int n = 0;
        for (const Recorded& r : records())
            n += r.name == name;
        return n;
    }
    std::string link() const { return dir.file("ttyBUS1"); }
    void relink(const packsim::PackSimulator& target)
    {
        ::unlink(link().c_str());
        ASSERT_EQ(::symlink(target.slavePath().c_str(), link().c_str()), 0);
    }

    std::string command;
};

TEST_F(EventCommand, EachEventOfThePacksAndTheBusReachesTheCommandAsItHappened)
{
    startBuses(1);
    // The bus is reached through a link, so that it can come back at the same name.
    relink(bus(1));
    dir.write("serialconf.xml", serialConfigXml({{"/dev/ttyS1", link(), "zelmord", "baud=\"9600\""}}));
    packsim::PackConfig locked = pack(1);
    locked.locked = true;
    ASSERT_TRUE(bus(1).addPack(locked));
    ASSERT_TRUE(bus(1).addPack(pack(2)));
    dir.write("devices/hostile.xml", deviceFileXml(kHostile, kAlpha, 1, 0, "/dev/ttyS1"));
    writeDeviceFile({"Beta", 1, kBeta, 2, 0});
    ASSERT_TRUE(startDaemon());

    // Alpha: ONLINE, its inputs as its first answer shows them (the lock
    // among them), the lock, then the lock's input cleared after the release.
    const int online = waitRecord("ONLINE", kAlpha, 20000ms * kSlowdown);
    ASSERT_GE(online, 0) << daemon.process().stderrText();
    const int lockOn = waitRecord("ALARM_ON", kAlpha, 10000ms * kSlowdown, "Antitheft");
    const int lock = waitRecord("ANTITHEFT", kAlpha, 10000ms * kSlowdown);
    const int lockOff = waitRecord("ALARM_OFF", kAlpha, 10000ms * kSlowdown, "Antitheft");
    EXPECT_LT(online, lockOn);
    EXPECT_LT(lockOn, lock);
    EXPECT_LT(lock, lockOff);
    EXPECT_EQ(count("ANTITHEFT"), 1);
    ASSERT_GE(waitRecord("ONLINE", kBeta, 10000ms * kSlowdown), 0);

    // The label and the bus arrive as they are, in the arguments and the
    // environment, and nothing of the label was run.
    const Recorded r = records()[static_cast<size_t>(online)];
    EXPECT_EQ(r.label, kHostile);
    EXPECT_EQ(r.envLabel, kHostile);
    EXPECT_EQ(r.bus, "/dev/ttyS1");
    EXPECT_EQ(r.address, "1");
    EXPECT_EQ(r.detail, "");
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    for (const char* name : {"zpw1", "zpw2", "zpw3", "zpw4"}) {
        EXPECT_NE(0, ::access((std::string(cwd) + "/" + name).c_str(), F_OK)) << name;
        EXPECT_NE(0, ::access(dir.file(name).c_str(), F_OK)) << name;
    }

    // Beta's answers carry another address: OFFLINE at its seventh poll.
    bus(1).setFault(2, packsim::Fault::OtherAddress, 9);
    ASSERT_GE(waitRecord("OFFLINE", kBeta, 60000ms * kSlowdown), 0);
    EXPECT_EQ(count("OFFLINE"), 1);

    // The bus hangs up: one BUS_LOST for the bus, whichever pack finds it.
    bus(1).hangUp();
    const size_t before = records().size();
    ASSERT_GE(daemon.waitLogContaining("bus /dev/ttyS1 lost (hang-up)", 15000ms * kSlowdown), 0);
    ::unlink(link().c_str());
    ASSERT_TRUE(eventually([&] { return count("BUS_LOST") == 1; }, 15000ms * kSlowdown, 20ms));
    // Both packs' polls find it lost before it comes back.
    ASSERT_TRUE(eventually([&] { return daemon.countLog("Battery Beta: bus /dev/ttyS1 lost (hang-up); closing it and "
                                                        "reopening it at the next polls") == 1; },
                           15000ms * kSlowdown, 20ms));

    // It comes back at the same name: one BUS_BACK once every pack has it again.
    packsim::PackSimulator back;
    ASSERT_EQ(back.start(), 0);
    ASSERT_TRUE(back.addPack(pack(1)));
    ASSERT_TRUE(back.addPack(pack(2)));
    relink(back);
    ASSERT_GE(waitRecord("ONLINE", kBeta, 60000ms * kSlowdown, "", before), 0);
    EXPECT_EQ(count("BUS_LOST"), 1);
    EXPECT_TRUE(eventually([&] { return count("BUS_BACK") == 1; }, 10000ms * kSlowdown, 20ms));
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
    back.stop();
    // The stop's OFFLINE reports are not events.
    EXPECT_EQ(count("OFFLINE"), 1);
}

TEST_F(EventCommand, ACommandThatCannotRunIsNamedAndTheDaemonServesWithoutIt)
{
    startBuses(1);
    ASSERT_TRUE(bus(1).addPack(pack(1)));
    writeDeviceFile({"Alpha", 1, kAlpha, 1, 0});
    daemon.config["zelmord.event.command"] = "notify.sh";
    ASSERT_TRUE(startDaemon());
    // zelmorctl check says so before a start.
    Process check;
    ASSERT_TRUE(check.start({binPath("zelmorctl"), "check", daemon.configPath()}));
    EXPECT_EQ(check.wait(60000ms * kSlowdown), 1);
    bool said = false;
    for (const std::string& line : check.stdoutLines())
        said = said || line.find(daemon.configPath() + ": zelmord.event.command = notify.sh: not an absolute path; "
                                 "the daemon would run no event command") != std::string::npos;
    EXPECT_TRUE(said) << check.stderrText();
    EXPECT_GE(daemon.waitLog("Event command notify.sh (zelmord.event.command): not an absolute path; no event "
                             "command is run",
                             10000ms * kSlowdown, "Application"),
              0);
    ASSERT_GE(waitStatus(kAlpha, 2, 20000ms * kSlowdown), 0);
    EXPECT_EQ(daemon.stop(30000ms * kSlowdown), 0);
}

}  // namespace

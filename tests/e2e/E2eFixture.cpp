/*
 * Builds each end-to-end test's surroundings: the constructor points the daemon at the recording
 * hub's port with short tick and reconnect times, startBuses and writeDeviceFile write serial and
 * device files under matching /dev/ttyS<n> names, and waitStatus and listsOf search what the hub
 * received.
 */
#include "E2eFixture.h"

#include "ConfigFiles.h"

using namespace std::chrono_literals;

packsim::PackConfig pack(int address)
{
    packsim::PackConfig c;
    c.address = address;
    c.replyDelayMs = 5;
    return c;
}

E2e::E2e() : daemon(dir)
{
    daemon.config["opxd.south.port"] = std::to_string(hub.port());
    daemon.config["zelmord.tick.ms"] = "10";
    daemon.config["opxd.reconnect.min.ms"] = "100";
    daemon.config["opxd.reconnect.max.ms"] = "500";
}

void E2e::TearDown()
{
    // The daemon is stopped before the simulators, and only if it is still running.
    if (daemon.process().running())
        daemon.stop(30000ms);
    for (auto& b : buses)
        b->stop();
}

void E2e::startBuses(int n)
{
    std::vector<SerialPortEntry> ports;
    // Counting from 1 makes bus n appear as /dev/ttySn, which matches bus(n) and writeDeviceFile.
    for (int i = 1; i <= n; ++i) {
        buses.emplace_back(new packsim::PackSimulator);
        // If a simulator fails to start, the assertion returns early and no serial configuration
        // is written.
        ASSERT_EQ(buses.back()->start(), 0);
        ports.push_back({"/dev/ttyS" + std::to_string(i), buses.back()->slavePath(), "zelmord",
                         "baud=\"9600\" databits=\"8\" parity=\"none\" stopbits=\"1\""});
    }
    dir.write("serialconf.xml", serialConfigXml(ports));
}

void E2e::writeDeviceFile(const PackFile& f)
{
    dir.write("devices/" + f.label + ".xml",
              deviceFileXml(f.label, f.serial, f.address, f.theft, "/dev/ttyS" + std::to_string(f.bus)));
}

bool E2e::startDaemon()
{
    return daemon.start();
}

int E2e::waitStatus(uint32_t serial, int status, std::chrono::milliseconds timeout, size_t from)
{
    return hub.waitFor(
        [&](const ReceivedList& l) {
            return l.msg == 3 && l.type(0) == 0 && static_cast<uint32_t>(l.field(0, "deviceSerial")) == serial &&
                   l.field(0, "status") == status;
        },
        timeout, from);
}

std::vector<ReceivedList> E2e::listsOf(uint32_t serial, int msg) const
{
    std::vector<ReceivedList> out;
    // Checking the size first keeps field(0) off empty lists; a negative msg accepts lists of
    // every type.
    for (const ReceivedList& l : hub.lists())
        if (l.size() > 0 && static_cast<uint32_t>(l.field(0, "deviceSerial")) == serial &&
            (msg < 0 || l.msg == msg))
            out.push_back(l);
    return out;
}

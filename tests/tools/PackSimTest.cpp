// The pack simulator itself: its model, its options and commands, and the
// zelmor-packsim program driven like a user on a bench would.

#include "SimBus.h"

#include "battery/ShinwaChildCMD.h"
#include "battery/ShinwaRequest.h"
#include "battery/ShinwaTelemetry.h"

#include "ConfigFiles.h"
#include "PackModel.h"
#include "Process.h"
#include "Slowdown.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;

ShinwaTelemetry decoded(double seconds, int period, bool locked)
{
    std::vector<uint8_t> payload = packsim::encodeReading(packsim::modelReading(seconds, period, locked));
    ShinwaTelemetry t;
    ShinwaChildCMD().decode(t, payload.data(), static_cast<int>(payload.size()));
    return t;
}

TEST(PackModel, ChargesAndDischargesOverOnePeriod)
{
    const int period = 100;
    // Starts half charged and charging; full at a quarter period later,
    // then discharging down to 30 %.
    ShinwaTelemetry start = decoded(0, period, false);
    ShinwaTelemetry rising = decoded(10, period, false);
    ShinwaTelemetry top = decoded(24.9, period, false);
    ShinwaTelemetry falling = decoded(40, period, true);
    ShinwaTelemetry bottom = decoded(74.9, period, false);

    EXPECT_NEAR(start.soc, 60.0f, 0.5);
    EXPECT_GT(rising.soc, start.soc);
    EXPECT_NEAR(top.soc, 90.0f, 0.5);
    EXPECT_LT(falling.soc, top.soc);
    EXPECT_NEAR(bottom.soc, 30.0f, 0.5);
    EXPECT_LT(falling.capacity, top.capacity);

    for (const ShinwaTelemetry* t : {&start, &rising, &top}) {
        EXPECT_GT(t->current, 0.0f);
        EXPECT_EQ(t->alarmWord() & (3u << 24), 1u << 24);
    }
    for (const ShinwaTelemetry* t : {&falling, &bottom}) {
        EXPECT_LT(t->current, 0.0f);
        EXPECT_EQ(t->alarmWord() & (3u << 24), 2u << 24);
    }
    EXPECT_TRUE(falling.alarmWord() & packsim::ALARM_ANTI_THEFT);
    EXPECT_FALSE(bottom.alarmWord() & packsim::ALARM_ANTI_THEFT);
    EXPECT_GT(decoded(period * 1.5, period, false).cycles, start.cycles);
}

TEST(PackOptions, ReadsEveryKeyAndRefusesNonsense)
{
    packsim::PackConfig c;
    std::string why;
    ASSERT_TRUE(packsim::parsePackOptions(
        "addr=7,lock=600,antitheft=1,sleep=1,wake=5,silent=0,fault=late:250,faults=2,cycle=60:45,period=30,delay=5,"
        "stray=once:FF,chatty=250",
        &c, &why))
        << why;
    EXPECT_EQ(c.address, 7);
    EXPECT_EQ(c.lockTime, 600u);
    EXPECT_TRUE(c.locked);
    EXPECT_TRUE(c.asleep);
    EXPECT_EQ(c.wakeFrames, 5);
    EXPECT_EQ(c.fault, packsim::Fault::Late);
    EXPECT_EQ(c.faultArg, 250);
    EXPECT_EQ(c.faultCount, 2);
    EXPECT_EQ(c.presentSeconds, 60);
    EXPECT_EQ(c.absentSeconds, 45);
    EXPECT_EQ(c.period, 30);
    EXPECT_EQ(c.replyDelayMs, 5);
    EXPECT_EQ(packsim::strayText(c.stray), "once:FF");
    EXPECT_EQ(c.chattyMs, 250);
    ASSERT_TRUE(packsim::parsePackOptions("addr=1,stray=3,chatty=on", &c, &why)) << why;
    EXPECT_EQ(packsim::strayText(c.stray), "3:00");
    EXPECT_EQ(c.chattyMs, -1);

    for (const char* bad : {"", "lock=5", "addr=256", "addr=1,fault=fire", "addr=1,cycle=60", "addr=1,color=red",
                            "addr=1,lock=70000", "addr=x", "addr=1,stray=twice", "addr=1,stray=once:100",
                            "addr=1,stray=2:", "addr=1,chatty=loud"})
        EXPECT_FALSE(packsim::parsePackOptions(bad, &c, &why)) << bad;
}

TEST(PackWire, AReceiverAtTheWrongSpeedReadsOtherBytes)
{
    using Bytes = std::vector<uint8_t>;
    struct Case {
        Bytes sent;
        int sentBaud, readBaud;
        Bytes read;
    } cases[] = {
        {{0x7E, 0x01, 0x01, 0x00, 0xFE, 0x0D}, 9600, 9600, {0x7E, 0x01, 0x01, 0x00, 0xFE, 0x0D}},
        // Twice as fast: the start bit and the first data bit read twice.
        {{0xFF}, 9600, 19200, {0xFE}},
        // Its stop bit falls in the low data bits: a framing error, read as 0x00.
        {{0x00}, 9600, 19200, {0x00}},
        // A framing error, then a second start on the next falling edge.
        {{0x55}, 9600, 19200, {0x00, 0xE6}},
        // Half as fast: every other sent bit, the idle line for the rest.
        {{0x00}, 19200, 9600, {0xF8}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(packsim::hex(packsim::rereadAtBaud(c.sent, c.sentBaud, c.readBaud)), packsim::hex(c.read))
            << packsim::hex(c.sent) << " at " << c.sentBaud << " read at " << c.readBaud;
}

TEST_F(SimBus, APackThatComesAndGoes)
{
    // Present for 1 s, away for 4 s, and so on.
    packsim::PackConfig c = pack(1, 0);
    c.presentSeconds = 1;
    c.absentSeconds = 4;
    auto b = battery(1, 0);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim.addPack(c));
    auto at = [&](double s) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<long>(s * 1e6)));
    };
    EXPECT_EQ(b->readTelemetry(), 1);
    at(1.2);
    EXPECT_EQ(b->readTelemetry(), 0);  // three tries, up to 3.5 s: all while away
    at(5.2);
    EXPECT_EQ(b->readTelemetry(), 1);  // back
}

TEST_F(SimBus, CommandsChangeAPackWhileTheBusRuns)
{
    ASSERT_TRUE(sim.addPack(pack(3, 100)));
    auto b = battery(3, 100);
    std::string reply;
    EXPECT_EQ(sim.command("lock 3", &reply), 1);
    EXPECT_EQ(sim.locked(3), 1);
    EXPECT_EQ(sim.command("locktime 3 300", &reply), 1);
    EXPECT_EQ(sim.lockTime(3), 300);
    EXPECT_EQ(sim.command("fault 3 badcrc 1", &reply), 1);
    EXPECT_EQ(b->readTelemetry(), 0);
    EXPECT_EQ(b->readTelemetry(), 1);
    EXPECT_EQ(sim.command("status 3", &reply), 1);
    EXPECT_NE(reply.find("pack 3: locktime=300 antitheft=1"), std::string::npos) << reply;
    EXPECT_EQ(sim.command("silent 9 on", &reply), 0);
    EXPECT_EQ(reply, "error: no pack at address 9");
    EXPECT_EQ(sim.command("fault 3 fire", &reply), 0);
    EXPECT_EQ(sim.command("dance", &reply), 0);
    EXPECT_EQ(sim.command("quit", &reply), -1);
}

TEST(PackSimProgram, ServesABusThroughItsLinkAndTakesCommands)
{
    TempDir dir;
    const std::string link = dir.file("ttyPACK");
    Process sim;
    ASSERT_TRUE(sim.start({ZELMOR_BINARY_DIR "/bin/zelmor-packsim", "--link", link, "--trace", "--pack",
                           "addr=3,lock=100,antitheft=1"}));
    ASSERT_TRUE(sim.waitStdoutCount(1, milliseconds(5000)));
    const std::string slave = sim.stdoutLines()[0];
    EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    char target[256] = {0};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(slave, target);

    qserial::SerialConfig sc(dir.write("serialconf.xml", serialConfigXml({{"/dev/ttyS1", link}})), "zelmord");
    ZelmorBattery b("Pack", "/dev/ttyS1", 0x3, 3, 600);
    b.bus.attach(openBus(&sc, cQlog("Application"), "/dev/ttyS1"));
    ASSERT_GE(b.bus.fd(), 0);
    EXPECT_EQ(b.service(), 1);
    // The lockout time was written and the lock released.
    ASSERT_TRUE(sim.writeStdin("status 3\n"));
    ASSERT_GE(sim.waitStdout([](const std::string& l) { return l.rfind("pack 3:", 0) == 0; }, milliseconds(5000)),
              0);
    bool updated = false;
    for (const std::string& l : sim.stdoutLines())
        updated = updated || l.find("pack 3: locktime=600 antitheft=0") == 0;
    EXPECT_TRUE(updated);
    // Every frame is traced.
    EXPECT_GE(sim.waitStderr([](const std::string& l) { return l.find("RX 7E 03 E4 00") != std::string::npos; },
                             milliseconds(5000)),
              0);

    ASSERT_TRUE(sim.writeStdin("fault 3 otheraddr 1\n"));
    ASSERT_GE(sim.waitStdout([](const std::string& l) { return l == "ok"; }, milliseconds(5000)), 0);
    EXPECT_EQ(b.readTelemetry(), 0);
    EXPECT_EQ(b.readTelemetry(), 1);

    ASSERT_TRUE(sim.signal(SIGTERM));
    EXPECT_EQ(sim.wait(milliseconds(5000)), 0);
    EXPECT_NE(access(link.c_str(), F_OK), 0);  // link removed
}

TEST(PackSimProgram, HelpDocumentsOptionsAndCommands)
{
    Process sim;
    ASSERT_TRUE(sim.start({ZELMOR_BINARY_DIR "/bin/zelmor-packsim", "--help"}));
    EXPECT_EQ(sim.wait(milliseconds(5000)), 0);
    std::string text;
    for (const std::string& l : sim.stdoutLines())
        text += l + "\n";
    for (const char* word : {"--pack", "--link", "--trace", "cycle=ON:OFF", "fault=", "silent ADDR on|off",
                             "lock ADDR", "fault ADDR", "--echo-stray", "--pack-baud", "stray=", "chatty=",
                             "chatty ADDR"})
        EXPECT_NE(text.find(word), std::string::npos) << word;

    Process bad;
    ASSERT_TRUE(bad.start({ZELMOR_BINARY_DIR "/bin/zelmor-packsim", "--pack", "addr=1,fault=fire"}));
    EXPECT_EQ(bad.wait(milliseconds(5000)), 2);
}

}  // namespace

namespace {

// The wire's behaviours of the simulator, seen from its trace: what reached
// the packs and what went back on the bus.
class SimWire : public SimBus {
protected:
    void SetUp() override
    {
        SimBus::SetUp();
        sim.setBaud(9600);
        fd = ::open(sim.slavePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { ::close(fd); }

    void send(int address, int times = 1)
    {
        uint8_t frame[16];
        const int n = ShinwaRequest(static_cast<uint8_t>(address), 0x01, nullptr, 0).encode(frame, sizeof frame);
        for (int i = 0; i < times; ++i)
            ASSERT_EQ(::write(fd, frame, static_cast<size_t>(n)), n);
    }
    // Notes of the entries sent on the bus so far.
    std::vector<std::string> sentNotes() const
    {
        std::vector<std::string> notes;
        for (const packsim::TraceEntry& e : sim.trace())
            if (e.sent)
                notes.push_back(e.note);
        return notes;
    }

    // Waits (two seconds at the most) until the bus carries an answer begun
    // after trace entry `from`.
    bool eventuallySent(size_t from) const
    {
        return eventually(
            [&] {
                const std::vector<packsim::TraceEntry> t = sim.trace();
                for (size_t i = from; i < t.size(); ++i)
                    if (t[i].sent)
                        return true;
                return false;
            },
            milliseconds(2000), milliseconds(2));
    }

    // What the bus user reads within `span`, one entry per read.
    std::vector<std::vector<uint8_t>> readFor(milliseconds span) const
    {
        std::vector<std::vector<uint8_t>> reads;
        Deadline deadline(span);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (deadline.passed() || ::poll(&p, 1, static_cast<int>(deadline.left().count())) <= 0)
                return reads;
            uint8_t buf[512];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return reads;
            reads.emplace_back(buf, buf + n);
        }
    }

    int fd = -1;
};

TEST_F(SimWire, EchoEveryFrameHalfDuplexLateAndNumberedAnswers)
{
    // An echoing adapter: the request comes back, then the numbered answer.
    packsim::PackConfig c = pack(1, 0);
    c.numbered = true;
    ASSERT_TRUE(sim.addPack(c));
    sim.setEcho(true);
    send(1);
    ASSERT_TRUE(sim.waitForSent(2, milliseconds(2000)));
    EXPECT_EQ(sentNotes(), (std::vector<std::string>{"echo", "answers request #1"}));
    sim.setEcho(false);

    // A burst of five: one answer, to the last, from a pack that drops
    // answers when the bus is busy; five from one that answers every frame.
    for (bool every : {false, true}) {
        ASSERT_TRUE(sim.update(1, [&](packsim::PackConfig& p) { p.everyFrame = every; }));
        size_t before = sim.sentCount();
        send(1, 5);
        const size_t answers = every ? 5 : 1;
        ASSERT_TRUE(sim.waitForSent(before + answers, milliseconds(3000))) << every;
        std::this_thread::sleep_for(milliseconds(200));  // none more comes
        EXPECT_EQ(sim.sentCount(), before + answers) << every;
    }
    EXPECT_EQ(sentNotes().back(), "answers request #11");

    // A half-duplex pack does not hear a request that arrives while it
    // transmits (an answer of 94 bytes takes about 98 ms at 9600 baud).
    for (bool halfDuplex : {false, true}) {
        ASSERT_TRUE(sim.update(1, [&](packsim::PackConfig& p) {
            p.everyFrame = false;
            p.halfDuplex = halfDuplex;
        }));
        sim.clearRequests();
        const size_t sentBefore = sim.sentCount();
        size_t before = sim.trace().size();
        send(1);
        ASSERT_TRUE(eventuallySent(before));
        send(1);
        if (halfDuplex) {
            EXPECT_TRUE(eventually(
                [&] {
                    const std::vector<packsim::TraceEntry> t = sim.trace();
                    return t.back().note == "lost: pack 1 transmitting";
                },
                milliseconds(2000), milliseconds(2)));
        } else {
            EXPECT_TRUE(sim.waitForRequests(1, 2, milliseconds(2000)));
        }
        EXPECT_EQ(sim.requests(1).size(), halfDuplex ? 1u : 2u) << halfDuplex;
        // The bus falls quiet: every answer is out.
        ASSERT_TRUE(sim.waitForSent(sentBefore + sim.requests(1).size(), milliseconds(2000)));
    }

    // Every second answer late by 400 ms.
    ASSERT_TRUE(sim.update(1, [](packsim::PackConfig& p) {
        p.halfDuplex = false;
        p.lateEvery = 2;
        p.lateMs = 400;
    }));
    int lates = 0;
    for (int i = 0; i < 2; ++i) {
        sim.clearRequests();
        const size_t before = sim.sentCount();
        const auto start = std::chrono::steady_clock::now();
        send(1);
        ASSERT_TRUE(sim.waitForSent(before + 1, milliseconds(2000)));
        const bool late = sentNotes().back().find("late") != std::string::npos;
        EXPECT_EQ(secondsSince(start) > 0.35, late) << i;
        lates += late;
    }
    EXPECT_EQ(lates, 1);
}

TEST_F(SimWire, StrayBytesAChattyPackAndPacksAtAnotherSpeed)
{
    ASSERT_TRUE(sim.addPack(pack(1, 0)));
    const auto sentBytes = [&] {
        std::vector<std::vector<uint8_t>> out;
        for (const packsim::TraceEntry& e : sim.trace())
            if (e.sent)
                out.push_back(e.bytes);
        return out;
    };
    const std::vector<uint8_t> request = {0x7E, 0x01, 0x01, 0x00, 0xFE, 0x0D};

    // A stray 0x00 before the first echo only, and before every second answer.
    sim.setEcho(true);
    sim.setEchoStray({1, 1, 0x00});
    ASSERT_TRUE(sim.update(1, [](packsim::PackConfig& c) { c.stray = {2, 0, 0x00}; }));
    for (int i = 0; i < 3; ++i) {
        const size_t before = sim.sentCount();
        send(1);
        ASSERT_TRUE(sim.waitForSent(before + 2, milliseconds(2000))) << i;
    }
    const std::vector<std::vector<uint8_t>> sent = sentBytes();
    ASSERT_EQ(sent.size(), 6u);
    std::vector<uint8_t> strayEcho = {0x00};
    strayEcho.insert(strayEcho.end(), request.begin(), request.end());
    EXPECT_EQ(sent[0], strayEcho);
    EXPECT_EQ(sent[2], request);
    EXPECT_EQ(sent[4], request);
    EXPECT_EQ(sent[1][0], 0x7E);
    EXPECT_EQ(sent[3][0], 0x00);
    EXPECT_EQ(sent[3][1], 0x7E);
    EXPECT_EQ(sent[5][0], 0x7E);
    sim.setEcho(false);
    ASSERT_TRUE(sim.update(1, [](packsim::PackConfig& c) { c.stray = {}; }));
    readFor(milliseconds(300));  // the bytes above

    // A chatty pack: good frames of its own address, none with a request's
    // CID, back to back in pieces across reads, until its time is up.
    ASSERT_TRUE(sim.setChatty(1, 300));
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::vector<uint8_t>> reads = readFor(milliseconds(800));
    FrameScanner scanner;
    int frames = 0, others = 0;
    for (const std::vector<uint8_t>& r : reads) {
        scanner.feed(r.data(), r.size());
        FrameScanner::Piece piece;
        while (scanner.next(&piece)) {
            const bool chatter = piece.kind == FrameScanner::Kind::FRAME && piece.address == 1 && piece.cid != 0x01 &&
                                 piece.cid != 0x5E && piece.cid != 0xF2 && piece.cid != 0xE4;
            (chatter ? frames : others) += 1;
        }
    }
    EXPECT_EQ(others, 0);
    // About 290 bytes in 300 ms at 9600 baud, and one frame begun at the end.
    EXPECT_GE(frames, 3);
    EXPECT_GT(reads.size(), static_cast<size_t>(frames));
    EXPECT_FALSE(scanner.frameBegun());
    EXPECT_TRUE(readFor(milliseconds(200)).empty());  // quiet now
    EXPECT_LT(secondsSince(start), 1.5 * kSlowdown);

    // Packs at 19200 baud on a 9600-baud line: they cannot read the
    // request, and their own frames come as other bytes.
    sim.setPackBaud(19200);
    sim.clearRequests();
    send(1);
    ASSERT_TRUE(sim.setChatty(1, 200));
    size_t bytes = 0;
    for (const std::vector<uint8_t>& r : readFor(milliseconds(600))) {
        scanner.feed(r.data(), r.size());
        bytes += r.size();
    }
    FrameScanner::Piece piece;
    int good = 0;
    while (scanner.finish(&piece))
        good += piece.kind == FrameScanner::Kind::FRAME;
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(good, 0);
    EXPECT_TRUE(sim.requests(1).empty());
}

}  // namespace

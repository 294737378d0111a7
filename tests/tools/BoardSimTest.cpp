// The I/O board simulator (tools/boardsim): its library is loaded here with
// dlopen and its calls are reached through dlsym, so that the daemon's own
// LED code runs against it without preloading; the viewer reads its log.
#include "LogCapture.h"
#include "Process.h"
#include "TempDir.h"

#include "gateway/cConfig.h"
#include "led/BUSflasher.h"
#include "led/LEDboard.h"
#include "led/cLED.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both are build outputs; the tests skip when they are missing.
const std::string kLibrary = std::string(ZELMOR_BINARY_DIR) + "/lib/libzelmor-boardsim.so";
const std::string kViewerPath = std::string(ZELMOR_BINARY_DIR) + "/bin/zelmor-boardview";
// The viewer as a shell command (through the emulator in a cross build).
const std::string kViewer = shellCommand(kViewerPath);

// Addresses of the library's calls, looked up by name at run time.
struct Sim {
    int (*open)(const char*, int, ...);
    int (*ioctl)(int, unsigned long, ...);
    ssize_t (*write)(int, const void*, size_t);
    int (*close)(int);
};
Sim sim;

// Fixed-argument adapters over the variadic pointers, in the order LEDboard's initialiser takes
// them; plain functions cannot capture, so they read the global sim.
int simOpen(const char* path, int flags) { return sim.open(path, flags); }
int simIoctl(int fd, unsigned long request, void* arg) { return sim.ioctl(fd, request, arg); }
ssize_t simWrite(int fd, const void* data, size_t size) { return sim.write(fd, data, size); }
int simClose(int fd) { return sim.close(fd); }

std::vector<std::string> lines(const std::string& path)
{
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);)
        out.push_back(l);
    return out;
}

// "<mono> <real> a b c d" -> "a b c d"
std::string values(const std::string& line)
{
    std::istringstream in(line);
    long long mono = 0, real = 0;
    unsigned a, b, c, d;
    // A line needs two positive timestamps and four numbers; anything else yields text holding
    // "bad", which the threaded check below looks for.
    if (!(in >> mono >> real >> a >> b >> c >> d) || mono <= 0 || real <= 0)
        return "bad line: " + line;
    return std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d);
}

std::string run(const std::string& command)
{
    std::string out;
    // popen reads only the command's standard output, so commands that need their errors add 2>&1;
    // a failed popen gives "".
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST(BoardSim, AnswersTheDaemonsBoardCallsAndLogsEachRecord)
{
    if (access(kLibrary.c_str(), R_OK) != 0 || access(kViewerPath.c_str(), X_OK) != 0)
        GTEST_SKIP() << "build the targets zelmor-boardsim and zelmor-boardview first";
    TempDir dir;
    const std::string device = dir.file("zolio0");
    const std::string log = dir.file("board.log");
    // Read by the library when it is loaded.
    setenv("ZELMOR_BOARDSIM_DEV", device.c_str(), 1);
    setenv("ZELMOR_BOARDSIM_LOG", log.c_str(), 1);
    // The table maps LED names to pin numbers; the blank after a comma is accepted, as getGreen
    // and getRed show.
    setenv("ZELMOR_BOARDSIM_LEDS", "LED_BUS1_GREEN=7, LED_BUS1_RED=9,LED_BUS2_GREEN=3,LED_BUS2_RED=4", 1);
    // RTLD_LOCAL keeps the library's open, write and others out of the global symbol scope, so
    // they are reached only through dlsym.
    void* lib = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    sim.open = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(lib, "open"));
    sim.ioctl = reinterpret_cast<int (*)(int, unsigned long, ...)>(dlsym(lib, "ioctl"));
    sim.write = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(lib, "write"));
    sim.close = reinterpret_cast<int (*)(int)>(dlsym(lib, "close"));
    ASSERT_TRUE(sim.open && sim.ioctl && sim.write && sim.close);
    const LEDboard simBoard = {simOpen, simIoctl, simWrite, simClose};

    cConfig::clear();
    // The configuration names the simulated device as the board, so the LED code opens the path
    // the library answers for.
    ASSERT_NE(0, cConfig::load(dir.write("zelmord.conf", "ovd.zolio.dev = " + device + "\n").c_str()));
    useLEDboard(&simBoard);
    {
        LogCapture logs;
        BUSflasher bus;
        std::unique_ptr<cLED> led = bus.makeLED("/dev/ttyS1");
        ASSERT_TRUE(led);
        EXPECT_EQ(7, led->getGreen());
        EXPECT_EQ(9, led->getRed());
        // The simulator is expected to refuse this request with -1 and ENOTTY, adding no log
        // record.
        EXPECT_EQ(-1, sim.ioctl(led->getFd(), 0x1234ul, nullptr));
        EXPECT_EQ(ENOTTY, errno);
        led->setColour(1);
        led->toggle();
        led->toggleColour();
        char odd[3] = {1, 2, 3};
        // A record is four 16-bit values, eight bytes; a 3-byte write is accepted but adds no
        // line, so the log still holds four.
        EXPECT_EQ(3, sim.write(led->getFd(), odd, sizeof odd)) << "other sizes pass, unlogged";
        int fd = led->getFd();
        led.reset();
        EXPECT_EQ(0, sim.close(fd));
    }
    // simBoard is local to this test, so the hook is cleared before it goes; the LED in the block
    // is already destroyed by then.
    useLEDboard(nullptr);
    cConfig::clear();
    // Each record reads red pin, red state, green pin, green state, as the writer and bus2Green
    // below build them; 9 and 7 are BUS1's pins from the table.
    EXPECT_EQ((std::vector<std::string>{"9 0 7 0", "9 0 7 1", "9 1 7 0", "9 0 7 0"}),
              [&] {
                  std::vector<std::string> v;
                  for (const std::string& l : lines(log))
                      v.push_back(values(l));
                  return v;
              }());

    // Other paths and descriptors reach the real calls.
    const std::string plain = dir.file("plain");
    int fd = sim.open(plain.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(8, sim.write(fd, "12345678", 8));
    EXPECT_EQ(0, sim.close(fd));
    EXPECT_EQ(std::vector<std::string>{"12345678"}, lines(plain));
    // The plain file's write left the log at its four records.
    EXPECT_EQ(4u, lines(log).size());

    // Threads writing at once give whole lines, one per record.
    int a = sim.open(device.c_str(), O_RDWR | O_NONBLOCK);
    int b = sim.open(device.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Each writer sends 200 eight-byte records with the red state alternating 0 and 1.
    auto writer = [](int to, uint16_t red, uint16_t green) {
        for (int i = 0; i < 200; ++i) {
            uint16_t record[4] = {red, static_cast<uint16_t>(i % 2), green, 0};
            sim.write(to, record, sizeof record);
        }
    };
    std::thread t1(writer, a, 4, 3);
    std::thread t2(writer, b, 9, 7);
    t1.join();
    t2.join();
    sim.close(a);
    sim.close(b);
    std::vector<std::string> all = lines(log);
    // 4 earlier records plus 2 × 200 from the writers gives 404.
    ASSERT_EQ(404u, all.size());
    long long lastMono = 0;
    for (const std::string& l : all) {
        ASSERT_EQ(std::string::npos, values(l).find("bad")) << l;
        // stoll reads the leading monotonic timestamp and stops at the blank.
        long long mono = std::stoll(l);
        EXPECT_LE(lastMono, mono) << "lines in time order";
        lastMono = mono;
    }

    // The viewer names the pairs from the same table and shows their last state.
    int c = sim.open(device.c_str(), O_RDWR);
    ASSERT_GE(c, 0);
    // After the threads, BUS1's last record had red state 1 (i = 199); these two writes set the
    // states the viewer must show: BUS2 with green on, BUS1 with both off.
    const uint16_t bus2Green[4] = {4, 0, 3, 1};
    const uint16_t bus1Dark[4] = {9, 0, 7, 0};
    sim.write(c, bus2Green, sizeof bus2Green);
    sim.write(c, bus1Dark, sizeof bus1Dark);
    sim.close(c);
    // With --once the viewer must return on its own, as run reads until its output ends.
    EXPECT_EQ("BUS1 dark\nBUS2 green\n", run(kViewer + " --once '" + log + "'"));
}

}  // namespace

namespace {

TEST(BoardSim, ViewerPrintsItsUsageForHelpInsteadOfWaitingForAFile)
{
    if (access(kViewerPath.c_str(), X_OK) != 0)
        GTEST_SKIP() << "build the target zelmor-boardview first";
    for (const char* option : {"--help", "-h"}) {
        // "; echo status=$?" appends the viewer's exit status, since run discards pclose's result.
        std::string out = run(kViewer + " " + option + "; echo status=$?");
        // rfind at position 0 checks that the output starts with the usage line.
        EXPECT_EQ(out.rfind("Usage: zelmor-boardview [--once] LOGFILE\n", 0), 0u) << out;
        EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    }
    std::string out = run(kViewer + " --bogus 2>&1; echo status=$?");
    EXPECT_NE(out.find("unknown option \"--bogus\""), std::string::npos) << out;
    // An unknown option is expected to name itself and end with status 2, on either stream, as
    // 2>&1 merges them.
    EXPECT_NE(out.find("status=2"), std::string::npos) << out;
}

}  // namespace

/*
 * Simulates battery packs behind the master side of a pseudo-terminal whose slave path a bus user
 * opens. A worker thread (run) reads what the bus user writes, passes it through FrameScanner and
 * hands each whole frame to the pack at its address, which records it and may ignore it or queue
 * an answer as an Output; sendDue writes queued outputs at the line's pace, one at a time. All
 * state is guarded by one mutex, `lock`: setters and text commands change a pack's PackConfig
 * under it, and `changed` wakes threads waiting for requests or sent outputs. open or start must
 * succeed before anything is received or injected.
 */
#include "PackSimulator.h"

#include "PackModel.h"

#include "battery/ShinwaRequest.h"
#include "util/WholeNumber.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace packsim {

namespace {

// Both the trace and each pack's request list drop their oldest entry once they pass this many.
const size_t KEEP = 10000;  // trace entries and requests kept per list
// A frame that stays incomplete this long after the last received byte is
// given up as stray bytes.
const auto STALE_PARTIAL = std::chrono::milliseconds(100);
// The bus user's line speed when no baud rate is set, and the pace of a
// chatty pack's frames then.
const int LINE_BAUD = 9600;
// A chatty pack's frames: CIDs that no request uses, and payload lengths that
// give frames of 12, 46 and 106 bytes (all within a longest answer).
const uint8_t CHATTER_CIDS[] = {0x02, 0x03, 0x04};
// Cycled together with CHATTER_CIDS by each pack's chatter counter.
const size_t CHATTER_LENGTHS[] = {6, 40, 100};

// Bounds are inclusive; `out` is left alone when the text is refused.
bool parseInt(const std::string& text, long min, long max, int* out)
{
    long long v = 0;
    if (!parseWholeNumber(text, min, max, &v))
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool parseBool(const std::string& text, bool* out)
{
    // Lower-case words only: "On" or "TRUE" are refused.
    if (text == "1" || text == "on" || text == "yes" || text == "true") {
        *out = true;
        return true;
    }
    if (text == "0" || text == "off" || text == "no" || text == "false") {
        *out = false;
        return true;
    }
    return false;
}

// "on" (-1: until turned off), "off" (0) or milliseconds.
bool parseChatty(const std::string& text, int* ms)
{
    if (text == "on" || text == "off") {
        *ms = text == "on" ? -1 : 0;
        return true;
    }
    // A time is 0 to 86400000 ms; an explicit 0 is the same as off.
    return parseInt(text, 0, 86400000, ms);
}

std::string chattyText(int ms)
{
    return ms < 0 ? "on" : ms == 0 ? "off" : std::to_string(ms);
}

bool parsePair(const std::string& text, int* a, int* b)
{
    std::string::size_type colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    // Example: "30:10" gives 30 and 10; either side outside 0 to 86400 refuses the pair.
    return parseInt(text.substr(0, colon), 0, 86400, a) && parseInt(text.substr(colon + 1), 0, 86400, b);
}

// The one table behind faultName and parseFault; a Fault without an entry prints as "?" and cannot
// be typed.
const struct {
    Fault fault;
    const char* name;
} kFaults[] = {
    {Fault::None, "none"},       {Fault::Silent, "silent"}, {Fault::OtherAddress, "otheraddr"},
    {Fault::BadChecksum, "badcrc"}, {Fault::Short, "short"}, {Fault::Late, "late"},
    {Fault::Split, "split"},     {Fault::Noise, "noise"},
};

double secondsSince(Clock::time_point from, Clock::time_point now)
{
    return std::chrono::duration<double>(now - from).count();
}

// A command's reply: its text and 1, or "error: " and why and 0.
int replyOk(std::string* reply, const std::string& text)
{
    if (reply)
        *reply = text;
    return 1;
}

int replyError(std::string* reply, const std::string& why)
{
    if (reply)
        *reply = "error: " + why;
    return 0;
}

// An answer's frame as `fault` (with `arg`) spoils it on the way out.
void spoilFrame(Fault fault, int arg, std::vector<uint8_t>* frame)
{
    // Only badcrc, short and noise change bytes here; the other faults act through address, timing
    // or silence in answer and queueAnswer.
    switch (fault) {
    case Fault::BadChecksum:
        (*frame)[frame->size() - 2] = static_cast<uint8_t>((*frame)[frame->size() - 2] + 1);
        break;
    case Fault::Short: {
        // Default: all but the last two bytes; short:3 keeps three, and a count past the frame's
        // length keeps it whole.
        size_t keep = arg >= 0 ? static_cast<size_t>(arg) : frame->size() - 2;
        frame->resize(std::min(keep, frame->size()));
        break;
    }
    case Fault::Noise: {
        static const uint8_t noise[] = {0x00, 0xFF, 0x55, 0xAA, 0x0D, 0x81};
        // noise:N prepends N bytes cycling through the six-byte table, four when no count was
        // given.
        size_t n = arg >= 0 ? static_cast<size_t>(arg) : 4;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < n; ++i)
            bytes.push_back(noise[i % sizeof noise]);
        frame->insert(frame->begin(), bytes.begin(), bytes.end());
        break;
    }
    default:
        break;
    }
}

}  // namespace

const char* faultName(Fault fault)
{
    for (const auto& f : kFaults)
        if (f.fault == fault)
            return f.name;
    return "?";
}

bool parseFault(const std::string& text, Fault* fault, int* arg)
{
    // Example: "short:5" gives Short with 5, and "late" gives Late with -1, which later code reads
    // as its default.
    std::string kind = text;
    int value = -1;
    std::string::size_type colon = text.find(':');
    if (colon != std::string::npos) {
        kind = text.substr(0, colon);
        // The argument must be 0 to 60000; a bad one refuses the whole text.
        if (!parseInt(text.substr(colon + 1), 0, 60000, &value))
            return false;
    }
    for (const auto& f : kFaults)
        if (kind == f.name) {
            *fault = f.fault;
            *arg = value;
            return true;
        }
    return false;
}

std::vector<uint8_t> makeFrame(uint8_t address, uint8_t cid, const std::vector<uint8_t>& payload)
{
    // Six bytes more than the payload is the room encode is given; a failed encode (0 or less)
    // leaves an empty frame.
    std::vector<uint8_t> f(payload.size() + 6);
    ShinwaRequest request(address, cid, payload.empty() ? nullptr : payload.data(),
                          static_cast<uint8_t>(payload.size()));
    const int n = request.encode(f.data(), static_cast<int>(f.size()));
    f.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return f;
}

bool parseStray(const std::string& text, StrayByte* out)
{
    std::string when = text;
    StrayByte s;
    std::string::size_type colon = text.find(':');
    if (colon != std::string::npos) {
        when = text.substr(0, colon);
        const std::string value = text.substr(colon + 1);
        char* end = nullptr;
        // The byte is one or two hex digits, as in "3:AA"; empty, longer or non-hex text is
        // refused.
        const unsigned long v = std::strtoul(value.c_str(), &end, 16);
        if (value.empty() || value.size() > 2 || *end != '\0' || v > 0xFF)
            return false;
        s.value = static_cast<uint8_t>(v);
    }
    // once means the next answer only; a number N means every Nth answer without end; "off" keeps
    // the defaults of a new StrayByte.
    if (when == "once") {
        s.every = 1;
        s.count = 1;
    } else if (when != "off" && !parseInt(when, 0, 1000000, &s.every)) {
        return false;
    }
    *out = s;
    return true;
}

std::string strayText(const StrayByte& stray)
{
    // every of 0 or less is off, whatever the count.
    if (stray.every <= 0)
        return "off";
    const std::string when = stray.every == 1 && stray.count == 1 ? "once" : std::to_string(stray.every);
    return when + ":" + hex({stray.value});
}

// Models a receiver at readBaud sampling, one 8N1 frame at a time, a line driven by bytes sent at
// sentBaud, least significant bit first, and returns the bytes it would read. Time is integral: a
// tick is 1 / (2 × sentBaud × readBaud) s, so every sent bit edge and read bit centre falls on a
// whole tick. Equal or unset rates return the bytes unchanged.
std::vector<uint8_t> rereadAtBaud(const std::vector<uint8_t>& bytes, int sentBaud, int readBaud)
{
    if (sentBaud <= 0 || readBaud <= 0 || sentBaud == readBaud)
        return bytes;
    // Time in ticks of 1 / (2 * sentBaud * readBaud) s: a sent bit lasts
    // 2 * readBaud ticks, a read bit 2 * sentBaud, half a read bit sentBaud.
    const long long sentBit = 2LL * readBaud, readBit = 2LL * sentBaud;
    // Ten cells per byte: start, eight data bits, stop.
    const long long cells = 10LL * static_cast<long long>(bytes.size());
    const auto level = [&](long long t) {
        const long long cell = t / sentBit;
        if (cell >= cells)
            return 1;  // idle after the last stop bit
        const int bit = static_cast<int>(cell % 10);
        if (bit == 0)
            return 0;  // start bit
        if (bit == 9)
            return 1;  // stop bit
        return (bytes[static_cast<size_t>(cell / 10)] >> (bit - 1)) & 1;
    };
    // The first time from `t` on at which the line is at `wanted` (-1: never).
    const auto firstAt = [&](long long t, int wanted) -> long long {
        // Only cell starts are checked, since the line changes nowhere else; if the cell holding t
        // is already at `wanted`, t itself is returned.
        for (long long cell = t / sentBit; cell < cells; ++cell)
            if (level(cell * sentBit) == wanted)
                return std::max(t, cell * sentBit);
        // Past the last cell the line idles high, so a high level is always found and a low one
        // never is.
        return wanted == 1 ? std::max(t, cells * sentBit) : -1;
    };
    std::vector<uint8_t> out;
    long long t = 0;
    bool idle = true;  // the line was idle before the first byte
    for (;;) {
        // A start: a falling edge, the line high before it.
        const long long high = idle ? 0 : firstAt(t, 1);
        idle = false;
        const long long start = firstAt(high, 0);
        if (start < 0)
            return out;
        // The centre of read bit `bit`: half a read bit (sentBaud ticks) past its start.
        const auto sample = [&](int bit) { return level(start + bit * readBit + sentBaud); };
        if (sample(0) != 0) {
            // The start bit is no longer low at its centre: resume half a read bit later and look
            // for the next falling edge.
            t = start + sentBaud;  // a glitch shorter than half a bit
            continue;
        }
        // Example: 0xFF sent at 9600 and read at 19200 puts the start bit into value bit 0 and the
        // first four sent data bits into the rest, so it reads as 0xFE with a valid stop bit.
        int value = 0;
        for (int bit = 1; bit <= 8; ++bit)
            value |= sample(bit) << (bit - 1);
        // A low stop bit is a framing error, read as 0x00.
        const bool framed = sample(9) == 1;
        out.push_back(framed ? static_cast<uint8_t>(value) : 0x00);
        // Resume from the centre of the stop bit; the loop ends once no falling edge follows.
        t = start + 9 * readBit + sentBaud;
    }
}

namespace {

// One key=value item of a --pack text into `c`; false with the reason in
// `why`.
bool setPackItem(const std::string& key, const std::string& value, PackConfig& c, std::string* why)
{
    // Sets the one field a key names, or reports why the value is refused; fields set by earlier
    // items stay as they are.
    auto fail = [&](const std::string& text) {
        *why = text;
        return false;
    };
    int n = 0;
    bool b = false;
    if (key == "addr") {
        if (!parseInt(value, 0, 255, &c.address))
            return fail("addr must be 0 to 255");
    } else if (key == "lock") {
        if (!parseInt(value, 0, 65535, &n))
            return fail("lock must be 0 to 65535");
        // n is an int but the register is unsigned, so it is range-checked to 16 bits first.
        c.lockTime = static_cast<unsigned>(n);
    } else if (key == "antitheft") {
        if (!parseBool(value, &c.locked))
            return fail("antitheft must be 0 or 1");
    } else if (key == "sleep") {
        if (!parseBool(value, &c.asleep))
            return fail("sleep must be 0 or 1");
    } else if (key == "wake") {
        if (!parseInt(value, 1, 1000, &c.wakeFrames))
            return fail("wake must be 1 to 1000");
    } else if (key == "silent") {
        if (!parseBool(value, &b))
            return fail("silent must be 0 or 1");
        c.silent = b;
    } else if (key == "fault") {
        if (!parseFault(value, &c.fault, &c.faultArg))
            return fail("unknown fault \"" + value + "\"");
    } else if (key == "faults") {
        // 0 means the fault applies to every answer, as answer counts it.
        if (!parseInt(value, 0, 1000000, &c.faultCount))
            return fail("faults must be a count");
    } else if (key == "cycle") {
        if (!parsePair(value, &c.presentSeconds, &c.absentSeconds))
            return fail("cycle must be ON:OFF seconds");
    } else if (key == "period") {
        if (!parseInt(value, 2, 86400 * 7, &c.period))
            return fail("period must be 2 seconds or more");
    } else if (key == "delay") {
        if (!parseInt(value, 0, 60000, &c.replyDelayMs))
            return fail("delay must be 0 to 60000 ms");
    } else if (key == "every") {
        if (!parseBool(value, &c.everyFrame))
            return fail("every must be 0 or 1");
    } else if (key == "halfduplex") {
        if (!parseBool(value, &c.halfDuplex))
            return fail("halfduplex must be 0 or 1");
    } else if (key == "late") {
        // Both numbers are first parsed as 0 to 86400, then the time is held to 60000 ms: "3:500"
        // puts off every third answer to 500 ms.
        if (!parsePair(value, &c.lateEvery, &c.lateMs) || c.lateMs > 60000)
            return fail("late must be N:MS (every Nth answer after MS ms)");
    } else if (key == "numbered") {
        if (!parseBool(value, &c.numbered))
            return fail("numbered must be 0 or 1");
    } else if (key == "stray") {
        if (!parseStray(value, &c.stray))
            return fail("stray must be off, once or N, with :HH for the byte");
    } else if (key == "chatty") {
        if (!parseChatty(value, &c.chattyMs))
            return fail("chatty must be on, off or a time in ms");
    } else {
        return fail("unknown key \"" + key + "\"");
    }
    return true;
}

}  // namespace

bool parsePackOptions(const std::string& text, PackConfig* out, std::string* error)
{
    // Starts from a default PackConfig, so keys left out keep their defaults; `out` is written
    // only when the whole text is accepted.
    PackConfig c;
    bool hasAddress = false;
    std::stringstream items(text);
    std::string item;
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    while (std::getline(items, item, ',')) {
        // Empty items, as in "addr=1,,sleep=1", are skipped; a repeated key keeps its last value.
        if (item.empty())
            continue;
        std::string::size_type eq = item.find('=');
        if (eq == std::string::npos)
            return fail("\"" + item + "\" is not key=value");
        std::string key = item.substr(0, eq);
        std::string why;
        if (!setPackItem(key, item.substr(eq + 1), c, &why))
            return fail(why);
        // Only a successfully parsed addr item counts; without one the text is refused.
        hasAddress = hasAddress || key == "addr";
    }
    if (!hasAddress)
        return fail("addr is missing");
    *out = c;
    return true;
}

// Upper-case pairs separated by spaces: {0x01, 0xAB} gives "01 AB"; no bytes give an empty text.
std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0x0F];
    }
    return s;
}

// Both times start at construction; start resets `started` again.
PackSimulator::PackSimulator() : lastRx(Clock::now()), started(Clock::now()) {}

PackSimulator::~PackSimulator()
{
    hangUp();
}

// Returns 0 or a negative errno, closing whatever it opened on failure; a call while already open
// does nothing.
int PackSimulator::open()
{
    std::lock_guard<std::mutex> g(lock);
    if (master >= 0)
        return 0;
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return -errno;
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        int e = errno;
        ::close(m);
        return -e;
    }
    // The simulator keeps its own descriptor on the slave (slaveHold), so the slave side stays
    // open even while the bus user has it closed.
    int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        int e = errno;
        ::close(m);
        return -e;
    }
    // Raw bytes from the start: no echo of what the bus user writes, no
    // line editing, no character translation.
    struct termios tio;
    if (tcgetattr(s, &tio) == 0) {
        cfmakeraw(&tio);
        // CLOCAL ignores modem-control lines and CREAD enables receiving.
        tio.c_cflag |= CLOCAL | CREAD;
        tcsetattr(s, TCSANOW, &tio);
    }
    // A non-blocking master: run's read and sendDue's write return at once, so a write may fall
    // short and is then traced as dropped.
    int flags = fcntl(m, F_GETFL);
    if (flags >= 0)
        fcntl(m, F_SETFL, flags | O_NONBLOCK);
    // The eventfd is what notifyThread writes to, waking run's poll.
    int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ev < 0) {
        int e = errno;
        ::close(s);
        ::close(m);
        return -e;
    }
    master = m;
    slaveHold = s;
    eventFd = ev;
    slaveName = name;
    return 0;
}

std::string PackSimulator::slavePath() const
{
    std::lock_guard<std::mutex> g(lock);
    return slaveName;
}

int PackSimulator::start()
{
    // open takes the lock itself, so it runs before the lock is taken here.
    int r = open();
    if (r != 0)
        return r;
    std::lock_guard<std::mutex> g(lock);
    if (running)
        return 0;
    running = true;
    stopping = false;
    // Trace times count from here.
    started = Clock::now();
    thread = std::thread(&PackSimulator::run, this);
    return 0;
}

void PackSimulator::stop()
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (!running)
            return;
        running = false;
        stopping = true;
    }
    notifyThread();
    thread.join();
}

// Packs and their settings stay; the descriptors, queued outputs, half-read frame and held-byte
// count are dropped, so another open starts from a quiet line.
void PackSimulator::hangUp()
{
    stop();
    std::lock_guard<std::mutex> g(lock);
    if (master >= 0)
        ::close(master);
    if (slaveHold >= 0)
        ::close(slaveHold);
    if (eventFd >= 0)
        ::close(eventFd);
    master = slaveHold = eventFd = -1;
    outputs.clear();
    scanner.reset();
    rxHeld = 0;
}

void PackSimulator::notifyThread()
{
    std::lock_guard<std::mutex> g(lock);
    if (eventFd >= 0) {
        // The eventfd counter adds up writes; run reads it back to zero when it wakes.
        uint64_t one = 1;
        ssize_t w = ::write(eventFd, &one, sizeof one);
        (void)w;
    }
}

// Both overloads expect the caller to hold `lock`.
PackSimulator::Pack* PackSimulator::find(int address)
{
    auto it = packs.find(address);
    return it == packs.end() ? nullptr : &it->second;
}

const PackSimulator::Pack* PackSimulator::find(int address) const
{
    auto it = packs.find(address);
    return it == packs.end() ? nullptr : &it->second;
}

bool PackSimulator::addPack(const PackConfig& config)
{
    std::lock_guard<std::mutex> g(lock);
    // Addresses are 0 to 255 and unique; a taken one is refused, not replaced.
    if (config.address < 0 || config.address > 255 || packs.count(config.address))
        return false;
    Pack p;
    p.config = config;
    p.created = Clock::now();
    // A pack added as chatty chats for chattyMs from its creation.
    startChatter(p, p.created);
    packs.emplace(config.address, std::move(p));
    return true;
}

bool PackSimulator::removePack(int address)
{
    std::lock_guard<std::mutex> g(lock);
    return packs.erase(address) > 0;
}

std::vector<int> PackSimulator::addresses() const
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<int> out;
    for (const auto& kv : packs)
        out.push_back(kv.first);
    return out;
}

// `change` runs under `lock`, so it must not call any member that takes the lock, as std::mutex is
// not recursive. The address is put back afterwards whatever `change` did, and the chatter period
// restarts only when chattyMs changed.
bool PackSimulator::update(int address, const std::function<void(PackConfig&)>& change)
{
    std::lock_guard<std::mutex> g(lock);
    Pack* p = find(address);
    if (!p)
        return false;
    const int chattyBefore = p->config.chattyMs;
    change(p->config);
    p->config.address = address;  // the address is the pack's key
    if (p->config.chattyMs != chattyBefore)
        startChatter(*p, Clock::now());
    return true;
}

bool PackSimulator::setChatty(int address, int ms)
{
    if (!update(address, [ms](PackConfig& c) { c.chattyMs = ms; }))
        return false;
    {
        // Set again to the same time: it runs from now.
        std::lock_guard<std::mutex> g(lock);
        Pack* p = find(address);
        if (p)
            startChatter(*p, Clock::now());
    }
    notifyThread();
    return true;
}

void PackSimulator::startChatter(Pack& pack, Clock::time_point now)
{
    const int ms = pack.config.chattyMs;
    // -1 gives no end; 0 gives an end of now, though chatter skips chattyMs 0 anyway; 2000 ends
    // two seconds from now.
    pack.chattyUntil = ms < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(ms);
}

bool PackSimulator::config(int address, PackConfig* out) const
{
    std::lock_guard<std::mutex> g(lock);
    const Pack* p = find(address);
    if (!p)
        return false;
    *out = p->config;
    return true;
}

bool PackSimulator::setSilent(int address, bool silent)
{
    return update(address, [silent](PackConfig& c) { c.silent = silent; });
}

bool PackSimulator::setFault(int address, Fault fault, int arg, int count)
{
    return update(address, [=](PackConfig& c) {
        c.fault = fault;
        c.faultArg = arg;
        c.faultCount = count;
    });
}

bool PackSimulator::setLocked(int address, bool locked)
{
    return update(address, [locked](PackConfig& c) { c.locked = locked; });
}

bool PackSimulator::setLockTime(int address, unsigned lockTime)
{
    return update(address, [lockTime](PackConfig& c) { c.lockTime = lockTime & 0xFFFF; });
}

// Not through update, since sleep and wake both also restart the count of telemetry requests that
// wakes the pack.
bool PackSimulator::setAsleep(int address, bool asleep)
{
    std::lock_guard<std::mutex> g(lock);
    Pack* p = find(address);
    if (!p)
        return false;
    p->config.asleep = asleep;
    p->wakeCount = 0;
    return true;
}

int PackSimulator::lockTime(int address) const
{
    std::lock_guard<std::mutex> g(lock);
    const Pack* p = find(address);
    // -1 when there is no pack at the address.
    return p ? static_cast<int>(p->config.lockTime) : -1;
}

int PackSimulator::locked(int address) const
{
    std::lock_guard<std::mutex> g(lock);
    const Pack* p = find(address);
    return p ? (p->config.locked ? 1 : 0) : -1;
}

std::vector<Request> PackSimulator::requests(int address) const
{
    std::lock_guard<std::mutex> g(lock);
    const Pack* p = find(address);
    if (!p)
        return {};
    // A copy, so the caller reads it without the lock.
    return std::vector<Request>(p->received.begin(), p->received.end());
}

void PackSimulator::clearRequests(int address)
{
    std::lock_guard<std::mutex> g(lock);
    // A negative address clears every pack's list.
    for (auto& kv : packs)
        if (address < 0 || kv.first == address)
            kv.second.received.clear();
}

bool PackSimulator::waitForRequests(int address, size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> g(lock);
    // The predicate is checked under the lock and again after each notify of `changed`, which
    // onFrame sends per recorded request; a removed pack counts as not yet, so this returns false
    // at the timeout.
    return changed.wait_for(g, timeout, [&] {
        const Pack* p = find(address);
        return p && p->received.size() >= count;
    });
}

size_t PackSimulator::sentCount() const
{
    std::lock_guard<std::mutex> g(lock);
    return sent;
}

bool PackSimulator::waitForSent(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> g(lock);
    // `sent` counts every output written out in full, echoes, chatter and injected bytes included,
    // not just answers.
    return changed.wait_for(g, timeout, [&] { return sent >= count; });
}

std::vector<TraceEntry> PackSimulator::trace() const
{
    std::lock_guard<std::mutex> g(lock);
    return std::vector<TraceEntry>(traceLog.begin(), traceLog.end());
}

void PackSimulator::setTraceOutput(FILE* out)
{
    std::lock_guard<std::mutex> g(lock);
    traceOut = out;
}

bool PackSimulator::inject(const std::vector<uint8_t>& bytes)
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (master < 0 || !running)
            return false;
        // Due at once and not cancellable, so bytes the bus user writes meanwhile do not drop it;
        // it still waits behind an output already on the wire.
        outputs.push_back({Clock::now(), bytes, false, "injected"});
    }
    notifyThread();
    return true;
}

// The caller holds `lock`; the line printed to traceOut starts with seconds since start, as in "[
// 1.250] TX 01 02".
void PackSimulator::addTrace(bool isSent, const std::vector<uint8_t>& bytes, const std::string& note,
                             Clock::time_point now)
{
    traceLog.push_back({isSent, bytes, note, now});
    if (traceLog.size() > KEEP)
        traceLog.pop_front();
    if (traceOut) {
        std::fprintf(traceOut, "[%10.3f] %s %s%s%s\n", secondsSince(started, now), isSent ? "TX" : "RX",
                     hex(bytes).c_str(), note.empty() ? "" : "  ", note.c_str());
        std::fflush(traceOut);
    }
}

// Each turn does the timed work under the lock, then polls the eventfd and the master without it,
// so setters and commands are not blocked while the thread waits. The poll timeout is the nearer
// of the next output's due time and the stale-partial deadline, or none when neither exists.
void PackSimulator::run()
{
    std::vector<uint8_t> chunk(512);
    bool masterOk = true;
    for (;;) {
        int timeoutMs = -1;
        int m, ev;
        {
            std::lock_guard<std::mutex> g(lock);
            if (stopping)
                return;
            Clock::time_point now = Clock::now();
            // Queues a first frame for chatty packs with nothing queued, before the due outputs go
            // out.
            chatter(now);
            sendDue(now);
            // Bytes held in the scanner with no new byte for STALE_PARTIAL are given out as pieces
            // in finish mode.
            if (rxHeld > 0 && now - lastRx >= STALE_PARTIAL)
                takePieces(now, true);
            chatter(now);  // the next frame of a chatty pack whose last one is out
            bool have = false;
            Clock::time_point next;
            for (const Output& o : outputs)
                if (!have || o.due < next) {
                    next = o.due;
                    have = true;
                }
            if (rxHeld > 0 && (!have || lastRx + STALE_PARTIAL < next)) {
                next = lastRx + STALE_PARTIAL;
                have = true;
            }
            if (have) {
                auto wait = std::chrono::duration_cast<std::chrono::microseconds>(next - now).count();
                // Rounded up to whole milliseconds so the poll does not wake just before the due
                // time: 1500 µs waits 2 ms, and anything past due waits 0.
                timeoutMs = wait <= 0 ? 0 : static_cast<int>((wait + 999) / 1000);
            }
            m = master;
            ev = eventFd;
        }
        struct pollfd fds[2];
        fds[0] = {ev, POLLIN, 0};
        fds[1] = {m, POLLIN, 0};
        // After the master fails only the eventfd is watched.
        int r = ::poll(fds, masterOk ? 2 : 1, timeoutMs);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            // Drains the eventfd counter so the next poll blocks again.
            ssize_t n = ::read(ev, &v, sizeof v);
            (void)n;
        }
        if (masterOk && fds[1].revents) {
            ssize_t n = ::read(m, chunk.data(), chunk.size());
            if (n > 0) {
                std::lock_guard<std::mutex> g(lock);
                onBytes(chunk.data(), static_cast<size_t>(n), Clock::now());
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The slave side is gone for good; stop watching the master so
                // that the loop does not spin on it.
                masterOk = false;
            }
        }
    }
}

void PackSimulator::setBaud(int value)
{
    {
        std::lock_guard<std::mutex> g(lock);
        // 0 means no pacing for anything but chatter; the wake makes run recompute its timing.
        baud = value > 0 ? value : 0;
    }
    notifyThread();
}

void PackSimulator::setEcho(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    echo = on;
}

void PackSimulator::setEchoStray(const StrayByte& stray)
{
    std::lock_guard<std::mutex> g(lock);
    echoStray = stray;
    // Restarts the echo count, so every N counts from the next echo.
    echoTurns = 0;
}

void PackSimulator::setPackBaud(int value)
{
    std::lock_guard<std::mutex> g(lock);
    packBaud = value > 0 ? value : 0;
}

std::vector<uint8_t> PackSimulator::toPacks(std::vector<uint8_t> bytes) const
{
    // The caller holds the lock. Bytes the bus user wrote at the bus rate (LINE_BAUD when none is
    // set) are reread as a pack at packBaud would hear them; fromPacks is the reverse, and
    // packBaud 0 passes bytes through.
    return packBaud > 0 ? rereadAtBaud(bytes, baud > 0 ? baud : LINE_BAUD, packBaud) : bytes;
}

std::vector<uint8_t> PackSimulator::fromPacks(std::vector<uint8_t> bytes) const
{
    return packBaud > 0 ? rereadAtBaud(bytes, packBaud, baud > 0 ? baud : LINE_BAUD) : bytes;
}

// At most one chatter frame per pack is queued at a time. Counter n picks both CID and length: n 4
// gives CID 0x03 with a 40-byte payload 4, 5, 6 and so on. The frame is due now, not cancellable
// and not an answer, and it is paced at LINE_BAUD even when no bus baud is set.
void PackSimulator::chatter(Clock::time_point now)
{
    for (auto& kv : packs) {
        Pack& p = kv.second;
        // chattyMs 0 is off; -1 has a chattyUntil of max and never ends.
        if (p.config.chattyMs == 0 || now >= p.chattyUntil)
            continue;
        bool busy = false;
        for (const Output& o : outputs)
            busy = busy || o.from == kv.first;
        if (busy)
            continue;  // its next frame follows when this one is out
        const size_t n = static_cast<size_t>(p.chatter++);
        std::vector<uint8_t> payload(CHATTER_LENGTHS[n % 3]);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(n + i);
        Output o{now, fromPacks(makeFrame(static_cast<uint8_t>(kv.first), CHATTER_CIDS[n % 3], payload)), false,
                 "chatter"};
        o.from = kv.first;
        o.unpacedBaud = LINE_BAUD;
        outputs.push_back(std::move(o));
    }
}

// Started but not finished: some bytes out, some not.
bool PackSimulator::transmitting(int address) const
{
    for (const Output& o : outputs)
        if (o.from == address && o.offset > 0 && o.offset < o.bytes.size())
            return true;
    return false;
}

void PackSimulator::sendDue(Clock::time_point now)
{
    // An output on the wire stays first until its last byte is out (one
    // sender at a time); then the oldest first, and an answer's later part
    // never overtakes its first.
    std::stable_sort(outputs.begin(), outputs.end(), [](const Output& a, const Output& b) {
        if ((a.offset > 0) != (b.offset > 0))
            return a.offset > 0;
        return a.due < b.due;
    });
    size_t done = 0;
    bool changedAny = false;
    // Walks the due outputs in order; done counts those written out in full, which are erased at
    // the end.
    for (; done < outputs.size() && outputs[done].due <= now; ++done) {
        Output& o = outputs[done];
        if (o.answer) {
            // The pack answers now (no later bytes dropped it): every Nth
            // answer of a pack with late answers is put off instead.
            o.answer = false;
            Pack* p = find(o.from);
            // answers counts the pack's answers as they come due: with late 3:500 the third, sixth
            // and so on are put off.
            if (p && p->config.lateEvery > 0 && ++p->answers % p->config.lateEvery == 0) {
                // The answer already waited replyDelayMs, so only the rest is added: late 3:500
                // with delay 100 adds 400 ms, 500 ms after the request in all.
                o.due = now + std::chrono::milliseconds(std::max(0, p->config.lateMs - p->config.replyDelayMs));
                o.cancellable = false;  // it comes, however late
                o.note += o.note.empty() ? "late" : ", late";
                changedAny = true;
                // The deferred output no longer has `answer` set, so the call below cannot put it
                // off a second time.
                sendDue(now);  // sorted again, with this one in its new place
                return;
            }
        }
        if (o.offset == 0) {
            addTrace(true, o.bytes, o.note, now);
            o.begun = now;
            o.cancellable = false;  // once on the wire, it goes on
        }
        size_t upTo = o.bytes.size();
        // Without a bus baud the output's own unpacedBaud is used; a rate of 0 sends the output
        // whole.
        const int rate = baud > 0 ? baud : o.unpacedBaud;
        // Ten bits per byte: at 9600 baud a byte takes 1041666 ns.
        const auto byteTime = std::chrono::nanoseconds(10LL * 1000000000LL / (rate > 0 ? rate : 1));
        if (rate > 0) {
            // Bytes whose time has come since the first went out.
            upTo = std::min(o.bytes.size(), static_cast<size_t>((now - o.begun) / byteTime) + 1);
        }
        if (upTo > o.offset) {
            // offset advances even after a short write, so dropped bytes are never resent.
            ssize_t n = master >= 0 ? ::write(master, o.bytes.data() + o.offset, upTo - o.offset) : -1;
            if (n < 0 || static_cast<size_t>(n) < upTo - o.offset)
                addTrace(true, {}, n < 0 ? "write failed" : "bytes dropped (bus full)", now);
            o.offset = upTo;
            changedAny = true;
        }
        if (o.offset < o.bytes.size()) {
            // The wire is busy with this output until its last byte is out.
            o.due = o.begun + byteTime * static_cast<long>(o.offset);
            break;
        }
        ++sent;
    }
    if (done > 0) {
        outputs.erase(outputs.begin(), outputs.begin() + static_cast<long>(done));
        changedAny = true;
    }
    if (changedAny)
        changed.notify_all();
}

// The echo is queued before the cancellable answers are dropped below, and is not cancellable
// itself, so it survives.
void PackSimulator::onBytes(const uint8_t* data, size_t n, Clock::time_point now)
{
    lastRx = now;
    if (echo) {
        Output o{now, std::vector<uint8_t>(data, data + n), false, "echo"};
        // echoTurns counts echoes: with every 3 each third echo gets the stray byte, and a count
        // that reaches 0 turns the stray off.
        if (echoStray.every > 0 && ++echoTurns % echoStray.every == 0) {
            o.bytes.insert(o.bytes.begin(), echoStray.value);
            o.note += ", a stray byte first";
            if (echoStray.count > 0 && --echoStray.count == 0)
                echoStray.every = 0;
        }
        outputs.push_back(std::move(o));
    }
    // A half-duplex pack does not hear the bus while it transmits (the
    // bus's packs share one receiver here).
    for (const auto& kv : packs)
        if (kv.second.config.halfDuplex && transmitting(kv.first)) {
            addTrace(false, std::vector<uint8_t>(data, data + n),
                     "lost: pack " + std::to_string(kv.first) + " transmitting", now);
            return;
        }
    // The bus is busy: answers that have not started are dropped.
    outputs.erase(std::remove_if(outputs.begin(), outputs.end(), [](const Output& o) { return o.cancellable; }),
                  outputs.end());
    // The bytes are reread at the packs' baud before framing; rxHeld then counts bytes in the
    // scanner not yet given out as pieces.
    const std::vector<uint8_t> heard = toPacks(std::vector<uint8_t>(data, data + n));
    scanner.feed(heard.data(), heard.size());
    rxHeld += heard.size();
    takePieces(now, false);
}

void PackSimulator::takePieces(Clock::time_point now, bool finish)
{
    FrameScanner::Piece piece;
    // next gives only what can be decided now; finish, used after STALE_PARTIAL of quiet, gives
    // out everything held.
    while (finish ? scanner.finish(&piece) : scanner.next(&piece)) {
        rxHeld -= static_cast<size_t>(piece.size);
        std::vector<uint8_t> bytes(piece.bytes, piece.bytes + piece.size);
        switch (piece.kind) {
        case FrameScanner::Kind::NOISE:
            addTrace(false, bytes, "stray bytes", now);
            break;
        case FrameScanner::Kind::CUT:
            addTrace(false, bytes, "cut short", now);
            break;
        case FrameScanner::Kind::BAD_CHECKSUM:
            addTrace(false, bytes, "bad checksum", now);
            break;
        case FrameScanner::Kind::FRAME:
            // Frames that arrive back to back (a wake-up burst read in one
            // go) keep the bus busy just as frames read one at a time do: an
            // answer that has not started yet is dropped.
            outputs.erase(std::remove_if(outputs.begin(), outputs.end(),
                                         [](const Output& o) { return o.cancellable; }),
                          outputs.end());
            onFrame(bytes, now);
            break;
        }
    }
}

void PackSimulator::onFrame(const std::vector<uint8_t>& frame, Clock::time_point now)
{
    // Indexing follows the frame layout: address in byte 1, CID in byte 2, the payload from byte 4
    // up to the last two bytes.
    const int address = frame[1];
    const uint8_t cid = frame[2];
    std::vector<uint8_t> payload(frame.begin() + 4, frame.end() - 2);
    Pack* p = find(address);
    if (!p) {
        addTrace(false, frame, "", now);
        return;
    }
    // Telemetry requests (CID 0x01) are numbered per pack from 1; other CIDs get 0.
    const int number = cid == 0x01 ? ++p->telemetryRequests : 0;
    // Recorded before the away and asleep checks, so a request counts even when the pack does not
    // answer it.
    p->received.push_back({cid, payload, now, number});
    if (p->received.size() > KEEP)
        p->received.pop_front();
    changed.notify_all();

    PackConfig& c = p->config;
    // Example: cycle 30:10 answers during the first 30 s of each 40 s since the pack was created
    // and ignores the last 10; either side 0 turns this off.
    if (c.presentSeconds > 0 && c.absentSeconds > 0) {
        double t = std::fmod(secondsSince(p->created, now), c.presentSeconds + c.absentSeconds);
        if (t >= c.presentSeconds) {
            addTrace(false, frame, "pack " + std::to_string(address) + " away", now);
            return;
        }
    }
    if (c.asleep) {
        std::string note = "pack " + std::to_string(address) + " asleep";
        if (cid == 0x01) {
            // Telemetry requests count toward waking; any other CID starts the count again. The
            // frame that wakes the pack is still not answered.
            if (++p->wakeCount >= c.wakeFrames) {
                c.asleep = false;
                p->wakeCount = 0;
                note = "pack " + std::to_string(address) + " wakes up";
            }
        } else {
            p->wakeCount = 0;
        }
        addTrace(false, frame, note, now);
        return;
    }
    addTrace(false, frame, "", now);
    // A silent pack records and traces but never answers.
    if (c.silent)
        return;
    answer(*p, cid, payload, now, number);
}

// Returns false for requests that get no answer: unknown CIDs, and 0xF2 with fewer than two
// payload bytes. Requests 0xF2 and 0xE4 also change the pack's state.
bool PackSimulator::answerPayload(Pack& p, uint8_t cid, const std::vector<uint8_t>& request, Clock::time_point now,
                                  int number, std::vector<uint8_t>* payload, std::string* note)
{
    PackConfig& c = p.config;
    switch (cid) {
    case 0x01:
        if (c.fixedPayload) {
            *payload = c.payload;
        } else {
            PackReading reading = modelReading(secondsSince(p.created, now), c.period, c.locked);
            if (c.numbered) {
                // numbered puts the request's number, kept to 16 bits, into the cycle count, so
                // each answer shows which request it belongs to.
                reading.cycles = static_cast<unsigned>(number) & 0xFFFF;
                *note = "answers request #" + std::to_string(number);
            }
            *payload = encodeReading(reading);
        }
        return true;
    case 0x5E:
        *payload = {0x00, 0x00, static_cast<uint8_t>(c.lockTime >> 8), static_cast<uint8_t>(c.lockTime & 0xFF)};
        return true;
    case 0xF2:
        if (request.size() < 2)
            return false;
        // The first two payload bytes, big-endian, become lockTime and are echoed back.
        c.lockTime = static_cast<unsigned>(request[0]) << 8 | request[1];
        *payload = {request[0], request[1]};
        return true;
    case 0xE4:
        c.locked = false;
        *payload = {0x01};
        return true;
    default:
        return false;
    }
}

// Builds the answer frame, spoils it as the fault asks, prepends a stray byte when one is due,
// converts it to the bus's view and queues it.
void PackSimulator::answer(Pack& p, uint8_t cid, const std::vector<uint8_t>& request, Clock::time_point now,
                           int number)
{
    PackConfig& c = p.config;
    std::vector<uint8_t> payload;
    std::string numberNote;
    if (!answerPayload(p, cid, request, now, number, &payload, &numberNote))
        return;

    const Fault fault = c.fault;
    const int arg = c.faultArg;
    // The count is taken before use, so the answer that brings it to 0 is still faulted: faults 2
    // spoils two answers. A count of 0 leaves the fault on for every answer.
    if (fault != Fault::None && c.faultCount > 0 && --c.faultCount == 0) {
        c.fault = Fault::None;
        c.faultArg = -1;
    }

    uint8_t from = static_cast<uint8_t>(c.address);
    if (fault == Fault::OtherAddress)
        from = static_cast<uint8_t>(arg >= 0 ? arg : c.address + 1);
    std::vector<uint8_t> frame = makeFrame(from, cid, payload);
    std::string note = fault == Fault::None ? "" : std::string("fault ") + faultName(fault);
    auto addNote = [&](const std::string& more) { note += (note.empty() || more.empty() ? "" : ", ") + more; };
    addNote(numberNote);

    // A silent fault has used up its count above, then sends nothing.
    if (fault == Fault::Silent)
        return;
    spoilFrame(fault, arg, &frame);
    StrayByte& stray = c.stray;
    // answerTurns counts answers that reach this point, faulted or not; the stray byte goes before
    // any noise spoilFrame added.
    if (stray.every > 0 && ++p.answerTurns % stray.every == 0) {
        frame.insert(frame.begin(), stray.value);
        addNote("a stray byte first");
        if (stray.count > 0 && --stray.count == 0)
            stray.every = 0;
    }
    queueAnswer(c, fault, arg, fromPacks(frame), note, now);
}

void PackSimulator::queueAnswer(const PackConfig& c, Fault fault, int arg, const std::vector<uint8_t>& frame,
                                const std::string& note, Clock::time_point now)
{
    auto delay = std::chrono::milliseconds(c.replyDelayMs);
    // everyFrame answers are kept even when later bytes arrive; other answers are dropped by any
    // byte heard before they start.
    const bool cancellable = !c.everyFrame;
    switch (fault) {
    case Fault::Late:
        // late:MS is due MS (default 300) after the request, in place of replyDelayMs, and is not
        // cancellable.
        outputs.push_back({now + std::chrono::milliseconds(arg >= 0 ? arg : 300), frame, false, note, 0, {}, c.address,
                           true});
        return;
    case Fault::Split: {
        // Example: a 30-byte frame splits into 15 bytes after the usual delay and 15 more at
        // split's MS (default 400) after the request itself; neither part can be cancelled.
        const size_t half = frame.size() / 2;
        outputs.push_back({now + delay, std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<long>(half)),
                           false, note + " (first part)", 0, {}, c.address, true});
        outputs.push_back({now + std::chrono::milliseconds(arg >= 0 ? arg : 400),
                           std::vector<uint8_t>(frame.begin() + static_cast<long>(half), frame.end()), false,
                           note + " (rest)", 0, {}, c.address});
        return;
    }
    default:
        break;
    }
    // A frame cut to nothing, as by short:0, queues nothing.
    if (!frame.empty())
        outputs.push_back({now + delay, frame, cancellable, note, 0, {}, c.address, true});
}

const char* PackSimulator::commandHelp()
{
    return "Commands (one per line on standard input):\n"
           "  silent ADDR on|off        pack stops/starts answering\n"
           "  fault ADDR KIND[:ARG] [N] fault the next N answers (all when N is 0 or\n"
           "                            missing); KIND: none silent otheraddr[:ADDR]\n"
           "                            badcrc short[:BYTES] late[:MS] split[:MS] noise[:N]\n"
           "  lock ADDR | unlock ADDR   engage/release the anti-theft lock\n"
           "  locktime ADDR VALUE       set the lockout-time register\n"
           "  sleep ADDR | wake ADDR    put the pack to sleep / wake it at once\n"
           "  cycle ADDR ON:OFF         come and go: answer ON s, silent OFF s (0:0 off)\n"
           "  stray ADDR WHEN[:HH]      a stray byte (HH, default 00) before the pack's\n"
           "                            answers; WHEN: once, N (every Nth) or off\n"
           "  chatty ADDR on|off|MS     the pack keeps talking (for MS ms)\n"
           "  echo on|off               an adapter that echoes what the bus user writes\n"
           "  echostray WHEN[:HH]       a stray byte before the adapter's echoes\n"
           "  packbaud N                the packs talk at N baud, not the bus's (0: same)\n"
           "  add PACK | remove ADDR    add a pack (as --pack) / remove one\n"
           "  status [ADDR]             show the packs' settings\n"
           "  help | quit\n";
}

// Returns 1 with a reply, 0 with an "error: " reply, or -1 for quit or exit; an empty line is a
// quiet success. Words are split on whitespace; commands that name no pack are handled here and
// the rest by packCommand.
int PackSimulator::command(const std::string& line, std::string* reply)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string word;
    while (in >> word)
        w.push_back(word);
    if (w.empty())
        return replyOk(reply, "");
    const std::string& verb = w[0];
    if (verb == "help")
        return replyOk(reply, commandHelp());
    if (verb == "quit" || verb == "exit") {
        if (reply)
            *reply = "bye";
        return -1;
    }
    if (verb == "add") {
        PackConfig c;
        std::string why;
        // The PACK text is one word, so it cannot contain spaces.
        if (w.size() != 2 || !parsePackOptions(w[1], &c, &why))
            return replyError(reply, w.size() != 2 ? "usage: add PACK" : why);
        if (!addPack(c))
            return replyError(reply, "address " + std::to_string(c.address) + " is taken");
        return replyOk(reply, "ok");
    }
    if (verb == "echo") {
        bool on = false;
        if (w.size() != 2 || !parseBool(w[1], &on))
            return replyError(reply, "usage: echo on|off");
        setEcho(on);
        return replyOk(reply, "ok");
    }
    if (verb == "echostray") {
        StrayByte stray;
        if (w.size() != 2 || !parseStray(w[1], &stray))
            return replyError(reply, "usage: echostray once|N|off[:HH]");
        setEchoStray(stray);
        return replyOk(reply, "ok");
    }
    if (verb == "packbaud") {
        int rate = 0;
        if (w.size() != 2 || !parseInt(w[1], 0, 4000000, &rate))
            return replyError(reply, "usage: packbaud N");
        setPackBaud(rate);
        return replyOk(reply, "ok");
    }
    if (verb == "status") {
        int only = -1;
        if (w.size() > 1 && !parseInt(w[1], 0, 255, &only))
            return replyError(reply, "bad address");
        const std::string text = statusText(only);
        // statusText is empty when there is no pack, or none at the address asked for.
        return replyOk(reply, text.empty() ? "no pack" : text);
    }
    return packCommand(w, reply);
}

std::string PackSimulator::statusText(int only) const
{
    std::string text;
    std::lock_guard<std::mutex> g(lock);
    for (const auto& kv : packs) {
        if (only >= 0 && kv.first != only)
            continue;
        const PackConfig& c = kv.second.config;
        text += "pack " + std::to_string(kv.first) + ": locktime=" + std::to_string(c.lockTime) +
                " antitheft=" + (c.locked ? "1" : "0") + " asleep=" + (c.asleep ? "1" : "0") +
                " silent=" + (c.silent ? "1" : "0") + " fault=" + faultName(c.fault) +
                (c.faultArg >= 0 ? ":" + std::to_string(c.faultArg) : "") +
                (c.faultCount > 0 ? " faults=" + std::to_string(c.faultCount) : "") +
                " cycle=" + std::to_string(c.presentSeconds) + ":" + std::to_string(c.absentSeconds) +
                " stray=" + strayText(c.stray) + " chatty=" + chattyText(c.chattyMs) +
                " requests=" + std::to_string(kv.second.received.size()) + "\n";
    }
    // The last newline is dropped so the reply ends with its last pack.
    if (!text.empty())
        text.pop_back();
    return text;
}

int PackSimulator::packCommand(const std::vector<std::string>& w, std::string* reply)
{
    const std::string& verb = w[0];
    int address = -1;
    // The address is checked before the verb, so "foo 1" is an unknown command but "foo" alone
    // gets a usage error.
    if (w.size() < 2 || !parseInt(w[1], 0, 255, &address))
        return replyError(reply, "usage: " + verb + " ADDR ...");
    auto done = [&](bool found) {
        return found ? replyOk(reply, "ok") : replyError(reply, "no pack at address " + w[1]);
    };
    if (verb == "silent") {
        bool on = false;
        if (w.size() != 3 || !parseBool(w[2], &on))
            return replyError(reply, "usage: silent ADDR on|off");
        return done(setSilent(address, on));
    }
    if (verb == "fault") {
        Fault f = Fault::None;
        int arg = -1, count = 0;
        // Example: "fault 3 badcrc 2" spoils pack 3's next two answers; without N the count is 0,
        // meaning every answer.
        if (w.size() < 3 || w.size() > 4 || !parseFault(w[2], &f, &arg) ||
            (w.size() == 4 && !parseInt(w[3], 0, 1000000, &count)))
            return replyError(reply, "usage: fault ADDR KIND[:ARG] [N]");
        return done(setFault(address, f, arg, count));
    }
    if (verb == "lock" || verb == "unlock") {
        if (w.size() != 2)
            return replyError(reply, "usage: " + verb + " ADDR");
        return done(setLocked(address, verb == "lock"));
    }
    if (verb == "locktime") {
        int v = 0;
        if (w.size() != 3 || !parseInt(w[2], 0, 65535, &v))
            return replyError(reply, "usage: locktime ADDR 0..65535");
        return done(setLockTime(address, static_cast<unsigned>(v)));
    }
    if (verb == "sleep" || verb == "wake") {
        if (w.size() != 2)
            return replyError(reply, "usage: " + verb + " ADDR");
        // wake clears asleep at once, without waiting for telemetry requests.
        return done(setAsleep(address, verb == "sleep"));
    }
    if (verb == "cycle") {
        int on = 0, off = 0;
        if (w.size() != 3 || !parsePair(w[2], &on, &off))
            return replyError(reply, "usage: cycle ADDR ON:OFF");
        // cycle 0:0 stops the coming and going, since onFrame needs both times above 0.
        return done(update(address, [=](PackConfig& c) {
            c.presentSeconds = on;
            c.absentSeconds = off;
        }));
    }
    if (verb == "stray") {
        StrayByte stray;
        if (w.size() != 3 || !parseStray(w[2], &stray))
            return replyError(reply, "usage: stray ADDR once|N|off[:HH]");
        return done(update(address, [&](PackConfig& c) { c.stray = stray; }));
    }
    if (verb == "chatty") {
        int ms = 0;
        if (w.size() != 3 || !parseChatty(w[2], &ms))
            return replyError(reply, "usage: chatty ADDR on|off|MS");
        return done(setChatty(address, ms));
    }
    if (verb == "remove") {
        if (w.size() != 2)
            return replyError(reply, "usage: remove ADDR");
        return done(removePack(address));
    }
    return replyError(reply, "unknown command \"" + verb + "\" (try help)");
}

}  // namespace packsim

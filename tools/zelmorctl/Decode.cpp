// zelmorctl decode: frames in a captured bus trace or hex dump.
#include "Ctl.h"

#include "battery/AlarmInputs.h"
#include "battery/ShinwaChildCMD.h"
#include "battery/ShinwaRequest.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int hexValue(char c)
{
    if (!std::isxdigit(static_cast<unsigned char>(c)))
        return -1;
    const char digit[2] = {c, '\0'};
    return static_cast<int>(std::strtol(digit, nullptr, 16));
}

bool allHex(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (hexValue(c) < 0)
            return false;
    return true;
}

const char* cidName(uint8_t cid)
{
    switch (cid) {
    case SHINWA_CID_TELEMETRY:
        return "telemetry";
    case SHINWA_CID_READ_LOCKTIME:
        return "read lockout time";
    case SHINWA_CID_WRITE_LOCKTIME:
        return "set lockout time";
    case SHINWA_CID_RELEASE_LOCK:
        return "release anti-theft lock";
    default:
        return "unknown command";
    }
}

std::string hexOf(const uint8_t* bytes, size_t count)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", bytes[i]);
        s += b;
    }
    return s;
}

struct Chunk {
    int direction;  // 0 unknown, 1 to the pack (RX at the pack), 2 from the pack (TX)
    std::string when;
    std::vector<uint8_t> bytes;
};

// One line of text: a trace line "[  time] RX|TX hex...  note" (the pack
// simulator's), "[  time] SENT|RECEIVED|DISCARDED hex..." (zelmorctl probe
// --trace: sent to the pack, received from the bus, found waiting before a
// request) or hex bytes (with an optional leading offset, 0x prefixes, and
// an ASCII column in |...| as hexdump -C prints it). zelmorctl's own
// messages ("zelmorctl: ...", beside a probe's trace) hold no bytes.
Chunk readLine(const std::string& raw)
{
    Chunk c{0, "", {}};
    if (raw.compare(0, 10, "zelmorctl:") == 0)
        return c;
    std::string line = raw;
    std::string::size_type bar = line.find('|');
    if (bar != std::string::npos)
        line = line.substr(0, bar);
    std::istringstream in(line);
    std::vector<std::string> tokens((std::istream_iterator<std::string>(in)), std::istream_iterator<std::string>());
    size_t i = 0;
    if (i < tokens.size() && tokens[i][0] == '[') {
        // "[" and the time may be one token or two.
        std::string when = tokens[i];
        while (when.back() != ']' && i + 1 < tokens.size())
            when += tokens[++i];
        c.when = when;
        ++i;
    }
    if (i < tokens.size() && (tokens[i] == "RX" || tokens[i] == "SENT")) {
        c.direction = 1;
        ++i;
    } else if (i < tokens.size() &&
               (tokens[i] == "TX" || tokens[i] == "RECEIVED" || tokens[i] == "DISCARDED")) {
        c.direction = 2;
        ++i;
    }
    bool first = true;
    for (; i < tokens.size(); ++i) {
        std::string t = tokens[i];
        while (!t.empty() && (t.back() == ',' || t.back() == ':'))
            t.pop_back();
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
            t = t.substr(2);
        if (!allHex(t) || t.size() % 2 != 0) {
            if (c.direction)
                break;  // the trace's note follows the bytes
            first = false;
            continue;
        }
        // An offset at the start of a dump line: "0010:", "00000010" (hexdump, xxd).
        if (first && !c.direction && (tokens[i].back() == ':' || t.size() == 7 || t.size() == 8)) {
            first = false;
            continue;
        }
        first = false;
        for (size_t k = 0; k + 1 < t.size(); k += 2)
            c.bytes.push_back(static_cast<uint8_t>(hexValue(t[k]) * 16 + hexValue(t[k + 1])));
    }
    return c;
}

// The longest line read: far above any trace or dump line (a frame of 261
// bytes is under 1 KiB of text), so that input without line ends (NULs,
// binary data) is refused instead of held.
const size_t MAX_DECODE_LINE = 64 * 1024;

// The frames in runs of bytes, one run per direction, fed in pieces as the
// lines arrive: only the bytes of a frame not yet complete are kept, and
// noise is printed a line at a time, so any length of input takes the same
// memory.
class Decoder {
public:
    explicit Decoder(FILE* out) : out(out) {}

    int frames = 0;
    int bad = 0;
    long long noiseBytes = 0;

    // One line's bytes: a run goes on while the direction stays the same (a
    // frame may be split over several writes of one side; plain dumps are
    // one run).
    void line(const Chunk& c)
    {
        if (c.bytes.empty())
            return;
        if (!inRun || c.direction != direction) {
            endRun();
            beginRun(c);
        }
        buffer.insert(buffer.end(), c.bytes.begin(), c.bytes.end());
        scan(false);
    }

    void endRun()
    {
        if (!inRun)
            return;
        scan(true);
        flushNoise();
        if (cutShort)
            std::fprintf(out, "    (a frame cut short)\n");
        inRun = false;
    }

private:
    // Noise is printed in lines of at most this many bytes.
    static const size_t NOISE_LINE = 32;

    void beginRun(const Chunk& c)
    {
        inRun = true;
        direction = c.direction;
        buffer.clear();
        noise.clear();
        noiseOpen = cutShort = false;
        const char* towards = direction == 1 ? "to pack" : direction == 2 ? "from pack" : "";
        std::fprintf(out, "%s%s%s\n", c.when.empty() ? "" : (c.when + " ").c_str(),
                     direction ? (direction == 1 ? "RX" : "TX") : "bytes",
                     direction ? (std::string(" (") + towards + ")").c_str() : "");
    }

    // A byte that starts no frame. `cutShort`: the noise after the run's
    // last frame began with a start byte.
    void addNoise(uint8_t b)
    {
        if (!noiseOpen) {
            noiseOpen = true;
            cutShort = b == SHINWA_START;
        }
        noise.push_back(b);
        ++noiseBytes;
        if (noise.size() == NOISE_LINE)
            flushNoise();
    }

    void flushNoise()
    {
        if (!noise.empty())
            std::fprintf(out, "  noise: %s\n", hexOf(noise.data(), noise.size()).c_str());
        noise.clear();
    }

    // Takes the frames and the noise off the front of `buffer`. Unless
    // `final`, a start byte whose frame (with its end byte, if any) has not
    // fully arrived waits for more bytes.
    void scan(bool final)
    {
        size_t i = 0;
        while (i < buffer.size()) {
            const uint8_t* b = buffer.data();
            const size_t size = buffer.size();
            if (b[i] != SHINWA_START) {
                addNoise(b[i++]);
                continue;
            }
            const size_t checksumAt = i + 4 <= size ? i + 4 + b[i + 3] : size;
            if (checksumAt + 1 >= size + (final ? 1 : 0)) {
                if (!final)
                    break;  // the frame, or whether an end byte follows, is still to come
                addNoise(b[i++]);  // not enough bytes for the frame it announces
                continue;
            }
            flushNoise();
            noiseOpen = cutShort = false;
            i = frame(b, i, size);
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // Prints the frame at `at`; returns where the next byte is.
    size_t frame(const uint8_t* b, size_t at, size_t size)
    {
        const size_t length = b[at + 3];
        const size_t checksumAt = at + 4 + length;
        const uint8_t expected = ShinwaRequest::checksum(&b[at], static_cast<int>(length + 4));
        const bool good = expected == b[checksumAt];
        size_t end = checksumAt + 1;
        const bool hasEnd = end < size && b[end] == SHINWA_END;
        if (hasEnd)
            ++end;
        ++frames;
        std::fprintf(out, "  frame: addr %u, CID 0x%02X (%s), LEN %zu, checksum %s", b[at + 1], b[at + 2],
                     cidName(b[at + 2]), length, good ? "good" : "BAD");
        if (!good) {
            ++bad;
            std::fprintf(out, " (0x%02X, expected 0x%02X)", b[checksumAt], expected);
        }
        std::fprintf(out, "%s\n", hasEnd ? "" : ", no end byte");
        std::fprintf(out, "    %s\n", hexOf(b + at, end - at).c_str());
        if (good)
            describe(b + at, end - at);
        return end;
    }

    // `f`: a frame of `size` bytes with a good checksum.
    void describe(const uint8_t* f, size_t size)
    {
        const uint8_t cid = f[2];
        const size_t length = f[3];
        const uint8_t* payload = f + 4;
        if (cid == SHINWA_CID_TELEMETRY && length > 0 && direction != 1) {
            ShinwaTelemetry t;
            ShinwaChildCMD decoder;
            decoder.decode(t, payload, static_cast<int>(length));
            printTelemetry(t, out, "    ");
            std::fprintf(out, "    %-14s %s\n", "Alarms", alarmText(t.alarmWord()).c_str());
        } else if (cid == SHINWA_CID_WRITE_LOCKTIME && length >= 2) {
            std::fprintf(out, "    lockout time %u\n", payload[0] * 256u + payload[1]);
        } else if (cid == SHINWA_CID_READ_LOCKTIME && size > 7 && direction != 1 && length > 0) {
            // The daemon takes bytes 6 and 7 of the answer as they stand.
            std::fprintf(out, "    lockout time %u (bytes 6 and 7)\n", f[6] * 256u + f[7]);
        }
    }

    FILE* out;
    bool inRun = false;
    int direction = 0;
    std::vector<uint8_t> buffer;  // bytes of the run not yet taken
    std::vector<uint8_t> noise;   // noise not yet printed
    bool noiseOpen = false;       // noise since the run's start or last frame
    bool cutShort = false;
};

int summary(const Decoder& d, FILE* out)
{
    std::fprintf(out, "%d frame%s, %d with a bad checksum, %lld noise byte%s\n", d.frames, d.frames == 1 ? "" : "s",
                 d.bad, d.noiseBytes, d.noiseBytes == 1 ? "" : "s");
    return d.bad || d.noiseBytes ? EXIT_FOUND : EXIT_OK;
}

// Reads `fd` to its end a line at a time into `d`. False, with `error`
// saying why, when it cannot be read or holds a line over MAX_DECODE_LINE.
bool decodeStream(int fd, Decoder& d, std::string* error)
{
    std::vector<char> block(64 * 1024);
    std::string line;
    long long lineNumber = 1;
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        const char* p = block.data();
        const char* end = p + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const size_t take = static_cast<size_t>((nl ? nl : end) - p);
            if (line.size() + take > MAX_DECODE_LINE) {
                *error = "line " + std::to_string(lineNumber) + " is longer than " +
                         std::to_string(MAX_DECODE_LINE) + " bytes: not a trace or hex dump";
                return false;
            }
            line.append(p, take);
            p += take;
            if (nl) {
                d.line(readLine(line));
                line.clear();
                ++lineNumber;
                ++p;
            }
        }
    }
    if (!line.empty())
        d.line(readLine(line));
    d.endRun();
    return true;
}

}  // namespace

int decodeText(const std::string& text, FILE* out)
{
    Decoder d(out);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        d.line(readLine(line));
    d.endRun();
    return summary(d, out);
}

int cmdDecode(const std::vector<std::string>& args, FILE* out, FILE* err)
{
    if (args.size() > 1) {
        std::fprintf(err, "Usage: zelmorctl decode [FILE]\n");
        return EXIT_USAGE;
    }
    const bool standardInput = args.empty() || args[0] == "-";
    const std::string name = standardInput ? "standard input" : args[0];
    int fd = 0;
    if (!standardInput) {
        // A regular file or a pipe; anything else (a directory, /dev/zero,
        // a terminal) is no trace.
        struct stat st;
        if (::stat(name.c_str(), &st) != 0) {
            std::fprintf(err, "zelmorctl: cannot read %s: %s\n", name.c_str(), std::strerror(errno));
            return EXIT_BAD_FILE;
        }
        if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
            std::fprintf(err, "zelmorctl: cannot read %s: %s\n", name.c_str(),
                         S_ISDIR(st.st_mode) ? "a directory, not a regular file or pipe" : "not a regular file or pipe");
            return EXIT_BAD_FILE;
        }
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(err, "zelmorctl: cannot read %s: %s\n", name.c_str(), std::strerror(errno));
            return EXIT_BAD_FILE;
        }
    }
    Decoder d(out);
    std::string error;
    const bool read = decodeStream(fd, d, &error);
    if (!standardInput)
        ::close(fd);
    const int status = summary(d, out);
    if (!read) {
        std::fprintf(err, "zelmorctl: cannot read %s: %s\n", name.c_str(), error.c_str());
        return EXIT_BAD_FILE;
    }
    return status;
}

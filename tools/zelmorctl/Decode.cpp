// zelmorctl decode: frames in a captured bus trace or hex dump.
#include "Ctl.h"

#include "battery/AlarmInputs.h"
#include "battery/FrameScanner.h"
#include "battery/ShinwaChildCMD.h"
#include "battery/ShinwaRequest.h"
#include "battery/ZelmorBattery.h"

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

// Where a line's bytes went on the wire.
enum class Way { UNKNOWN, TO_PACK, FROM_PACK, ECHO, FROM_BUS };

const char* wayText(Way w)
{
    switch (w) {
    case Way::TO_PACK:
        return "to pack";
    case Way::FROM_PACK:
        return "from pack";
    case Way::ECHO:
        return "the request echoed back, not from the pack";
    case Way::FROM_BUS:
        return "from the bus";
    case Way::UNKNOWN:
        break;
    }
    return "";
}

// One line of input as read.
struct TraceLine {
    std::string when;   // "[   0.101]", or empty
    std::string label;  // what the line says its bytes are: "RX", "ANSWER", "OTHER ADDRESS 4", "TIME-OUT", "bytes"
    Way way = Way::UNKNOWN;
    bool step = false;  // a line of zelmorctl probe --trace: shown on its own, never joined to the next
    std::vector<uint8_t> bytes;
};

// The labels of zelmorctl probe --trace lines (Probe.cpp) and where their
// bytes went. After a label with a detail ("NOISE 4 bytes", "OTHER
// ADDRESS 4") the bytes follow ": "; after the others, the label.
struct ProbeLabel {
    const char* word;
    Way way;
    bool detail;
};
const ProbeLabel kProbeLabels[] = {
    {"EXCHANGE", Way::UNKNOWN, true},   {"ATTEMPT", Way::UNKNOWN, true},
    {"TIME-OUT", Way::UNKNOWN, true},   {"SENT", Way::TO_PACK, false},
    {"BURST", Way::TO_PACK, true},      {"ANSWER", Way::FROM_PACK, false},
    {"ECHO", Way::ECHO, false},         {"OTHER ADDRESS", Way::FROM_BUS, true},
    {"OTHER CID", Way::FROM_PACK, true}, {"BAD CHECKSUM", Way::FROM_BUS, false},
    {"CUT", Way::FROM_BUS, false},      {"NOISE", Way::FROM_BUS, true},
    {"DISCARDED", Way::FROM_BUS, true},
};

std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    return std::vector<std::string>((std::istream_iterator<std::string>(in)), std::istream_iterator<std::string>());
}

std::string trimmed(const std::string& text)
{
    const size_t b = text.find_first_not_of(" \t\r");
    const size_t e = text.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : text.substr(b, e - b + 1);
}

// The bytes of `tokens` from `i` on, two hex digits each, up to the first
// token that is none (a trace's note).
void pairsFrom(const std::vector<std::string>& tokens, size_t i, std::vector<uint8_t>* bytes)
{
    for (; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t.size() != 2 || !allHex(t))
            return;
        bytes->push_back(static_cast<uint8_t>(hexValue(t[0]) * 16 + hexValue(t[1])));
    }
}

// A zelmorctl probe --trace line, `rest` after its time; false when `rest`
// begins with none of its labels.
bool readProbeLine(const std::string& rest, TraceLine* t)
{
    for (const ProbeLabel& l : kProbeLabels) {
        const size_t n = std::strlen(l.word);
        if (rest.compare(0, n, l.word) != 0 || (rest.size() > n && rest[n] != ' ' && rest[n] != ':'))
            continue;
        t->step = true;
        t->way = l.way;
        size_t bytesAt = n;
        if (l.detail) {
            const size_t colon = rest.find(':');
            bytesAt = colon == std::string::npos ? rest.size() : colon + 1;
            t->label = trimmed(rest.substr(0, colon));
        } else {
            t->label = l.word;
        }
        pairsFrom(words(rest.substr(bytesAt)), 0, &t->bytes);
        return true;
    }
    return false;
}

// One line of text: a line of zelmorctl probe --trace ("[   0.101] ANSWER
// 7E 03 01 ...", see Probe.cpp), a line of the pack simulator's trace
// ("[  time] RX|TX hex...  note": received by the pack, sent by it) or hex
// bytes (with an optional leading offset, 0x prefixes, and an ASCII column
// in |...| as hexdump -C prints it). zelmorctl's own messages
// ("zelmorctl: ...", beside a probe's trace) hold no bytes.
TraceLine readLine(const std::string& raw)
{
    TraceLine t;
    if (raw.compare(0, 10, "zelmorctl:") == 0)
        return t;
    std::string rest = trimmed(raw);
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close != std::string::npos) {
            t.when = rest.substr(0, close + 1);
            rest = trimmed(rest.substr(close + 1));
        }
    }
    if (readProbeLine(rest, &t))
        return t;
    const std::string::size_type bar = rest.find('|');
    if (bar != std::string::npos)
        rest = rest.substr(0, bar);
    std::vector<std::string> tokens = words(rest);
    if (!tokens.empty() && (tokens[0] == "RX" || tokens[0] == "TX")) {
        t.label = tokens[0];
        t.way = tokens[0] == "RX" ? Way::TO_PACK : Way::FROM_PACK;
        pairsFrom(tokens, 1, &t.bytes);  // the trace's note follows the bytes
        return t;
    }
    t.label = "bytes";
    bool first = true;
    for (const std::string& token : tokens) {
        std::string h = token;
        while (!h.empty() && (h.back() == ',' || h.back() == ':'))
            h.pop_back();
        if (h.size() > 2 && h[0] == '0' && (h[1] == 'x' || h[1] == 'X'))
            h = h.substr(2);
        if (!allHex(h) || h.size() % 2 != 0) {
            first = false;
            continue;
        }
        // An offset at the start of a dump line: "0010:", "00000010" (hexdump, xxd).
        if (first && (token.back() == ':' || h.size() == 7 || h.size() == 8)) {
            first = false;
            continue;
        }
        first = false;
        for (size_t k = 0; k + 1 < h.size(); k += 2)
            t.bytes.push_back(static_cast<uint8_t>(hexValue(h[k]) * 16 + hexValue(h[k + 1])));
    }
    return t;
}

// The frames in runs of bytes, as the daemon's frame scanner finds them: a
// run is one line of a probe's trace (one piece already), or the lines of
// the pack simulator's trace in one direction (a frame may be split over
// several writes of one side), or a whole dump. Fed a line at a time; the
// scanner holds only the bytes of a frame not yet complete, and noise is
// printed a line at a time, so any length of input takes the same memory.
class Decoder {
public:
    explicit Decoder(FILE* out) : scanner(ZelmorBattery::BUFFER_SIZE), out(out) {}

    int frames = 0;
    int bad = 0;
    long long noiseBytes = 0;

    void line(const TraceLine& t)
    {
        if (t.step) {
            endRun();
            if (t.bytes.empty()) {
                std::fprintf(out, "%s%s\n", t.when.empty() ? "" : (t.when + " ").c_str(), t.label.c_str());
                return;
            }
            beginRun(t);
            feed(t.bytes);
            endRun();
            return;
        }
        if (t.bytes.empty())
            return;
        if (!inRun || t.way != way)
            beginRun(t);
        feed(t.bytes);
    }

    void endRun()
    {
        if (!inRun)
            return;
        FrameScanner::Piece p;
        while (scanner.finish(&p))
            piece(p);
        flushNoise();
        scanner.reset();
        inRun = false;
    }

private:
    // Noise is printed in lines of at most this many bytes.
    static const size_t NOISE_LINE = 32;

    void beginRun(const TraceLine& t)
    {
        endRun();
        inRun = true;
        way = t.way;
        std::fprintf(out, "%s%s%s\n", t.when.empty() ? "" : (t.when + " ").c_str(), t.label.c_str(),
                     way == Way::UNKNOWN ? "" : (std::string(" (") + wayText(way) + ")").c_str());
    }

    void feed(const std::vector<uint8_t>& bytes)
    {
        scanner.feed(bytes.data(), bytes.size());
        FrameScanner::Piece p;
        while (scanner.next(&p))
            piece(p);
        // Bytes without a start byte among them are noise, whatever follows.
        if (!scanner.frameBegun())
            while (scanner.finish(&p))
                piece(p);
    }

    void piece(const FrameScanner::Piece& p)
    {
        switch (p.kind) {
        case FrameScanner::Kind::NOISE:
            addNoise(p.bytes, p.size);
            break;
        case FrameScanner::Kind::CUT:
            flushNoise();
            addNoise(p.bytes, p.size);
            flushNoise();
            std::fprintf(out, "    (a frame cut short)\n");
            break;
        case FrameScanner::Kind::FRAME:
        case FrameScanner::Kind::BAD_CHECKSUM:
            flushNoise();
            frame(p);
            break;
        }
    }

    void addNoise(const uint8_t* bytes, int size)
    {
        for (int i = 0; i < size; ++i) {
            noise.push_back(bytes[i]);
            ++noiseBytes;
            if (noise.size() == NOISE_LINE)
                flushNoise();
        }
    }

    void flushNoise()
    {
        if (!noise.empty())
            std::fprintf(out, "  noise: %s\n", hexOf(noise.data(), noise.size()).c_str());
        noise.clear();
    }

    void frame(const FrameScanner::Piece& p)
    {
        const bool good = p.kind == FrameScanner::Kind::FRAME;
        ++frames;
        std::fprintf(out, "  frame: addr %u, CID 0x%02X (%s), LEN %d, checksum %s", p.address, p.cid, cidName(p.cid),
                     p.payloadLength, good ? "good" : "BAD");
        if (!good) {
            ++bad;
            const int at = p.size - 2;
            std::fprintf(out, " (0x%02X, expected 0x%02X)", p.bytes[at], ShinwaRequest::checksum(p.bytes, at));
        }
        if (!p.endOk)
            std::fprintf(out, ", end byte 0x%02X, not 0x%02X", p.bytes[p.size - 1], SHINWA_END);
        std::fprintf(out, "\n    %s\n", hexOf(p.bytes, static_cast<size_t>(p.size)).c_str());
        if (good)
            describe(p);
    }

    void describe(const FrameScanner::Piece& p)
    {
        const uint8_t* payload = p.bytes + 4;
        const bool toPack = way == Way::TO_PACK || way == Way::ECHO;
        if (p.cid == SHINWA_CID_TELEMETRY && p.payloadLength > 0 && !toPack) {
            ShinwaTelemetry t;
            ShinwaChildCMD decoder;
            decoder.decode(t, payload, p.payloadLength);
            printTelemetry(t, out, "    ");
            std::fprintf(out, "    %-14s %s\n", "Alarms", alarmText(t.alarmWord()).c_str());
        } else if (p.cid == SHINWA_CID_WRITE_LOCKTIME && p.payloadLength >= 2) {
            std::fprintf(out, "    lockout time %u\n", payload[0] * 256u + payload[1]);
        } else if (p.cid == SHINWA_CID_READ_LOCKTIME && p.size > 7 && p.payloadLength > 0 && !toPack) {
            // The daemon takes bytes 6 and 7 of the answer as they stand.
            std::fprintf(out, "    lockout time %u (bytes 6 and 7)\n", p.bytes[6] * 256u + p.bytes[7]);
        }
    }

    FrameScanner scanner;
    FILE* out;
    bool inRun = false;
    Way way = Way::UNKNOWN;
    std::vector<uint8_t> noise;  // noise not yet printed
};

int summary(const Decoder& d, FILE* out)
{
    std::fprintf(out, "%d frame%s, %d with a bad checksum, %lld noise byte%s\n", d.frames, d.frames == 1 ? "" : "s",
                 d.bad, d.noiseBytes, d.noiseBytes == 1 ? "" : "s");
    return d.bad || d.noiseBytes ? EXIT_FOUND : EXIT_OK;
}

// Text fed in pieces of any size, cut into lines for a Decoder.
class LineReader {
public:
    explicit LineReader(Decoder& d) : d(d) {}

    // False, with `error` saying so, at a line over kMaxDecodeLine.
    bool feed(const char* p, size_t size, std::string* error)
    {
        const char* end = p + size;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const size_t take = static_cast<size_t>((nl ? nl : end) - p);
            if (line.size() + take > kMaxDecodeLine) {
                *error = "line " + std::to_string(lineNumber) + " is longer than " + std::to_string(kMaxDecodeLine) +
                         " bytes: not a trace or hex dump";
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
        return true;
    }

    // The input has ended.
    void finish()
    {
        if (!line.empty())
            d.line(readLine(line));
        line.clear();
        d.endRun();
    }

private:
    Decoder& d;
    std::string line;
    long long lineNumber = 1;
};

// Reads `fd` to its end into `d`. False, with `error` saying why, when it
// cannot be read or holds a line over kMaxDecodeLine.
bool decodeStream(int fd, Decoder& d, std::string* error)
{
    std::vector<char> block(64 * 1024);
    LineReader reader(d);
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = std::strerror(errno);
            d.endRun();
            return false;
        }
        if (n == 0)
            break;
        if (!reader.feed(block.data(), static_cast<size_t>(n), error)) {
            d.endRun();
            return false;
        }
    }
    reader.finish();
    return true;
}

}  // namespace

int decodeBuffer(const uint8_t* data, size_t size, FILE* out, std::string* error)
{
    Decoder d(out);
    LineReader reader(d);
    const bool read = reader.feed(reinterpret_cast<const char*>(data), size, error);
    if (read)
        reader.finish();
    else
        d.endRun();
    const int status = summary(d, out);
    return read ? status : EXIT_BAD_FILE;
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

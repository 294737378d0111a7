// zelmorctl decode: frames in a captured bus trace or hex dump.
#include "Ctl.h"

#include "app/StatusFile.h"
#include "battery/ShinwaChildCMD.h"
#include "battery/ShinwaRequest.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>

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

std::string hexOf(const std::vector<uint8_t>& bytes, size_t from, size_t to)
{
    std::string s;
    char b[4];
    for (size_t i = from; i < to && i < bytes.size(); ++i) {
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

struct Decoder {
    FILE* out;
    int frames = 0;
    int bad = 0;
    int noiseBytes = 0;

    void noise(const std::vector<uint8_t>& b, size_t from, size_t to)
    {
        if (to <= from)
            return;
        std::fprintf(out, "  noise: %s\n", hexOf(b, from, to).c_str());
        noiseBytes += static_cast<int>(to - from);
    }

    // Frames in one run of bytes of one direction.
    void run(const Chunk& c)
    {
        const std::vector<uint8_t>& b = c.bytes;
        if (b.empty())
            return;
        const char* direction = c.direction == 1 ? "to pack" : c.direction == 2 ? "from pack" : "";
        std::fprintf(out, "%s%s%s\n", c.when.empty() ? "" : (c.when + " ").c_str(),
                     c.direction ? (c.direction == 1 ? "RX" : "TX") : "bytes",
                     c.direction ? (std::string(" (") + direction + ")").c_str() : "");
        size_t i = 0;
        size_t noiseFrom = 0;
        while (i < b.size()) {
            if (b[i] != SHINWA_START || i + 4 > b.size()) {
                ++i;
                continue;
            }
            const size_t length = b[i + 3];
            const size_t checksumAt = i + 4 + length;
            if (checksumAt >= b.size()) {
                // Not enough bytes for the frame it announces.
                ++i;
                continue;
            }
            noise(b, noiseFrom, i);
            const uint8_t expected = ShinwaRequest::checksum(&b[i], static_cast<int>(length + 4));
            const bool good = expected == b[checksumAt];
            size_t end = checksumAt + 1;
            const bool hasEnd = end < b.size() && b[end] == SHINWA_END;
            if (hasEnd)
                ++end;
            ++frames;
            std::fprintf(out, "  frame: addr %u, CID 0x%02X (%s), LEN %zu, checksum %s", b[i + 1], b[i + 2],
                         cidName(b[i + 2]), length, good ? "good" : "BAD");
            if (!good) {
                ++bad;
                std::fprintf(out, " (0x%02X, expected 0x%02X)", b[checksumAt], expected);
            }
            std::fprintf(out, "%s\n", hasEnd ? "" : ", no end byte");
            std::fprintf(out, "    %s\n", hexOf(b, i, end).c_str());
            if (good)
                describe(b, i, length, c.direction);
            i = end;
            noiseFrom = end;
        }
        noise(b, noiseFrom, b.size());
        if (noiseFrom < b.size() && b[noiseFrom] == SHINWA_START)
            std::fprintf(out, "    (a frame cut short)\n");
    }

    void describe(const std::vector<uint8_t>& b, size_t at, size_t length, int direction)
    {
        const uint8_t cid = b[at + 2];
        const uint8_t* payload = &b[at + 4];
        if (cid == SHINWA_CID_TELEMETRY && length > 0 && direction != 1) {
            ShinwaTelemetry t;
            ShinwaChildCMD decoder;
            decoder.decode(t, payload, static_cast<int>(length));
            printTelemetry(t, out, "    ");
            std::string alarms;
            for (const std::string& a : alarmLabels(t.alarmWord()))
                alarms += (alarms.empty() ? "" : ", ") + a;
            std::fprintf(out, "    %-14s %s\n", "Alarms", alarms.empty() ? "-" : alarms.c_str());
        } else if (cid == SHINWA_CID_WRITE_LOCKTIME && length >= 2) {
            std::fprintf(out, "    lockout time %u\n", payload[0] * 256u + payload[1]);
        } else if (cid == SHINWA_CID_READ_LOCKTIME && b.size() > at + 7 && direction != 1 && length > 0) {
            // The daemon takes bytes 6 and 7 of the answer as they stand.
            std::fprintf(out, "    lockout time %u (bytes 6 and 7)\n", b[at + 6] * 256u + b[at + 7]);
        }
    }
};

}  // namespace

int decodeText(const std::string& text, FILE* out)
{
    Decoder d{out};
    std::istringstream in(text);
    std::string line;
    Chunk pending{0, "", {}};
    while (std::getline(in, line)) {
        Chunk c = readLine(line);
        if (c.bytes.empty())
            continue;
        // A frame may be split over several writes of one side; plain
        // dumps are one run.
        if (c.direction == pending.direction) {
            pending.bytes.insert(pending.bytes.end(), c.bytes.begin(), c.bytes.end());
            continue;
        }
        d.run(pending);
        pending = c;
    }
    d.run(pending);
    std::fprintf(out, "%d frame%s, %d with a bad checksum, %d noise byte%s\n", d.frames, d.frames == 1 ? "" : "s",
                 d.bad, d.noiseBytes, d.noiseBytes == 1 ? "" : "s");
    return d.bad || d.noiseBytes ? EXIT_FOUND : EXIT_OK;
}

int cmdDecode(const std::vector<std::string>& args, FILE* out, FILE* err)
{
    if (args.size() > 1) {
        std::fprintf(err, "Usage: zelmorctl decode [FILE]\n");
        return EXIT_USAGE;
    }
    std::string text;
    if (args.empty() || args[0] == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else if (!readWholeFile(args[0], &text)) {
        std::fprintf(err, "zelmorctl: cannot read %s: %s\n", args[0].c_str(), std::strerror(errno));
        return EXIT_BAD_FILE;
    }
    return decodeText(text, out);
}

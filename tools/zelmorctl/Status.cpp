// zelmorctl status: the running daemon's view of its batteries.
#include "Ctl.h"

#include "battery/AlarmInputs.h"
#include "config/ConfigSchema.h"
#include "config/ZelmorXML.h"
#include "status/StatusDocument.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

std::string age(long long seconds)
{
    char s[32];
    if (seconds < 0)
        seconds = 0;
    if (seconds < 120)
        std::snprintf(s, sizeof s, "%llds", seconds);
    else if (seconds < 7200)
        std::snprintf(s, sizeof s, "%lldm%02llds", seconds / 60, seconds % 60);
    else
        std::snprintf(s, sizeof s, "%lldh%02lldm", seconds / 3600, seconds / 60 % 60);
    return s;
}

std::string measure(float v, const char* format, bool known)
{
    if (!known)
        return "-";
    char s[32];
    std::snprintf(s, sizeof s, format, static_cast<double>(v));
    return s;
}

// A text of the status file as it may reach the terminal: control
// characters replaced, as in a label of a device file.
std::string shown(std::string text)
{
    ZelmorXML::cleanLabel(text);
    return text;
}

// Columns taken by `text` on a terminal (one per UTF-8 character).
size_t columnsOf(const std::string& text)
{
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

// `text` cut to `width` columns, its last one "~" when cut.
std::string cut(const std::string& text, size_t width)
{
    if (columnsOf(text) <= width)
        return text;
    size_t end = 0;
    for (size_t n = 0; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && n++ == width - 1)
            break;
    }
    return text.substr(0, end) + "~";
}

// `text` padded with blanks to `width` columns, on the left or the right.
std::string padded(const std::string& text, size_t width, bool right)
{
    const size_t n = columnsOf(text);
    const std::string blanks(n < width ? width - n : 0, ' ');
    return right ? blanks + text : text + blanks;
}

// The battery table: each column as wide as its widest value, and the labels
// cut ("~") to what is left of an 80-column row, at least kLabelMin columns.
void printTable(const StatusDocument& doc, long long now, bool stale, FILE* out)
{
    const size_t kRow = 80, kLabelMin = 8;
    enum { LABEL, SERIAL, BUS, ADR, STATE, AGE, SOC, VOLTS, AMPS, ALARMS, COLUMNS };
    static const bool right[COLUMNS] = {false, false, false, true, false, true, true, true, true, false};
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"LABEL", "SERIAL", "BUS", "ADR", "STATE", "AGE", "SOC", "VOLTS", "AMPS", "ALARMS"});
    for (const BatteryStatus& b : doc.batteries) {
        const bool answered = b.answered();
        const TelemetryValues& t = b.telemetry;
        rows.push_back({shown(b.label), serialText(b.serial), shown(b.bus), std::to_string(b.address),
                        !b.online ? "OFFLINE" : stale ? "ONLINE?" : "ONLINE",
                        answered ? age(now - b.lastAnswer) : "never", measure(t.soc, "%.0f%%", t.soc >= 0),
                        measure(t.packVoltage, "%.2f", t.packVoltage >= 0), measure(t.current, "%.2f", answered),
                        alarmText(t.alarmWord)});
    }
    size_t width[COLUMNS] = {};
    for (const auto& row : rows)
        for (size_t c = 0; c < COLUMNS; ++c)
            width[c] = std::max(width[c], columnsOf(row[c]));
    size_t others = 0;
    for (size_t c = SERIAL; c < COLUMNS; ++c)
        others += width[c] + 1;
    const size_t room = others + kLabelMin < kRow ? kRow - others : kLabelMin;
    width[LABEL] = std::min(width[LABEL], room);
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < COLUMNS; ++c) {
            if (c > 0)
                line += ' ';
            line += c == ALARMS ? row[c] : padded(cut(row[c], width[c]), width[c], right[c]);
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}

// "polls 12: answers 12, bad checksums 3" (the counts that are not 0).
std::string wireText(uint64_t polls, const WireCounts& c)
{
    std::string text = "polls " + std::to_string(polls) + ":";
    bool any = false;
    for (const WireCountField& f : wireCountFields) {
        const uint64_t v = c.*f.member;
        if (v == 0)
            continue;
        text += std::string(any ? ", " : " ") + f.label + " " + std::to_string(v);
        any = true;
    }
    return any ? text : text + " nothing on the wire yet";
}

// What the frame scanner found on each bus and for each pack.
void printWire(const StatusDocument& doc, FILE* out)
{
    std::fprintf(out, "\nOn the wire since the daemon started:\n");
    for (const BusStatus& bus : busTotals(doc)) {
        std::fprintf(out, "  %s: %s\n", shown(bus.bus).c_str(), wireText(bus.polls, bus.wire).c_str());
        for (const BatteryStatus& b : doc.batteries)
            if (b.bus == bus.bus)
                std::fprintf(out, "    %s (address %d): %s\n", shown(b.label).c_str(), b.address,
                             wireText(b.polls, b.wire).c_str());
    }
}

// Each pack's cells beside its SOC and SOH: the lowest and highest of the
// cells its latest answer carried, and their spread.
void printCells(const StatusDocument& doc, FILE* out)
{
    std::fprintf(out, "\nCells of the latest answers:\n");
    for (const BatteryStatus& b : doc.batteries) {
        const TelemetryValues& t = b.telemetry;
        const CellSpread spread = t.cellSpread();
        std::string cells = "no cell voltages yet";
        if (spread.known()) {
            char s[96];
            std::snprintf(s, sizeof s, "spread %d mV, %.3f to %.3f V (%d cells)", spread.spreadMv(),
                          spread.lowestMv / 1000.0, spread.highestMv / 1000.0, spread.cells);
            cells = s;
        }
        std::fprintf(out, "  %s (%s, address %d): SOC %s, SOH %s, %s\n", shown(b.label).c_str(), shown(b.bus).c_str(),
                     b.address, measure(t.soc, "%.0f%%", t.soc >= 0).c_str(),
                     measure(t.soh, "%.1f%%", t.soh >= 0).c_str(), cells.c_str());
    }
}

const char* kStatusUsage = "Usage: zelmorctl status [--json] [-v|--verbose] [--config FILE]\n";

}  // namespace

int cmdStatus(const std::vector<std::string>& args, FILE* out, FILE* err)
{
    bool json = false, verbose = false;
    std::string config = defaultConfigPath();
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--json")
            json = true;
        else if (args[i] == "-v" || args[i] == "--verbose")
            verbose = true;
        else if (args[i] == "--config" && i + 1 < args.size())
            config = args[++i];
        else {
            std::fprintf(err, "zelmorctl status: unexpected argument \"%s\"\n%s", args[i].c_str(), kStatusUsage);
            return EXIT_USAGE;
        }
    }
    if (!loadConfiguration(config, err))
        return EXIT_BAD_FILE;
    const std::string path = configText("zelmord.status.file");
    if (path.empty()) {
        std::fprintf(err, "zelmorctl: the status file is turned off in %s (zelmord.status.file is empty)\n",
                     config.c_str());
        return EXIT_STALE;
    }
    std::string text, why;
    if (!readStatusFile(path, &text, &why)) {
        std::fprintf(err, "zelmorctl: cannot read status file %s: %s (is zelmord running?)\n", path.c_str(),
                     why.c_str());
        return EXIT_STALE;
    }
    StatusDocument doc;
    std::string error;
    if (!parseStatus(text.data(), text.size(), &doc, &error)) {
        std::fprintf(err, "zelmorctl: status file %s is malformed: %s\n", path.c_str(), error.c_str());
        return EXIT_STALE;
    }
    const long long now = static_cast<long long>(time(nullptr));
    why.clear();
    const bool stale = isStale(doc, now, &why);

    bool allOnline = true;
    for (const BatteryStatus& b : doc.batteries)
        allOnline = allOnline && b.online;

    if (json) {
        std::fputs(text.c_str(), out);
    } else {
        // A stale file is marked on the lines themselves: the header, and
        // each ONLINE state as "ONLINE?" (the reason goes to standard error).
        std::fprintf(out, "zelmord pid %lld, status of %s ago%s; hub %s, %llu queued, %llu dropped\n", doc.pid,
                     age(now - doc.updated).c_str(), stale ? " (stale)" : "",
                     doc.hub.connected ? "connected" : "NOT CONNECTED",
                     static_cast<unsigned long long>(doc.hub.queued),
                     static_cast<unsigned long long>(doc.hub.dropped));
        if (doc.batteries.empty())
            std::fprintf(out, "No battery is served.\n");
        else
            printTable(doc, now, stale, out);
        if (verbose && !doc.batteries.empty()) {
            printCells(doc, out);
            printWire(doc, out);
        }
    }
    if (stale) {
        std::fprintf(err, "zelmorctl: status file %s is stale: %s\n", path.c_str(), why.c_str());
        return EXIT_STALE;
    }
    return allOnline ? EXIT_OK : EXIT_FOUND;
}

// zelmor-boardview: follows the I/O board simulator's log and draws each LED
// pair as it flashes, one line per pair: its name, then ● green, ● red or ○
// when dark.
//
//   zelmor-boardview [--once] LOGFILE     (--help: usage)
//
// The pair names come from ZELMOR_BOARDSIM_LEDS, the same table that the
// simulator answers (a pair "LED_BUS1_GREEN"/"LED_BUS1_RED" is shown as
// "BUS1"). Without --once it waits for the file, follows it like tail -f and
// redraws the screen with ANSI codes at every change, until interrupted; with
// --once it reads the file to its end and prints the last state of every
// pair as plain text ("BUS1 green", "BUS2 dark").
#include "BoardLog.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace {

struct Pair {
    std::string label;
    bool red = false;
    bool green = false;
};

class View {
public:
    View()
    {
        const char* text = std::getenv("ZELMOR_BOARDSIM_LEDS");
        if (!text || !*text)
            text = BOARDSIM_DEFAULT_LEDS;
        int n = boardsim_parse_leds(text, std::strlen(text), leds, BOARDSIM_MAX_LEDS);
        count = n > 0 ? n : 0;
    }

    // One log line; returns true when it changed a pair.
    bool take(const std::string& line)
    {
        boardsim_event e;
        if (!boardsim_parse_line(line.data(), line.size(), &e))
            return false;
        Pair& p = pairs[{e.red, e.green}];
        if (p.label.empty())
            p.label = label(e.red, e.green);
        p.red = e.red_on != 0;
        p.green = e.green_on != 0;
        return true;
    }

    void drawPlain() const
    {
        for (const auto& [key, p] : sorted())
            std::printf("%s %s\n", p->label.c_str(), state(*p));
    }

    void drawAnsi() const
    {
        std::string out = "\033[H\033[2J";
        if (pairs.empty())
            out += "(no LED written yet)\n";
        for (const auto& [key, p] : sorted()) {
            out += p->label + "  ";
            if (p->red && p->green)
                out += "\033[1;33m\u25CF\033[0m";
            else if (p->green)
                out += "\033[1;32m\u25CF\033[0m";
            else if (p->red)
                out += "\033[1;31m\u25CF\033[0m";
            else
                out += "\u25CB";
            out += "\n";
        }
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

private:
    static const char* state(const Pair& p)
    {
        if (p.red && p.green)
            return "both";
        return p.green ? "green" : p.red ? "red" : "dark";
    }

    std::multimap<std::string, const Pair*> sorted() const
    {
        std::multimap<std::string, const Pair*> out;
        for (const auto& [key, p] : pairs)
            out.emplace(p.label, &p);
        return out;
    }

    const char* name(unsigned number) const
    {
        for (int i = 0; i < count; ++i)
            if (leds[i].number == number)
                return leds[i].name;
        return nullptr;
    }

    std::string label(unsigned red, unsigned green) const
    {
        const char* g = name(green);
        const char* r = name(red);
        if (!g || !r)
            return "LED " + std::to_string(green) + "/" + std::to_string(red);
        std::string gs = g;
        std::string rs = r;
        // "LED_BUS1_GREEN" and "LED_BUS1_RED" give "BUS1".
        const std::string gSuffix = "_GREEN";
        const std::string rSuffix = "_RED";
        if (gs.size() > gSuffix.size() && rs.size() > rSuffix.size()
            && gs.compare(gs.size() - gSuffix.size(), gSuffix.size(), gSuffix) == 0
            && rs.compare(rs.size() - rSuffix.size(), rSuffix.size(), rSuffix) == 0) {
            std::string gStem = gs.substr(0, gs.size() - gSuffix.size());
            if (gStem == rs.substr(0, rs.size() - rSuffix.size())) {
                if (gStem.rfind("LED_", 0) == 0 && gStem.size() > 4)
                    gStem.erase(0, 4);
                return gStem;
            }
        }
        return gs + "/" + rs;
    }

    boardsim_led leds[BOARDSIM_MAX_LEDS];
    int count = 0;
    std::map<std::pair<unsigned, unsigned>, Pair> pairs;
};

// Reads what the file holds beyond its position, hands complete lines to the
// view and keeps a partial last line in `partial`. Returns true on a change.
bool readMore(FILE* f, View& view, std::string& partial)
{
    bool changed = false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        partial.append(buf, n);
        size_t start = 0;
        size_t nl;
        while ((nl = partial.find('\n', start)) != std::string::npos) {
            changed |= view.take(partial.substr(start, nl + 1 - start));
            start = nl + 1;
        }
        partial.erase(0, start);
    }
    std::clearerr(f);
    return changed;
}

}  // namespace

int main(int argc, char** argv)
{
    static const char kUsage[] =
        "Usage: zelmor-boardview [--once] LOGFILE\n"
        "Draws each LED pair of the I/O board simulator as it flashes, from the\n"
        "simulator's log (ZELMOR_BOARDSIM_LOG): one line per pair, green, red or\n"
        "dark. Waits for LOGFILE and follows it until interrupted.\n"
        "  --once      read LOGFILE to its end and print each pair's last state\n"
        "  --help, -h  this text\n"
        "Pair names come from ZELMOR_BOARDSIM_LEDS, the simulator's LED table.\n";
    bool once = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--once") == 0) {
            once = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "zelmor-boardview: unknown option \"%s\"\n%s", argv[i], kUsage);
            return 2;
        } else if (!path) {
            path = argv[i];
        }
    }
    if (!path) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    View view;
    std::string partial;
    if (once) {
        FILE* f = std::fopen(path, "r");
        if (!f) {
            std::perror(path);
            return 1;
        }
        readMore(f, view, partial);
        std::fclose(f);
        view.drawPlain();
        return 0;
    }

    FILE* f = std::fopen(path, "r");
    if (!f) {
        std::printf("waiting for %s\n", path);
        std::fflush(stdout);
    }
    while (!f) {
        usleep(200000);
        f = std::fopen(path, "r");
    }
    view.drawAnsi();
    for (;;) {
        if (readMore(f, view, partial))
            view.drawAnsi();
        long end = std::ftell(f);
        // A file that was truncated or replaced is read again from its start.
        FILE* again = std::fopen(path, "r");
        if (again) {
            std::fseek(again, 0, SEEK_END);
            long size = std::ftell(again);
            if (size < end) {
                std::fclose(f);
                f = again;
                std::rewind(f);
                partial.clear();
                continue;
            }
            std::fclose(again);
        }
        usleep(50000);
    }
}

// docs/field-trial.md shows what zelmorctl probe --trace prints for each
// wire problem. The block between its markers is what the probe prints
// against the pack simulator playing each problem, the times aside (they
// vary from run to run). When the page differs, the test prints the block
// as the probe prints it now; run with ZELMOR_UPDATE_DOCS=1, it writes that
// block into the page.
#include "ProbeBench.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

const char* const kBegin = "<!-- BEGIN probe traces: written by tests/docs/FieldTrialTest.cpp -->\n";
const char* const kEnd = "<!-- END probe traces -->\n";

struct Shown {
    WireProblem problem;
    const char* title;
};
const Shown kShown[] = {
    {WireProblem::ECHOING_ADAPTER, "An echoing adapter"},
    {WireProblem::BAD_CHECKSUMS, "Bad checksums (a wrong baud rate or parity, noise on the wiring)"},
    {WireProblem::OTHER_ADDRESS, "Another address answers"},
    {WireProblem::SILENT, "A silent pack"},
    {WireProblem::ECHO_ONLY, "An echoing adapter and a silent pack"},
    {WireProblem::NOISE_BEFORE_ANSWER, "Noise before the answer"},
    {WireProblem::WRONG_BAUD, "A pack at another baud rate (19200 on a 9600-baud line)"},
};

// What the page shows of a probe's run: its first exchange (up to the next
// exchange or the wake-up burst) and, when the pack did not answer, the
// probe's last word; then the exit status.
std::string excerpt(const ProbeRun& run)
{
    const std::vector<std::string> lines = linesOf(run.err);
    std::string text;
    size_t i = 0;
    for (; i < lines.size(); ++i) {
        if (i > 0 && (lines[i].find("] EXCHANGE ") != std::string::npos ||
                      lines[i].find("] BURST ") != std::string::npos))
            break;
        text += "    " + lines[i] + "\n";
    }
    if (i < lines.size())
        text += "    ...\n";
    for (; i < lines.size(); ++i)
        if (lines[i].compare(0, 31, "zelmorctl: no answer from the p") == 0)
            text += "    " + lines[i] + "\n";
    return text + "    (exit status " + std::to_string(run.status) + ")\n";
}

std::string maskTimes(const std::string& text)
{
    static const std::regex time("\\[ *[0-9]+\\.[0-9]{3}\\]");
    return std::regex_replace(text, time, "[TIME]");
}

TEST(FieldTrial, ShowsTheTracesTheProbePrints)
{
    std::string block;
    for (const Shown& s : kShown) {
        const ProbeRun run = probeWire(s.problem);
        ASSERT_GE(run.status, 0) << s.title;
        block += std::string("**") + s.title + "** (`zelmor-packsim " + packsimOptions(s.problem) + "`):\n\n" +
                 "    $ zelmorctl probe /dev/ttyS1 3 --trace >/dev/null\n" + excerpt(run) + "\n";
    }

    const std::string path = std::string(ZELMOR_SOURCE_DIR) + "/docs/field-trial.md";
    const std::string page = readText(path);
    const size_t begin = page.find(kBegin);
    const size_t end = page.find(kEnd);
    ASSERT_NE(begin, std::string::npos) << "no \"" << kBegin << "\" in " << path;
    ASSERT_NE(end, std::string::npos) << "no \"" << kEnd << "\" in " << path;
    ASSERT_LT(begin, end);
    const size_t from = begin + std::string(kBegin).size();
    const std::string shown = page.substr(from, end - from);
    if (maskTimes(shown) == maskTimes(block))
        return;
    if (std::getenv("ZELMOR_UPDATE_DOCS")) {
        std::ofstream(path) << page.substr(0, from) << block << page.substr(end);
        std::cout << "[ updated  ] " << path << std::endl;
        return;
    }
    ADD_FAILURE() << path << " shows other traces than the probe prints (ZELMOR_UPDATE_DOCS=1 writes them). Now:\n"
                  << kBegin << block << kEnd;
}

}  // namespace

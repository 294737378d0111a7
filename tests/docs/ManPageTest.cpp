// The man pages as an operator reads them: rendered at 80 columns, groff has
// nothing to warn about, and every configuration key appears whole on a line
// of zelmord.conf(5), so a key copied from the page is the key.
#include "config/ConfigSchema.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const kPages[] = {"zelmord.8", "zelmord.conf.5", "zelmorctl.1"};

struct Rendered {
    std::string text;
    std::string warnings;
};

// The page rendered as man(1) would at 80 columns (tables through tbl),
// as plain text, with every groff warning on.
Rendered render(const TempDir& dir, const std::string& page)
{
    const std::string src = std::string(ZELMOR_BINARY_DIR) + "/man/" + page;
    const std::string out = dir.file(page + ".txt");
    const std::string err = dir.file(page + ".err");
    const std::string cmd = "LC_ALL=C.UTF-8 groff -t -ww -man -Tutf8 -rLL=80n -P-cbou '" + src +
                            "' >'" + out + "' 2>'" + err + "'";
    EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
    return {readText(out), readText(err)};
}

bool keyChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// `key` stands whole on `line`: not part of a longer word (a full stop after
// it ends a sentence).
bool wholeOn(const std::string& line, const std::string& key)
{
    for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
        const size_t end = at + key.size();
        const bool before = at > 0 && keyChar(line[at - 1]);
        const bool after = end < line.size() && keyChar(line[end]) &&
                           !(line[end] == '.' && (end + 1 == line.size() || line[end + 1] == ' '));
        if (!before && !after)
            return true;
    }
    return false;
}

class ManPage : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef ZELMOR_MAN_PAGES_BUILT
        GTEST_SKIP() << "pandoc was not found when the build was configured, so the man pages "
                        "are not built (scripts/setup.sh installs it)";
#endif
        if (std::system("command -v groff >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "groff is not installed (scripts/setup.sh installs groff-base)";
    }
    TempDir dir;
};

TEST_F(ManPage, EveryPageRendersAt80ColumnsWithoutAWarning)
{
    for (const char* page : kPages) {
        const Rendered r = render(dir, page);
        EXPECT_NE(r.text.find("NAME"), std::string::npos) << page;
        EXPECT_EQ("", r.warnings) << page;
    }
}

TEST_F(ManPage, EveryConfigurationKeyStandsWholeOnALine)
{
    const Rendered r = render(dir, "zelmord.conf.5");
    const std::vector<std::string> lines = linesOf(r.text);
    for (const ConfigKey& k : configSchema()) {
        bool found = false;
        for (const std::string& l : lines)
            found = found || wholeOn(l, k.key);
        EXPECT_TRUE(found) << k.key << " is not whole on any line of zelmord.conf(5)";
    }
    // A key hyphenated at a line's end ("zelmord.se‐" / "rialconf.file").
    for (const std::string& l : lines) {
        const size_t word = l.find_last_of(' ') + 1;
        const std::string last = l.substr(word);
        const std::string hyphen = "\xE2\x80\x90";
        if (last.size() <= hyphen.size() || last.compare(last.size() - hyphen.size(), hyphen.size(), hyphen) != 0)
            continue;
        const std::string part = last.substr(0, last.size() - hyphen.size());
        if (part.find('.') == std::string::npos)
            continue;
        for (const ConfigKey& k : configSchema())
            EXPECT_NE(0u, std::string(k.key).rfind(part, 0)) << "key broken across lines: " << l;
    }
}

}  // namespace

// The configuration keys are documented twice for operators: the key table
// of docs/configuration.md and the installed example configuration
// (dist/zelmord.conf, every key commented out with its default). Both must
// say what the daemon's key table says.
#include "config/ConfigSchema.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const kTableHeader = "| key | default | accepted values | meaning |";

std::string defaultText(const ConfigKey& k)
{
    return k.kind == ConfigKind::Text ? k.text : std::to_string(k.number);
}

// The default as the key table shows it: `VALUE`, or "(empty)".
std::string defaultCell(const ConfigKey& k)
{
    const std::string d = defaultText(k);
    return d.empty() ? "(empty)" : "`" + d + "`";
}

// The example configuration's line of a key: "#KEY = DEFAULT" ("#KEY =" for
// an empty default).
std::string exampleLine(const ConfigKey& k)
{
    const std::string d = defaultText(k);
    return std::string("#") + k.key + " =" + (d.empty() ? "" : " " + d);
}

std::string acceptedText(const ConfigKey& k)
{
    switch (k.kind) {
    case ConfigKind::Text:
        return "text";
    case ConfigKind::Flag:
        return "0 or 1";
    case ConfigKind::Number:
        break;
    }
    return std::to_string(k.min) + " to " + std::to_string(k.max);
}

// The keys named by the rows of the key table of `docs`.
std::vector<std::string> documentedKeys(const std::string& docs)
{
    std::vector<std::string> keys;
    bool inTable = false;
    static const std::regex row("^\\| `([^`]+)` \\|.*");
    for (const std::string& l : linesOf(docs)) {
        if (l == kTableHeader) {
            inTable = true;
            continue;
        }
        if (inTable && l.empty())
            break;
        std::smatch m;
        if (inTable && std::regex_match(l, m, row))
            keys.push_back(m[1]);
    }
    return keys;
}

// The keys given in the example configuration, commented out or not
// (log4cpp's own keys aside).
std::vector<std::string> exampleKeys(const std::string& conf)
{
    std::vector<std::string> keys;
    static const std::regex setting("^#?([a-z0-9]+(\\.[a-z0-9]+)+) =( .*)?");
    for (const std::string& l : linesOf(conf)) {
        std::smatch m;
        if (std::regex_match(l, m, setting) && m[1].str().compare(0, 8, "log4cpp.") != 0)
            keys.push_back(m[1]);
    }
    return keys;
}

bool contains(const std::vector<std::string>& list, const std::string& s)
{
    for (const std::string& x : list)
        if (x == s)
            return true;
    return false;
}

// Where the two texts disagree with the key table, one line per finding.
std::vector<std::string> disagreements(const std::string& docs, const std::string& conf)
{
    std::vector<std::string> found;
    const std::vector<std::string> docLines = linesOf(docs);
    const std::vector<std::string> confLines = linesOf(conf);
    const std::vector<std::string> documented = documentedKeys(docs);
    for (const ConfigKey& k : configSchema()) {
        const std::string rowStart =
            std::string("| `") + k.key + "` | " + defaultCell(k) + " | " + acceptedText(k) + " | ";
        bool hasRow = false;
        for (const std::string& l : docLines)
            hasRow = hasRow || l.compare(0, rowStart.size(), rowStart) == 0;
        if (!hasRow || !contains(documented, k.key))
            found.push_back(std::string("configuration.md: no row \"") + rowStart + "...\"");
        const std::string setting = exampleLine(k);
        if (!contains(confLines, setting))
            found.push_back("zelmord.conf: no line \"" + setting + "\"");
    }
    for (const std::string& key : documented)
        if (!configKey(key.c_str()))
            found.push_back("configuration.md: " + key + " is not a key the daemon reads");
    for (const std::string& key : exampleKeys(conf))
        if (!configKey(key.c_str()))
            found.push_back("zelmord.conf: " + key + " is not a key the daemon reads");
    return found;
}

std::string join(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v)
        s += x + "\n";
    return s;
}

class ConfigurationDocs : public ::testing::Test {
protected:
    const std::string docs = readText(fs::path(ZELMOR_SOURCE_DIR) / "docs" / "configuration.md");
    const std::string conf = readText(fs::path(ZELMOR_SOURCE_DIR) / "dist" / "zelmord.conf");
};

TEST_F(ConfigurationDocs, DocsAndExampleListEveryKeyWithItsDefault)
{
    ASSERT_EQ(documentedKeys(docs).size(), configSchema().size());
    EXPECT_EQ(join(disagreements(docs, conf)), "");
}

// The comparison notices a key left out of either file, and one that the
// daemon does not read.
TEST_F(ConfigurationDocs, AMissingOrUnknownKeyIsFound)
{
    for (const ConfigKey& k : configSchema()) {
        SCOPED_TRACE(k.key);
        const std::string row = std::string("| `") + k.key + "` |";
        std::string docsWithout = docs;
        size_t at = docsWithout.find(row);
        ASSERT_NE(at, std::string::npos);
        docsWithout.erase(at, docsWithout.find('\n', at) + 1 - at);
        std::vector<std::string> found = disagreements(docsWithout, conf);
        ASSERT_EQ(found.size(), 1u) << join(found);
        EXPECT_NE(found[0].find(k.key), std::string::npos) << found[0];

        const std::string line = std::string("\n#") + k.key + " =";
        std::string confWithout = conf;
        at = confWithout.find(line);
        ASSERT_NE(at, std::string::npos);
        confWithout.erase(at + 1, confWithout.find('\n', at + 1) - at);
        found = disagreements(docs, confWithout);
        ASSERT_EQ(found.size(), 1u) << join(found);
        EXPECT_NE(found[0].find(k.key), std::string::npos) << found[0];
    }
    const std::vector<std::string> found = disagreements(docs, conf + "#zelmord.poll.ms = 30000\n");
    ASSERT_EQ(found.size(), 1u) << join(found);
    EXPECT_NE(found[0].find("zelmord.poll.ms is not a key the daemon reads"), std::string::npos);
}

}  // namespace

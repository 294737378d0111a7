// docs/architecture.md names files and functions of the code: every path it
// cites exists, every `Scope::name` it cites is declared or defined in the
// sources, and every library of the module map's table is built from its
// folder.
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The texts between backquotes.
std::vector<std::string> quoted(const std::string& page)
{
    std::vector<std::string> out;
    bool fenced = false;
    size_t lineStart = 0;
    for (size_t i = 0; i <= page.size(); ++i) {
        if (i < page.size() && page[i] != '\n')
            continue;
        const std::string line = page.substr(lineStart, i - lineStart);
        lineStart = i + 1;
        if (line.compare(0, 3, "```") == 0) {
            fenced = !fenced;
            continue;
        }
        if (fenced)
            continue;
        for (size_t a = line.find('`'); a != std::string::npos; a = line.find('`', a + 1)) {
            const size_t b = line.find('`', a + 1);
            if (b == std::string::npos)
                break;
            out.push_back(line.substr(a + 1, b - a - 1));
            a = b;
        }
    }
    return out;
}

// Every source text of the daemon and its tools, one string per file.
std::vector<std::string> sources(const fs::path& top)
{
    std::vector<std::string> out;
    for (const char* dir : {"src", "tools"})
        for (const auto& e : fs::recursive_directory_iterator(top / dir)) {
            const std::string ext = e.path().extension().string();
            if (ext == ".h" || ext == ".cpp")
                out.push_back(readText(e.path().string()));
        }
    return out;
}

// True when some file both names `scope` as a class, struct or namespace and
// declares `name`, an operation or a data member (or holds the qualified name
// itself).
bool declared(const std::vector<std::string>& texts, const std::string& scope, const std::string& name)
{
    const std::regex owner("\\b(class|struct|namespace)\\s+" + scope + "\\b");
    const std::regex member("\\b" + name + "\\s*[({;=\\[]");  // an operation or a data member
    for (const std::string& t : texts) {
        if (t.find(scope + "::" + name) != std::string::npos)
            return true;
        if (std::regex_search(t, owner) && std::regex_search(t, member))
            return true;
    }
    return false;
}

TEST(ArchitectureDocs, NamesOnlyFilesAndFunctionsThatExist)
{
    const fs::path top(ZELMOR_SOURCE_DIR);
    const std::string page = readText((top / "docs" / "architecture.md").string());
    const std::vector<std::string> texts = sources(top);
    const std::regex path("^(src|tools|tests|docs|fuzz)/[A-Za-z0-9_./-]+$");
    const std::regex qualified("^([A-Za-z_][A-Za-z0-9_]*)::([A-Za-z_~][A-Za-z0-9_]*)(\\(.*\\))?$");
    int paths = 0, names = 0;
    for (const std::string& q : quoted(page)) {
        std::smatch m;
        if (std::regex_match(q, path)) {
            ++paths;
            EXPECT_TRUE(fs::exists(top / q)) << q;
        } else if (std::regex_match(q, m, qualified)) {
            ++names;
            EXPECT_TRUE(declared(texts, m[1], m[2])) << q;
        }
    }
    // The page does cite code (so that a change of quoting does not empty the check).
    EXPECT_GT(paths, 5);
    EXPECT_GT(names, 20);
}

TEST(ArchitectureDocs, TheModuleMapListsEveryLibraryOfTheBuild)
{
    const fs::path top(ZELMOR_SOURCE_DIR);
    const std::string page = readText((top / "docs" / "architecture.md").string());
    const std::string build = readText((top / "CMakeLists.txt").string());
    std::set<std::string> built;
    const std::regex library("zelmor_library\\((zelmor_[a-z]+) ([a-z]+)");
    for (std::sregex_iterator it(build.begin(), build.end(), library), end; it != end; ++it) {
        built.insert((*it)[1]);
        EXPECT_NE(page.find("| `" + (*it)[1].str() + "` | `src/" + (*it)[2].str() + "` |"), std::string::npos)
            << (*it)[1];
    }
    EXPECT_GE(built.size(), 8u);
}

}  // namespace

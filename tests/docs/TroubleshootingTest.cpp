// docs/troubleshooting.md must explain every error and warning that the
// daemon and zelmorctl can print. The texts are found in the sources: the
// format of every error(...) and warn(...) log call and of every message
// printed on standard error (fprintf(stderr, ...), fprintf(err, ...)).
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Message {
    std::string file;
    std::string format;
};

// The string literals that follow `at` (adjacent literals joined), with
// \" and \n replaced; empty when no literal follows.
std::string literalsAt(const std::string& text, size_t at)
{
    std::string out;
    size_t i = at;
    for (;;) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i >= text.size() || text[i] != '"')
            return out;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) {
                ++i;
                out += text[i] == 'n' ? '\n' : text[i];
            } else {
                out += text[i];
            }
        }
        ++i;
    }
}

std::vector<Message> messagesIn(const fs::path& dir)
{
    static const char* calls[] = {".error(", ".warn(", "fprintf(stderr,", "fprintf(err,"};
    std::vector<Message> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().extension() != ".cpp")
            continue;
        const std::string text = readText(entry.path());
        for (const char* call : calls)
            for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
                std::string format = literalsAt(text, at + std::strlen(call));
                if (!format.empty())
                    found.push_back({entry.path().filename().string(), format});
            }
    }
    return found;
}

// The length of the printf conversion that starts at format[at] ('%'), or 0
// when none does: flags, width, precision, a length modifier, a conversion.
size_t conversionLength(const std::string& format, size_t at)
{
    auto oneOf = [&](size_t i, const char* set) {
        return i < format.size() && format[i] != '\0' && std::strchr(set, format[i]) != nullptr;
    };
    size_t i = at + 1;
    while (oneOf(i, "-+ #0"))
        ++i;
    while (oneOf(i, "0123456789"))
        ++i;
    if (oneOf(i, ".") && oneOf(i + 1, "0123456789")) {
        for (++i; oneOf(i, "0123456789");)
            ++i;
    }
    if (format.compare(i, 2, "hh") == 0 || format.compare(i, 2, "ll") == 0)
        i += 2;
    else if (oneOf(i, "hlzjt"))
        ++i;
    return oneOf(i, "diouxXeEfgGcsp%") ? i + 1 - at : 0;
}

// The fixed parts of a printf format: split at conversions and line breaks,
// trimmed of blanks, those of three characters or more.
std::vector<std::string> fixedParts(const std::string& format)
{
    std::vector<std::string> parts;
    auto keep = [&](const std::string& p) {
        size_t b = p.find_first_not_of(" ");
        size_t e = p.find_last_not_of(" ");
        if (b != std::string::npos && e - b + 1 >= 3)
            parts.push_back(p.substr(b, e - b + 1));
    };
    std::string part;
    for (size_t i = 0; i < format.size();) {
        size_t skip = format[i] == '\n' ? 1 : format[i] == '%' ? conversionLength(format, i) : 0;
        if (skip > 0) {
            keep(part);
            part.clear();
            i += skip;
        } else {
            part += format[i++];
        }
    }
    keep(part);
    return parts;
}

TEST(Troubleshooting, EveryErrorAndWarningIsExplained)
{
    const fs::path top(ZELMOR_SOURCE_DIR);
    const std::string page = readText(top / "docs" / "troubleshooting.md");
    ASSERT_FALSE(page.empty());
    std::vector<Message> messages = messagesIn(top / "src");
    std::vector<Message> ctl = messagesIn(top / "tools" / "zelmorctl");
    messages.insert(messages.end(), ctl.begin(), ctl.end());
    ASSERT_GT(messages.size(), 40u);  // the search finds what it should

    for (const Message& m : messages)
        for (const std::string& part : fixedParts(m.format))
            EXPECT_NE(page.find(part), std::string::npos)
                << m.file << ": \"" << m.format << "\" is not in docs/troubleshooting.md (missing: \"" << part
                << "\")";
}

TEST(Troubleshooting, FixedPartsOfAFormat)
{
    EXPECT_EQ(fixedParts("Device %s not found in serial config."),
              (std::vector<std::string>{"Device", "not found in serial config."}));
    EXPECT_EQ(fixedParts("x: %08X and %zu, %lld%%\nUsage: y\n"),
              (std::vector<std::string>{"and", "Usage: y"}));
}

}  // namespace

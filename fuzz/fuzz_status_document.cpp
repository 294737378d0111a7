// Feeds arbitrary text to the status document reader (what zelmorctl status
// and probe read). A text it accepts must write out to a document that reads
// back and writes out to the same text; its metrics text must hold only
// whole sample lines, whatever the labels and bus names.
#include "check.h"
#include "status/MetricsText.h"
#include "status/StatusDocument.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool nameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One sample line: NAME{LABEL="VALUE",...} VALUE, the label values escaped.
bool sampleLine(const std::string& l)
{
    size_t i = 0;
    while (i < l.size() && nameChar(l[i]))
        ++i;
    if (i == 0)
        return false;
    if (i < l.size() && l[i] == '{') {
        do {
            ++i;
            const size_t name = i;
            while (i < l.size() && nameChar(l[i]))
                ++i;
            if (i == name || l.compare(i, 2, "=\"") != 0)
                return false;
            for (i += 2; i < l.size() && l[i] != '"'; ++i)
                if (l[i] == '\\' && (++i == l.size() || (l[i] != '\\' && l[i] != '"' && l[i] != 'n')))
                    return false;
            if (i++ == l.size())
                return false;
        } while (i < l.size() && l[i] == ',');
        if (i == l.size() || l[i++] != '}')
            return false;
    }
    return i < l.size() && l[i] == ' ' && l.find(' ', i + 1) == std::string::npos && i + 1 < l.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    StatusDocument doc;
    std::string error;
    if (!parseStatus(reinterpret_cast<const char*>(data), size, &doc, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    const std::string text = formatStatus(doc);
    StatusDocument back;
    FUZZ_CHECK(parseStatus(text.data(), text.size(), &back, &error));
    FUZZ_CHECK(formatStatus(back) == text);
    FUZZ_CHECK(back.batteries.size() == doc.batteries.size());

    const std::string metrics = formatMetrics(doc);
    size_t start = 0;
    while (start < metrics.size()) {
        const size_t end = metrics.find('\n', start);
        FUZZ_CHECK(end != std::string::npos);
        const std::string line = metrics.substr(start, end - start);
        FUZZ_CHECK(line.compare(0, 7, "# HELP ") == 0 || line.compare(0, 7, "# TYPE ") == 0 || sampleLine(line));
        start = end + 1;
    }
    return 0;
}

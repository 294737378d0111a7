#include "config/ZelmorXML.h"

#include "util/FormatText.h"
#include "util/SmallFile.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>

namespace {

const size_t PATH_SIZE = 500;  // room for 499 characters
const size_t TEXT_SIZE = 64;   // label and port: at most 63 bytes

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool named(xmlNodePtr node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// What the texts of one device file may cost: bytes of text once entity
// references are replaced, and nodes visited for it. No real device file
// comes near; a file of nested entities (each expanding to many others)
// would otherwise cost time and memory that grow without bound.
const size_t MAX_TEXT_BYTES = 64 * 1024;
const size_t MAX_TEXT_NODES = 100 * 1000;

struct TextBudget {
    size_t bytes = 0;
    size_t nodes = 0;
    bool exceeded = false;
};

// Appends the text of a node list: text and CDATA as they are, entity
// references by their replacement text (recursively), within the budget.
void appendText(xmlNodePtr node, std::string& out, TextBudget& budget, int depth)
{
    for (; node && !budget.exceeded; node = node->next) {
        if (++budget.nodes > MAX_TEXT_NODES || depth > 40) {
            budget.exceeded = true;
            return;
        }
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            const size_t n = node->content ? std::strlen(reinterpret_cast<const char*>(node->content)) : 0;
            if (budget.bytes + n > MAX_TEXT_BYTES) {
                budget.exceeded = true;
                return;
            }
            budget.bytes += n;
            out.append(reinterpret_cast<const char*>(node->content), n);
        } else if (node->type == XML_ENTITY_REF_NODE) {
            xmlEntityPtr entity = reinterpret_cast<xmlEntityPtr>(node->children);
            if (entity && entity->type == XML_ENTITY_DECL)
                appendText(entity->children, out, budget, depth + 1);
        }
    }
}

// The element's text content with entity references replaced (as
// xmlNodeListGetString gives it), in time and memory bounded by `budget`;
// false for an element without content.
bool textOf(xmlNodePtr node, std::string& text, TextBudget& budget)
{
    text.clear();
    if (!node->xmlChildrenNode)
        return false;
    appendText(node->xmlChildrenNode, text, budget, 0);
    return true;
}

void copyText(char* field, const std::string& text)
{
    std::memset(field, 0, TEXT_SIZE);
    std::memcpy(field, text.data(), ZelmorBattery::utf8Prefix(text.c_str(), TEXT_SIZE - 1));
}

// Leading blanks and an optional sign, as strtol and strtoul take them.
const char* skipBlanksAndSign(const char* p, bool& negative)
{
    while (isBlank(*p))
        ++p;
    negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    return p;
}

// Stores `reason` in `why` (when given) and refuses the file.
ZelmorBattery* refuse(std::string* why, const std::string& reason)
{
    if (why)
        *why = reason;
    return nullptr;
}

// libxml2's reason for the document that just failed to parse.
std::string parseFailure()
{
    const xmlError* e = xmlGetLastError();
    if (!e || !e->message)
        return "it does not parse as XML";
    std::string message = e->message;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return formatText("it does not parse as XML (line %d: %s)", e->line, message.c_str());
}

// The owner of a parsed document: frees it when it goes.
struct FreeDocument {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Document = std::unique_ptr<xmlDoc, FreeDocument>;

// What the elements of a device file say.
struct DeviceFields {
    char label[TEXT_SIZE] = "";
    char port[TEXT_SIZE] = "";
    uint32_t serial = 0;
    int address = 0;
    int theft = 0;
    bool addressBad = false;  // the latest <address> held no usable number
    bool theftBad = false;    // the same for <theft>
    TextBudget budget;
};

// A decimal element (<address>, <theft>): its number, or 0 and bad.
void readDecimal(xmlNodePtr node, const char* what, int& value, bool& bad, TextBudget& budget, const cQlog& log)
{
    std::string text;
    const bool has = textOf(node, text, budget);
    int v = 0;
    const bool ok = has && ZelmorXML::parseDecimal(text.c_str(), &v);
    bad = !ok;
    value = ok ? v : 0;
    if (ok)
        log.debug(" - %s: %d", what, value);
}

// Reads the children of the root element in document order, each value
// logged as it is read; stops when the texts exceed their budget.
void readFields(xmlNodePtr root, DeviceFields& f, const cQlog& log)
{
    std::string text;
    for (xmlNodePtr node = root->xmlChildrenNode; node && !f.budget.exceeded; node = node->next) {
        if (named(node, "label")) {
            textOf(node, text, f.budget);
            ZelmorXML::cleanLabel(text);
            copyText(f.label, text);
            log.debug(" - Label: %s", f.label);
        } else if (named(node, "address")) {
            readDecimal(node, "Address", f.address, f.addressBad, f.budget, log);
        } else if (named(node, "theft")) {
            readDecimal(node, "Theft", f.theft, f.theftBad, f.budget, log);
        } else if (named(node, "serial")) {
            if (textOf(node, text, f.budget)) {
                uint32_t v = 0;
                f.serial = ZelmorXML::parseHex(text.c_str(), &v) ? v : 0;
                log.debug(" - Serial: 0x%08X", f.serial);
            }
        } else if (named(node, "serialport")) {
            for (xmlNodePtr child = node->xmlChildrenNode; child; child = child->next) {
                if (!named(child, "port"))
                    continue;
                textOf(child, text, f.budget);
                copyText(f.port, text);
                log.debug(" - Port: %s", f.port);
            }
        }
    }
}

// Why the fields read from `path` describe no usable battery, in the order
// the checks are made (the described ones logged); "" when they do.
std::string problemOf(const DeviceFields& f, const char* path, const cQlog& log)
{
    if (f.budget.exceeded) {
        log.error("Device file %s refused: its entities expand beyond %zu bytes of text", path, MAX_TEXT_BYTES);
        return formatText("its entities expand beyond %zu bytes of text", MAX_TEXT_BYTES);
    }
    if (f.label[0] == '\0')
        return "its label is empty";
    if (f.port[0] == '\0')
        return "its serialport/port is empty";
    const char* badNumber = f.addressBad ? "address" : (f.theftBad ? "theft" : nullptr);
    if (badNumber) {
        log.debug("Device file %s skipped: \"%s\" holds no usable decimal number", path, badNumber);
        return formatText("\"%s\" holds no usable decimal number", badNumber);
    }
    if (f.address < 0)
        return formatText("address %d is negative", f.address);
    if (f.theft < 0)
        return formatText("theft %d is negative", f.theft);
    if (f.address > 255) {
        // Requests carry only the low 8 bits: the daemon would talk to another pack.
        log.error("Device file %s skipped: address %d is above 255", path, f.address);
        return formatText("address %d is above 255", f.address);
    }
    if (f.serial == 0 || f.serial == 0xFFFFFFFFu) {
        log.debug("Device file %s skipped: serial 0x%08X is not usable", path, f.serial);
        return formatText("serial 0x%08X is not usable", f.serial);
    }
    return "";
}

}  // namespace

ZelmorXML::ZelmorXML() : log("ZelmorXML") {}

int ZelmorXML::cleanLabel(std::string& text)
{
    int replaced = 0;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool c0 = c < 0x20 || c == 0x7F;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c0 || c1) {
            out += '?';
            ++replaced;
            i += c1 ? 1 : 0;
        } else {
            out += text[i];
        }
    }
    text.swap(out);
    return replaced;
}

ZelmorXML::~ZelmorXML() = default;

bool ZelmorXML::parseDecimal(const char* text, int* value)
{
    if (!text)
        return false;
    bool negative = false;
    const char* p = skipBlanksAndSign(text, negative);
    if (*p < '0' || *p > '9')
        return false;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > static_cast<int64_t>(INT32_MAX) + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX || v < INT32_MIN)
        return false;
    *value = static_cast<int>(v);
    return true;
}

bool ZelmorXML::parseHex(const char* text, uint32_t* value)
{
    if (!text)
        return false;
    bool negative = false;
    const char* p = skipBlanksAndSign(text, negative);
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexDigit(p[2]) >= 0)
        p += 2;
    if (hexDigit(*p) < 0)
        return false;
    uint64_t v = 0;
    for (; hexDigit(*p) >= 0; ++p) {
        v = v * 16 + static_cast<uint64_t>(hexDigit(*p));
        if (v > UINT32_MAX)
            return false;
    }
    // A minus sign wraps as 32-bit unsigned arithmetic does ("-1" is FFFFFFFF).
    *value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
    return true;
}

ZelmorBattery* ZelmorXML::readDevice(const char* path, std::string* why)
{
    // Only a regular file of a sensible size is parsed; it is opened without
    // blocking, so a FIFO or a device in the directory never holds start-up.
    std::string data, reason;
    if (readSmallFile(path, kMaxFileBytes, data, reason) != 0) {
        if (reason.rfind("larger than", 0) == 0)
            log.error("Device file %s refused: %s", path, reason.c_str());
        else
            log.debug("Device file %s skipped: %s", path, reason.c_str());
        log.debug("Document not parsed successfully");
        return refuse(why, reason);
    }
    return readDevice(data.data(), static_cast<int>(data.size()), path, why);
}

ZelmorBattery* ZelmorXML::readDevice(const char* data, int size, const char* name, std::string* why)
{
    xmlResetLastError();
    if (!data || size < 0)
        return fromDocument(nullptr, name, why);
    // No network access; the parser's diagnostics go to standard error.
    const Document doc(xmlReadMemory(data, size, name, nullptr, XML_PARSE_NONET));
    return fromDocument(doc.get(), name, why);
}

ZelmorBattery* ZelmorXML::fromDocument(xmlDoc* doc, const char* path, std::string* why)
{
    if (!doc) {
        log.debug("Document not parsed successfully");
        return refuse(why, parseFailure());
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) {
        log.debug("Document is Empty:.");
        return refuse(why, "the document has no root element");
    }
    if (xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("device")) != 0) {
        log.debug("Document is of the wrong type, root node != device:.");
        return refuse(why, std::string("its root element is <") + reinterpret_cast<const char*>(root->name) +
                               ">, not <device>");
    }
    DeviceFields f;
    readFields(root, f, log);
    const std::string problem = problemOf(f, path, log);
    if (!problem.empty())
        return refuse(why, problem);
    log.debug(" -> Add device %s @ %s", f.label, f.port);
    return new ZelmorBattery(f.label, f.port, f.serial, f.address, f.theft);
}

std::vector<ZelmorBattery*> ZelmorXML::findDevices(const char* dir)
{
    std::vector<ZelmorBattery*> found;
    for (const DeviceFile& f : scan(dir))
        found.push_back(f.battery);
    return found;
}

namespace {

// A file of the listing and what became of it.
struct Entry {
    std::string name;  // in the directory
    std::string path;
    ZelmorBattery* battery;  // null: left out for `reason`
    std::string reason;
    bool duplicate = false;  // of a file kept
};

// Of the entries that describe the same pack, keeps the one whose name sorts
// first; the others get their reason (naming the kept one) and lose their
// record. `busOf` gives the identity of a bus name (null: the name).
void dropDuplicates(std::vector<Entry>& entries, const std::function<std::string(const char*)>& busOf)
{
    auto bus = [&busOf](const Entry* e) { return busOf ? busOf(e->battery->port) : std::string(e->battery->port); };
    std::vector<Entry*> byName;
    for (Entry& e : entries)
        if (e.battery)
            byName.push_back(&e);
    std::sort(byName.begin(), byName.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
    std::vector<std::pair<const Entry*, std::string>> kept;  // and its bus's identity
    for (Entry* e : byName) {
        const ZelmorBattery& b = *e->battery;
        const std::string busId = bus(e);
        for (const auto& kb : kept) {
            const Entry* k = kb.first;
            if (k->battery->serial == b.serial)
                e->reason = formatText("serial 0x%08X is already used by %s", b.serial, k->path.c_str());
            else if (kb.second == busId && k->battery->address == b.address)
                e->reason = std::strcmp(k->battery->port, b.port) == 0
                                ? formatText("bus %s address %d is already used by %s", b.port, b.address,
                                             k->path.c_str())
                                : formatText("bus %s address %d is already used by %s (bus %s, the same device)",
                                             b.port, b.address, k->path.c_str(), k->battery->port);
            if (!e->reason.empty())
                break;
        }
        if (e->reason.empty()) {
            kept.emplace_back(e, busId);
        } else {
            e->duplicate = true;
            delete e->battery;
            e->battery = nullptr;
        }
    }
}

}  // namespace

std::vector<DeviceFile> ZelmorXML::scan(const char* dir, ScanReport* report)
{
    ScanReport own;
    ScanReport& r = report ? *report : own;
    r = ScanReport();
    std::vector<DeviceFile> found;
    DIR* d = dir ? opendir(dir) : nullptr;
    if (!d) {
        const int e = dir ? errno : ENOENT;
        log.error("Error reading directory: %s.", dir ? dir : "");
        log.error("Device directory %s cannot be read: %s; no battery is served", dir ? dir : "",
                  std::strerror(e));
        r.directoryProblem = formatText("Device directory %s cannot be read: %s; no battery is served", dir ? dir : "",
                                    std::strerror(e));
        return found;
    }
    log.debug("Try %s", dir);
    const size_t dirLength = std::strlen(dir);
    const char* separator = dirLength > 0 && dir[dirLength - 1] == '/' ? "" : "/";
    std::vector<Entry> entries;
    while (struct dirent* entry = readdir(d)) {
        if (std::strlen(entry->d_name) < 4)
            continue;
        char path[PATH_SIZE];
        int n = std::snprintf(path, sizeof path, "%s%s%s", dir, separator, entry->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            log.debug("Path of %s is too long, entry skipped", entry->d_name);
            entries.push_back({entry->d_name, std::string(dir) + separator + entry->d_name, nullptr,
                               formatText("its path is longer than %zu characters", PATH_SIZE - 1), false});
            continue;
        }
        log.debug("Filename: %s", entry->d_name);
        log.debug(" - Path: %s", path);
        Entry e{entry->d_name, path, nullptr, "", false};
        e.battery = readDevice(path, &e.reason);
        entries.push_back(e);
    }
    closedir(d);
    dropDuplicates(entries, busOf);
    for (const Entry& e : entries) {
        if (e.battery) {
            found.push_back({e.path, e.battery});
            continue;
        }
        r.refused.push_back({e.path, e.reason});
        if (e.duplicate)
            log.error("Device file %s dropped: %s", e.path.c_str(), e.reason.c_str());
    }
    if (entries.empty())
        r.directoryProblem = formatText("Device directory %s holds no device file; no battery is served", dir);
    else if (found.empty())
        r.directoryProblem = formatText(
            "Device directory %s: none of its %zu files describes a usable battery; no battery is served", dir,
            entries.size());
    if (!r.directoryProblem.empty())
        log.error("%s", r.directoryProblem.c_str());
    return found;
}

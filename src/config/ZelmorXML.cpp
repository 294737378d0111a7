#include "config/ZelmorXML.h"

#include "gateway/formatText.h"
#include "gateway/smallFile.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>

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
    return fromDocument(xmlReadMemory(data, size, name, nullptr, XML_PARSE_NONET), name, why);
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
        xmlFreeDoc(doc);
        return refuse(why, "the document has no root element");
    }
    if (xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("device")) != 0) {
        log.debug("Document is of the wrong type, root node != device:.");
        const std::string reason =
            std::string("its root element is <") + reinterpret_cast<const char*>(root->name) + ">, not <device>";
        xmlFreeDoc(doc);
        return refuse(why, reason);
    }

    char label[TEXT_SIZE] = "";
    char port[TEXT_SIZE] = "";
    uint32_t serial = 0;
    int address = 0;
    int theft = 0;
    const char* badNumber = nullptr;  // element whose latest text held no usable number
    bool addressBad = false;
    bool theftBad = false;
    TextBudget budget;
    std::string text;

    for (xmlNodePtr node = root->xmlChildrenNode; node && !budget.exceeded; node = node->next) {
        if (named(node, "label")) {
            textOf(node, text, budget);
            cleanLabel(text);
            copyText(label, text);
            log.debug(" - Label: %s", label);
        } else if (named(node, "address") || named(node, "theft")) {
            const bool isAddress = named(node, "address");
            bool has = textOf(node, text, budget);
            int v = 0;
            bool ok = has && parseDecimal(text.c_str(), &v);
            if (isAddress) {
                addressBad = !ok;
                address = ok ? v : 0;
                if (ok)
                    log.debug(" - Address: %d", address);
            } else {
                theftBad = !ok;
                theft = ok ? v : 0;
                if (ok)
                    log.debug(" - Theft: %d", theft);
            }
        } else if (named(node, "serial")) {
            if (textOf(node, text, budget)) {
                uint32_t v = 0;
                serial = parseHex(text.c_str(), &v) ? v : 0;
                log.debug(" - Serial: 0x%08X", serial);
            }
        } else if (named(node, "serialport")) {
            for (xmlNodePtr child = node->xmlChildrenNode; child; child = child->next) {
                if (!named(child, "port"))
                    continue;
                textOf(child, text, budget);
                copyText(port, text);
                log.debug(" - Port: %s", port);
            }
        }
    }
    xmlFreeDoc(doc);

    if (budget.exceeded) {
        log.error("Device file %s refused: its entities expand beyond %zu bytes of text", path, MAX_TEXT_BYTES);
        return refuse(why, formatText("its entities expand beyond %zu bytes of text", MAX_TEXT_BYTES));
    }
    if (addressBad)
        badNumber = "address";
    else if (theftBad)
        badNumber = "theft";

    if (label[0] == '\0')
        return refuse(why, "its label is empty");
    if (port[0] == '\0')
        return refuse(why, "its serialport/port is empty");
    if (badNumber) {
        log.debug("Device file %s skipped: \"%s\" holds no usable decimal number", path, badNumber);
        return refuse(why, formatText("\"%s\" holds no usable decimal number", badNumber));
    }
    if (address < 0)
        return refuse(why, formatText("address %d is negative", address));
    if (theft < 0)
        return refuse(why, formatText("theft %d is negative", theft));
    if (address > 255) {
        // Requests carry only the low 8 bits: the daemon would talk to another pack.
        log.error("Device file %s skipped: address %d is above 255", path, address);
        return refuse(why, formatText("address %d is above 255", address));
    }
    if (serial == 0 || serial == 0xFFFFFFFFu) {
        log.debug("Device file %s skipped: serial 0x%08X is not usable", path, serial);
        return refuse(why, formatText("serial 0x%08X is not usable", serial));
    }
    log.debug(" -> Add device %s @ %s", label, port);
    return new ZelmorBattery(label, port, serial, address, theft);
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
// record.
void dropDuplicates(std::vector<Entry>& entries)
{
    std::vector<Entry*> byName;
    for (Entry& e : entries)
        if (e.battery)
            byName.push_back(&e);
    std::sort(byName.begin(), byName.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
    std::vector<const Entry*> kept;
    for (Entry* e : byName) {
        const ZelmorBattery& b = *e->battery;
        for (const Entry* k : kept) {
            if (k->battery->serial == b.serial)
                e->reason = formatText("serial 0x%08X is already used by %s", b.serial, k->path.c_str());
            else if (std::strcmp(k->battery->port, b.port) == 0 && k->battery->address == b.address)
                e->reason = formatText("bus %s address %d is already used by %s", b.port, b.address, k->path.c_str());
            if (!e->reason.empty())
                break;
        }
        if (e->reason.empty()) {
            kept.push_back(e);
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
    dropDuplicates(entries);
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

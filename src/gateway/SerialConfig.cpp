/*
 * Reads the XML serial-port configuration into SerialPort entries and opens configured devices for
 * one owner. loadBuffer parses with libxml2, rejects document type declarations and a wrong root
 * element, and keeps each named <port> along with the result of readSettings. Problems go through
 * ProblemLog, which logs each one and keeps its text. connect runs openDevice, which checks name,
 * owner and settings before opening the device without blocking, then setUp, which applies the
 * termios settings built by setUpLine. kSpeeds maps baud numbers to termios codes in both
 * directions.
 */
#include "gateway/SerialConfig.h"

#include "util/FormatText.h"
#include "util/SmallFile.h"
#include "util/WholeNumber.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace qserial {

namespace {

struct Speed {
    unsigned baud;
    speed_t code;
};

// The only baud rates a port accepts. speedCode and baudOfSpeed both scan this table in order.
const Speed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// `code` is written only on a match, so a caller's default survives an unknown baud.
bool speedCode(unsigned baud, speed_t* code)
{
    for (const Speed& s : kSpeeds)
        if (s.baud == baud) {
            *code = s.code;
            return true;
        }
    return false;
}

}  // namespace

unsigned baudOfSpeed(speed_t code)
{
    for (const Speed& s : kSpeeds)
        if (s.code == code)
            return s.baud;
    return 0;
}

namespace {

// A whole number of 0 or more, in the strict form.
bool parseCount(const std::string& text, unsigned* out)
{
    long long v = 0;
    // The bounds keep the value well inside unsigned, so the cast cannot wrap.
    if (!parseWholeNumber(text, 0, 999999999, &v))
        return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// The attribute's value, or `def` when the element has no such attribute.
std::string attribute(xmlNodePtr node, const char* name, const std::string& def, bool* present = nullptr)
{
    // libxml2 returns a copy that must be released with xmlFree. `present` tells an absent
    // attribute apart from one whose text equals `def`.
    xmlChar* v = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
    if (present)
        *present = v != nullptr;
    if (!v)
        return def;
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// Checks the line settings text; fills `port` and returns "" or the problem.
std::string readSettings(xmlNodePtr node, SerialPort* port)
{
    // An absent attribute takes its default. A present one, even an empty one, is checked as
    // written.
    std::string baud = attribute(node, "baud", "9600");
    std::string data = attribute(node, "databits", "8");
    std::string parity = attribute(node, "parity", "none");
    std::string stop = attribute(node, "stopbits", "1");
    unsigned v = 0;
    speed_t code;
    // The baud must also appear in kSpeeds. For example, "14400" is a whole number but is still
    // refused.
    if (!parseCount(baud, &v) || !speedCode(v, &code))
        return "invalid baud rate \"" + baud + "\"";
    port->baud = v;
    // 5 to 8 matches the CS5..CS8 sizes that setUpLine picks from.
    if (!parseCount(data, &v) || v < 5 || v > 8)
        return "invalid data bits \"" + data + "\"";
    port->dataBits = static_cast<int>(v);
    // Only the exact lowercase words are accepted, so "None" is refused. An earlier return leaves
    // the later fields at their SerialPort defaults.
    if (parity == "none")
        port->parity = 'N';
    else if (parity == "even")
        port->parity = 'E';
    else if (parity == "odd")
        port->parity = 'O';
    else
        return "invalid parity \"" + parity + "\"";
    if (!parseCount(stop, &v) || (v != 1 && v != 2))
        return "invalid stop bits \"" + stop + "\"";
    port->stopBits = static_cast<int>(v);
    return "";
}

// Strips trailing newlines, carriage returns and spaces, so a libxml2 message logs as one line.
std::string trimmed(const char* text)
{
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

}  // namespace

// When the file cannot be read, the object keeps no ports. loadBuffer's result is not needed,
// because it logs its own problems.
SerialConfig::SerialConfig(const std::string& file, const std::string& owner)
    : log("SerialConfig"), owner(owner)
{
    std::string text, why;
    if (readSmallFile(file.c_str(), kMaxFileBytes, text, why) != 0) {
        report.error("Cannot read serial configuration file %s: %s", file.c_str(), why.c_str());
        return;
    }
    loadBuffer(text.data(), text.size(), file);
}

SerialConfig::~SerialConfig() = default;

int SerialConfig::loadBuffer(const char* data, size_t size, const std::string& name)
{
    // Cleared first, so a failed load leaves no ports and only this load's problems.
    entries.clear();
    problemList.clear();
    // xmlCtxtReadMemory takes the size as an int.
    if (size > static_cast<size_t>(INT32_MAX)) {
        report.error("Serial configuration file %s is malformed: too large", name.c_str());
        return -1;
    }
    // No network access, no entity substitution, and the parser's own
    // diagnostics stay silent: the problem is reported once, below.
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
        report.error("Serial configuration file %s cannot be parsed: out of memory", name.c_str());
        return -1;
    }
    // XML_PARSE_NONET stops network fetches. Without XML_PARSE_NOENT, entities are not
    // substituted.
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, data, static_cast<int>(size), name.c_str(), nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        const xmlError* e = xmlCtxtGetLastError(ctxt);
        if (e && e->message)
            report.error("Serial configuration file %s is malformed: line %d: %s", name.c_str(), e->line,
                      trimmed(e->message).c_str());
        else
            report.error("Serial configuration file %s is malformed: not an XML document", name.c_str());
        xmlFreeParserCtxt(ctxt);
        return -1;
    }
    // The context is no longer needed once the document exists. `doc` is freed at the end on every
    // remaining path.
    xmlFreeParserCtxt(ctxt);

    int result = -1;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // Any DOCTYPE, internal or external, rejects the whole file.
    if (doc->intSubset || doc->extSubset) {
        // Entity declarations have no use here and only open the door to
        // expansion tricks.
        report.error("Serial configuration file %s is malformed: document type declarations are not accepted",
                  name.c_str());
    } else if (!root || xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("serialconfig")) != 0) {
        report.error("Serial configuration file %s is malformed: the root element is not <serialconfig>",
                  name.c_str());
    } else {
        // Only direct child elements named "port" count. Text, comments and other elements are
        // passed over.
        for (xmlNodePtr n = root->children; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>("port")) != 0)
                continue;
            int line = static_cast<int>(xmlGetLineNo(n));
            SerialPort port;
            port.name = attribute(n, "name", "");
            if (port.name.empty()) {
                report.error("Serial configuration file %s: line %d: <port> without a name, skipped", name.c_str(),
                          line);
                continue;
            }
            // Invalid entries are stored too, so a later duplicate is dropped even when the first
            // entry is the broken one.
            if (find(port.name)) {
                report.error("Serial configuration file %s: line %d: port %s appears again, the first entry counts",
                          name.c_str(), line, port.name.c_str());
                continue;
            }
            port.device = attribute(n, "device", port.name);
            port.owner = attribute(n, "owner", "");
            // A port with bad settings is still stored, so openDevice reports the setting problem
            // rather than "not configured".
            port.invalid = readSettings(n, &port);
            if (!port.invalid.empty())
                report.error("Serial configuration file %s: line %d: port %s: %s", name.c_str(), line,
                          port.name.c_str(), port.invalid.c_str());
            entries.push_back(port);
        }
        // The count includes ports whose settings are invalid.
        result = static_cast<int>(entries.size());
    }
    xmlFreeDoc(doc);
    return result;
}

const SerialPort* SerialConfig::find(const std::string& name) const
{
    for (const SerialPort& p : entries)
        if (p.name == name)
            return &p;
    return nullptr;
}

std::string SerialConfig::devicePath(const std::string& name) const
{
    const SerialPort* p = find(name);
    // An unconfigured name falls back to itself.
    return p ? p->device : name;
}

void setUpLine(const SerialPort& port, struct termios* tio)
{
    // Raw bytes in and out.
    tio->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    tio->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Every bit that the lines below may set is cleared first, so nothing left over from the
    // device's current settings mixes in.
    tio->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    tio->c_cflag |= CLOCAL | CREAD;
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // Indexed from 5, so 7 data bits gives CS7. A value outside 5..8 gives CS8.
    tio->c_cflag |= port.dataBits >= 5 && port.dataBits <= 8 ? sizes[port.dataBits - 5] : CS8;
    // Any parity other than 'N' turns parity on. 'E' is even because PARODD was cleared above.
    if (port.parity != 'N') {
        tio->c_cflag |= PARENB;
        tio->c_iflag |= INPCK;
        if (port.parity == 'O')
            tio->c_cflag |= PARODD;
    }
    if (port.stopBits == 2)
        tio->c_cflag |= CSTOPB;
    // A blocking read returns as soon as one byte arrives, with no inter-byte timer.
    tio->c_cc[VMIN] = 1;
    tio->c_cc[VTIME] = 0;
    speed_t code = B9600;
    // An unknown baud leaves code at B9600.
    speedCode(port.baud, &code);
    cfsetispeed(tio, code);
    cfsetospeed(tio, code);
}

int SerialConfig::connect(const std::string& device)
{
    int fd = openDevice(device);
    if (fd < 0)
        return fd;
    // Only a PortSetupException closes `fd` before it is rethrown.
    try {
        setUp(device, fd);
    } catch (const PortSetupException&) {
        ::close(fd);
        throw;
    }
    return fd;
}

int SerialConfig::openDevice(const std::string& device)
{
    // The checks run in this order, before any open: configured, then owner, then settings. No
    // device is opened for a port that would be refused.
    const SerialPort* port = find(device);
    if (!port)
        throw DeviceNotFoundException("serial device " + device + " is not configured");
    if (port->owner != owner)
        throw DeviceOwnershipException("serial device " + device + " belongs to \"" + port->owner + "\"");
    if (!port->invalid.empty())
        throw PortSetupException("serial device " + device + ": " + port->invalid);

    // Non-blocking, so that an open never waits for a modem line.
    int fd = ::open(port->device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved because the debug log call may change it.
        int e = errno;
        log.debug("Cannot open %s: %s", port->device.c_str(), std::strerror(e));
        errno = e;  // the caller may report it
        return -1;
    }
    return fd;
}

void SerialConfig::setUp(const std::string& device, int fd)
{
    const SerialPort* port = find(device);
    if (!port)
        throw DeviceNotFoundException("serial device " + device + " is not configured");
    struct termios tio;
    // The current settings are read first, so flags that setUpLine leaves alone keep the device's
    // values.
    if (tcgetattr(fd, &tio) != 0)
        throw PortSetupException("serial device " + device + ": " + std::strerror(errno));
    setUpLine(*port, &tio);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        throw PortSetupException("serial device " + device + ": " + std::strerror(errno));
    log.debug("Serial device %s opened on %s (%u %d%c%d)", device.c_str(), port->device.c_str(), port->baud,
              port->dataBits, port->parity, port->stopBits);
}

// The text is formatted once, logged through "%s" so it is not read as a format again, and kept in
// the problem list.
void SerialConfig::ProblemLog::error(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    std::string text = formatTextV(format, args);
    va_end(args);
    log.error("%s", text.c_str());
    list.push_back(text);
}

}  // namespace qserial

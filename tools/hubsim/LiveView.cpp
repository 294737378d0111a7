/*
 * Keeps a per-serial picture of the devices a hub reports and turns it into one ANSI terminal
 * screen. update merges device records, analogue and digital inputs, analogue samples and
 * capabilities from each received list into the `devices` map under `lock`, and sets `dirty`. A
 * polling loop calls takeDirty to decide when to call render, which asks draw for every row under
 * the lock and then trims the rows to the terminal height. takeCommand and select pick the device
 * whose details draw adds, and requestAll builds the list that asks every device for its records.
 */
#include "LiveView.h"

#include "gateway/cObject.h"
#include "gateway/cObjectList.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// Formats milliseconds since the epoch as local wall-clock time; 0 stands for no time known and
// gives the dashed placeholder.
std::string clockText(uint64_t ms)
{
    if (ms == 0)
        return "--:--:--";
    // Whole seconds only: the milliseconds are dropped, and localtime_r fills a local struct
    // instead of a shared one.
    time_t t = static_cast<time_t>(ms / 1000);
    struct tm local;
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

// Texts from devices go to a terminal: control characters (an escape
// sequence in a label) are shown as '?'.
std::string clean(const std::string& text)
{
    std::string out = text;
    // The unsigned cast makes bytes from 0x80 up count as large values, so multi-byte text is left
    // alone and only C0 controls and DEL become '?'.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

void row(std::string& out, const std::string& text)
{
    out += text;
    // Erasing to the end of the line after the text clears what a longer row of the previous
    // screen left there.
    out += "\x1b[K\n";
}

}  // namespace

// std::map::operator[] creates any serial or port the first time it is named, so an input or
// capability can make a device appear before its own record arrives, with an empty label and
// status 0.
void LiveView::update(const cObjectList& list, uint64_t receivedAt)
{
    std::lock_guard<std::mutex> g(lock);
    for (int i = 0; i < list.numObjects(); ++i) {
        const cObject* o = list.at(i);
        if (!o)
            continue;
        switch (o->getType()) {
        case cObject::OBJ_DEVICE: {
            auto* d = static_cast<const cObjectDevice*>(o);
            Device& dev = devices[d->getDeviceSerial()];
            dev.label = clean(d->getDeviceLabel());
            // lastChange == 0 lets the first record stamp a time even when its status equals the
            // default 0.
            if (dev.status != d->getDeviceStatus() || dev.lastChange == 0) {
                dev.status = d->getDeviceStatus();
                dev.lastChange = receivedAt;
            }
            break;
        }
        case cObject::OBJ_PORT_AIN: {
            auto* a = static_cast<const cObjectAInput*>(o);
            Device& dev = devices[a->getDeviceSerial()];
            Analogue& port = dev.analogues[a->getPortId()];
            port.label = clean(a->getPortLabel());
            port.unit = clean(a->getDisplayUnit());
            // haveValue makes the first value count as a change even when it is 0.0, the default.
            if (!port.haveValue || port.value != a->getSampledValue()) {
                port.value = a->getSampledValue();
                port.haveValue = true;
                dev.lastChange = receivedAt;
            }
            break;
        }
        // A sample carries no label or unit and is always taken as new: there is no comparison
        // with the stored value.
        case cObject::OBJ_ANALOG_SAMPLE: {
            auto* s = static_cast<const cObjectAnalogSample*>(o);
            Device& dev = devices[s->getDeviceSerial()];
            Analogue& port = dev.analogues[s->getPortNum()];
            port.value = s->getSample();
            port.haveValue = true;
            dev.lastChange = receivedAt;
            break;
        }
        case cObject::OBJ_PORT_DIN: {
            auto* d = static_cast<const cObjectDInput*>(o);
            Device& dev = devices[d->getDeviceSerial()];
            Digital& port = dev.digitals[d->getPortId()];
            port.label = clean(d->getPortLabel());
            if (port.state != d->getInputState()) {
                port.state = d->getInputState();
                dev.lastChange = receivedAt;
            }
            break;
        }
        case cObject::OBJ_CAPABILITY: {
            auto* c = static_cast<const cObjectCapability*>(o);
            // The label and value pair is replaced whole; capabilities never move lastChange.
            devices[c->getDeviceSerial()].capabilities[c->getCapId()] = {clean(c->getLabel()),
                                                                         clean(c->getValue())};
            break;
        }
        default:
            // Unknown object types skip the dirty flag below, so they cause no redraw.
            continue;
        }
        // Set for every handled object, whether or not any stored value differed.
        dirty = true;
    }
}

// Test and clear under the lock, so of several callers only one sees a given true.
bool LiveView::takeDirty()
{
    std::lock_guard<std::mutex> g(lock);
    bool was = dirty;
    dirty = false;
    return was;
}

void LiveView::select(int number)
{
    std::lock_guard<std::mutex> g(lock);
    // Negative numbers become 0; numbers past the last row select nothing, and draw then shows the
    // hint instead of details.
    selected = number < 0 ? 0 : number;
    dirty = true;
}

bool LiveView::takeCommand(const std::string& line)
{
    size_t b = line.find_first_not_of(" \t\r");
    size_t e = line.find_last_not_of(" \t\r");
    // Only one to three digits after trimming spaces, tabs and CR: " 12\r" selects 12, while "",
    // "-1", "1a" and "1234" return false. A found b implies e is found too.
    if (b == std::string::npos || e - b + 1 > 3)
        return false;
    int n = 0;
    for (size_t i = b; i <= e; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return false;
        n = n * 10 + (line[i] - '0');
    }
    select(n);
    return true;
}

namespace {

// Text cut to `width` columns (labels are single-byte here; control
// characters were replaced on the way in).
std::string fit(const std::string& text, size_t width)
{
    // Example: "Temperature sensor" at width 10 becomes "Tempera..."; widths under 3 are plain
    // cuts with no dots.
    if (text.size() <= width)
        return text;
    if (width < 3)
        return text.substr(0, width);
    return text.substr(0, width - 3) + "...";
}

std::string statusWord(uint32_t status)
{
    switch (status) {
    case cObject::STATUS_ONLINE:
        return "ONLINE";
    case cObject::STATUS_OFFLINE:
        return "OFFLINE";
    default:
        // Status 0, never reported, shows as "-"; any other unknown code shows by its number.
        return status ? "status " + std::to_string(status) : "-";
    }
}

// The colour codes add bytes but no columns, so callers measure `padded` before wrapping it.
std::string colour(const std::string& padded, uint32_t status)
{
    if (status == cObject::STATUS_ONLINE)
        return "\x1b[32m" + padded + "\x1b[0m";
    if (status == cObject::STATUS_OFFLINE)
        return "\x1b[31m" + padded + "\x1b[0m";
    return padded;
}

}  // namespace

std::string LiveView::render(const std::string& title, size_t clients, uint64_t now, size_t width,
                             size_t height) const
{
    // Width is at least 40 columns whatever the terminal reports.
    std::string text = draw(title, clients, now, width < 40 ? 40 : width);
    // Keep the rows that fit, and the last line free for typing.
    const size_t rows = height > 2 ? height - 1 : 1;
    size_t at = 0;
    // Steps past the newline ending each kept row; a screen with fewer rows than `rows` leaves at
    // as npos, and nothing is cut.
    for (size_t n = 0; n < rows && at != std::string::npos; ++n) {
        at = text.find('\n', at);
        if (at != std::string::npos)
            ++at;
    }
    if (at != std::string::npos && at < text.size())
        text.erase(at);
    // No newline after the last row: the screen must not scroll.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // Cursor home first and erase below last, so the new screen overwrites the old one and clears
    // rows it no longer has.
    return "\x1b[H" + text + "\x1b[J";
}

std::string LiveView::draw(const std::string& title, size_t clients, uint64_t now, size_t width) const
{
    std::lock_guard<std::mutex> g(lock);
    std::string out;
    // The title is fitted before the bold codes are added, so the codes do not eat into the width.
    std::string head = fit(title + "  clients: " + std::to_string(clients) + "  " + clockText(now), width);
    row(out, "\x1b[1m" + head + "\x1b[0m");
    if (devices.empty()) {
        row(out, "No device seen yet.");
        return out;
    }
    char buf[256];
    // These column widths are the ones deviceRow prints with, so the header lines up with the
    // rows.
    std::snprintf(buf, sizeof buf, "%2s %-10s %-12s %-7s %4s %6s %7s %5s  %s", "#", "SERIAL", "LABEL", "STATUS",
                  "SOC", "VOLTS", "AMPS", "TEMP", "SET INPUTS");
    row(out, fit(buf, width));

    // Rows are numbered from 1 in map order, that is by ascending serial; a newly seen device with
    // a lower serial shifts the numbers of the rows after it.
    int number = 0;
    const Device* chosen = nullptr;
    uint32_t chosenSerial = 0;
    for (const auto& entry : devices) {
        ++number;
        if (number == selected) {
            chosen = &entry.second;
            chosenSerial = entry.first;
        }
        row(out, deviceRow(number, entry.first, entry.second, width));
    }

    row(out, "");
    // No row matched: selected is 0 or larger than the number of devices.
    if (!chosen)
        row(out, fit("Type a device's number and Enter for its details.", width));
    else
        drawDetails(out, *chosen, chosenSerial, width);
    return out;
}

std::string LiveView::portValue(const Device& d, const char* label, uint32_t id, const char* format)
{
    const Analogue* a = nullptr;
    // A port with the label wins over the id, and of several with that label the one with the
    // highest port id, since the loop keeps the last match.
    for (const auto& port : d.analogues)
        if (port.second.label == label)
            a = &port.second;
    if (!a) {
        auto it = d.analogues.find(id);
        a = it == d.analogues.end() ? nullptr : &it->second;
    }
    // No port, no value yet or a NaN value all print as "-".
    if (!a || !a->haveValue || std::isnan(a->value))
        return std::string("-");
    char text[32];
    std::snprintf(text, sizeof text, format, static_cast<double>(a->value));
    return std::string(text);
}

std::string LiveView::setInputs(const Device& d)
{
    std::string set;
    for (const auto& port : d.digitals) {
        // Only inputs in the IO_ON state are listed; one with no label is named by its port id, as
        // in "input 4".
        if (port.second.state != cObject::IO_ON)
            continue;
        set += (set.empty() ? "" : ", ") +
               (port.second.label.empty() ? "input " + std::to_string(port.first) : port.second.label);
    }
    return set.empty() ? std::string("-") : set;
}

std::string LiveView::deviceRow(int number, uint32_t serialNumber, const Device& dev, size_t width)
{
    char buf[256];
    char serial[16];
    std::snprintf(serial, sizeof serial, "0x%08X", serialNumber);
    std::string status = statusWord(dev.status);
    // The serial as 0x and eight hex digits fills exactly the ten columns of its field.
    std::snprintf(buf, sizeof buf, "%2d %-10s %-12s ", number, serial,
                  fit(dev.label.empty() ? "(no record)" : dev.label, 12).c_str());
    std::string line = buf;
    // Status is padded on its own so that the colour codes wrap exactly its seven columns.
    std::snprintf(buf, sizeof buf, "%-7s", status.c_str());
    const std::string paddedStatus = buf;
    std::snprintf(buf, sizeof buf, " %4s %6s %7s %5s  ", portValue(dev, "SOC", 7, "%.0f").c_str(),
                  portValue(dev, "Pack Voltage", 1, "%.2f").c_str(), portValue(dev, "Current", 2, "%.2f").c_str(),
                  portValue(dev, "Temperature", 3, "%.1f").c_str());
    std::string rest = buf;
    // Visible columns so far: with every field at its minimum this is 27 + 7 + 28 = 62, leaving 18
    // of 80 columns for the set inputs; wider values push it up, and when nothing is left fit gets
    // 0 and the inputs vanish.
    const size_t used = line.size() + paddedStatus.size() + rest.size();
    rest += fit(setInputs(dev), width > used ? width - used : 0);
    return line + colour(paddedStatus, dev.status) + rest;
}

void LiveView::drawDetails(std::string& out, const Device& chosen, uint32_t serial, size_t width) const
{
    char buf[256];
    // The label is not cut here: the whole line is fitted afterwards, and snprintf itself stops at
    // 255 bytes.
    std::snprintf(buf, sizeof buf, "Device %d: 0x%08X \"%s\" %s since %s", selected, serial, chosen.label.c_str(),
                  statusWord(chosen.status).c_str(), clockText(chosen.lastChange).c_str());
    row(out, "\x1b[1m" + fit(buf, width) + "\x1b[0m");
    std::string caps;
    for (const auto& cap : chosen.capabilities)
        caps += (caps.empty() ? "" : ", ") + cap.second.first + ": " + cap.second.second;
    row(out, fit("  Capabilities: " + (caps.empty() ? std::string("-") : caps), width));
    // Analogue values two to a row.
    std::vector<std::string> cells;
    for (const auto& port : chosen.analogues) {
        const Analogue& a = port.second;
        // Each cell is at least 34 columns (label 19, value 10, unit 3, two spaces), so a pair
        // with its indent and gap takes 73.
        std::string label = a.label.empty() ? "port " + std::to_string(port.first) : a.label;
        if (!a.haveValue || std::isnan(a.value))
            std::snprintf(buf, sizeof buf, "%-19s %10s %-3s", fit(label, 19).c_str(), "-", a.unit.c_str());
        else
            std::snprintf(buf, sizeof buf, "%-19s %10.3f %-3s", fit(label, 19).c_str(), static_cast<double>(a.value),
                          a.unit.c_str());
        cells.push_back(buf);
    }
    // An odd last cell stands alone on its row.
    for (size_t i = 0; i < cells.size(); i += 2)
        row(out, fit("  " + cells[i] + (i + 1 < cells.size() ? "   " + cells[i + 1] : ""), width));
    row(out, fit("  Set inputs: " + setInputs(chosen), width));
}

// cObject::ALL in every serial and id field asks for every device and every port; each object is
// handed to the list with add.
hubwire::ListPtr LiveView::requestAll()
{
    hubwire::ListPtr list(new cObjectList);
    list->setMsgType(cObject::MSG_REQ);
    auto* device = new cObjectDevice;
    device->setDeviceSerial(cObject::ALL);
    list->add(device);
    auto* capability = new cObjectCapability;
    capability->setDeviceSerial(cObject::ALL);
    capability->setCapId(cObject::ALL);
    list->add(capability);
    auto* din = new cObjectDInput;
    din->setDeviceSerial(cObject::ALL);
    din->setPortId(cObject::ALL);
    list->add(din);
    auto* ain = new cObjectAInput;
    ain->setDeviceSerial(cObject::ALL);
    ain->setPortId(cObject::ALL);
    list->add(ain);
    return list;
}

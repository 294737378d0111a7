#include "LiveView.h"

#include "gateway/cObject.h"
#include "gateway/cObjectList.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

std::string clockText(uint64_t ms)
{
    if (ms == 0)
        return "--:--:--";
    time_t t = static_cast<time_t>(ms / 1000);
    struct tm local;
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

std::string statusText(uint32_t status)
{
    switch (status) {
    case cObject::STATUS_ONLINE:
        return "\x1b[32mONLINE\x1b[0m";
    case cObject::STATUS_OFFLINE:
        return "\x1b[31mOFFLINE\x1b[0m";
    default:
        return "status " + std::to_string(status);
    }
}

// Texts from devices go to a terminal: control characters (an escape
// sequence in a label) are shown as '?'.
std::string clean(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

void row(std::string& out, const std::string& text)
{
    out += text;
    out += "\x1b[K\n";
}

}  // namespace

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
            if (!port.haveValue || port.value != a->getSampledValue()) {
                port.value = a->getSampledValue();
                port.haveValue = true;
                dev.lastChange = receivedAt;
            }
            break;
        }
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
            devices[c->getDeviceSerial()].capabilities[c->getCapId()] = {clean(c->getLabel()),
                                                                         clean(c->getValue())};
            break;
        }
        default:
            continue;
        }
        dirty = true;
    }
}

bool LiveView::takeDirty()
{
    std::lock_guard<std::mutex> g(lock);
    bool was = dirty;
    dirty = false;
    return was;
}

std::string LiveView::render(const std::string& title, size_t clients, uint64_t now) const
{
    std::lock_guard<std::mutex> g(lock);
    std::string out = "\x1b[H";
    row(out, "\x1b[1m" + title + "\x1b[0m   south clients: " + std::to_string(clients) + "   " +
                 clockText(now));
    if (devices.empty()) {
        row(out, "");
        row(out, "No device seen yet.");
    }
    char buf[256];
    for (const auto& entry : devices) {
        const Device& dev = entry.second;
        row(out, "");
        std::snprintf(buf, sizeof buf, "\x1b[1mDevice 0x%08X\x1b[0m  ", entry.first);
        row(out, buf + (dev.label.empty() ? std::string("(no record yet)") : "\"" + dev.label + "\"") +
                     "  " + statusText(dev.status) + "  last change " + clockText(dev.lastChange));
        for (const auto& cap : dev.capabilities)
            row(out, "    " + cap.second.first + ": " + cap.second.second);
        for (const auto& port : dev.analogues) {
            const Analogue& a = port.second;
            std::string label = a.label.empty() ? "port " + std::to_string(port.first) : a.label;
            if (!a.haveValue || std::isnan(a.value))
                std::snprintf(buf, sizeof buf, "    %-22s %12s %s", label.c_str(), "-", a.unit.c_str());
            else
                std::snprintf(buf, sizeof buf, "    %-22s %12.3f %s", label.c_str(),
                              static_cast<double>(a.value), a.unit.c_str());
            row(out, buf);
        }
        std::string set;
        for (const auto& port : dev.digitals) {
            if (port.second.state != cObject::IO_ON)
                continue;
            if (!set.empty())
                set += ", ";
            set += port.second.label.empty() ? "input " + std::to_string(port.first) : port.second.label;
        }
        row(out, "    Set inputs: " + (set.empty() ? std::string("none") : set));
    }
    out += "\x1b[J";
    return out;
}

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

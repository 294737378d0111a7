#include "status/StatusReporter.h"

#include "battery/ZelmorBattery.h"
#include "gateway/cObjectClient.h"
#include "hub/SouthDevice.h"
#include "status/MetricsText.h"

#include <ctime>
#include <unistd.h>

StatusReporter::StatusReporter(const std::string& path, int stallMs, const std::string& metricsPath,
                               const std::string& version)
    : version(version), started(static_cast<long long>(time(nullptr))), writer(path, stallMs),
      metrics(metricsPath, stallMs, StatusWriter::METRICS_FILE)
{
}

BatteryStatus batteryStatusOf(const SouthDevice* d)
{
    const ZelmorBattery* battery = d->getBattery();
    BatteryStatus b;
    b.label = battery->label;
    b.serial = battery->serial;
    b.bus = battery->port;
    b.address = battery->address;
    b.online = d->status() == cObject::STATUS_ONLINE;
    b.telemetry = TelemetryValues::of(battery->telemetry);
    b.lockTime = battery->lockTime;
    b.polls = battery->polls();
    b.answeredPolls = battery->answeredPolls();
    b.wire = battery->wireCounts();
    return b;
}

BatteryStatus StatusReporter::batteryStatus(const SouthDevice* d, const PollRecord& r)
{
    BatteryStatus b = batteryStatusOf(d);
    b.failedPolls = r.failedPolls;
    b.lastAnswer = r.lastAnswer;
    return b;
}

void StatusReporter::report(const std::vector<SouthDevice*>& devices, const std::vector<SouthDevice*>& polledBy,
                            const cObjectClient* client, int tickMs, bool always)
{
    if (!enabled())
        return;
    const long long now = static_cast<long long>(time(nullptr));
    // Only the devices of `polledBy` are read: with a poller per bus, each
    // reports its own devices and the document takes the others' last
    // state as their pollers reported it.
    std::lock_guard<std::mutex> hold(lock);
    bool polled = false;
    for (const SouthDevice* d : polledBy) {
        const bool fresh = d->pollTick == 0;  // polled in this tick
        PollRecord& r = records[d];
        if (fresh) {
            polled = true;
            if (d->isResponding()) {
                r.failedPolls = 0;
                r.lastAnswer = now;
            } else {
                ++r.failedPolls;
            }
        }
        if (fresh || !r.reported) {
            r.status = batteryStatus(d, r);
            r.reported = true;
        }
    }
    if (!polled && !always)
        return;

    StatusDocument doc;
    doc.pid = static_cast<long long>(getpid());
    doc.version = version;
    doc.started = started;
    doc.pollSeconds =
        devices.empty() ? 30.0 : tickMs * static_cast<double>(devices.front()->pollDivider) / 1000.0;
    if (client) {
        doc.hub.connected = client->isConnected();
        doc.hub.queued = client->pending();
        doc.hub.dropped = client->dropped();
    }
    doc.batteries.reserve(devices.size());
    for (const SouthDevice* d : devices)
        doc.batteries.push_back(records[d].status);
    // Formatted once, with its time; what it says apart from the time is
    // kept as a hash, not as a second copy of the text.
    doc.updated = now;
    std::string text = formatStatus(doc);
    const uint64_t said = hashWithoutTime(text);
    if (said == lastSaid && !always)
        return;
    lastSaid = said;
    if (metrics.enabled())
        metrics.publish(formatMetrics(doc));
    if (writer.enabled())
        writer.publish(std::move(text));
}

uint64_t StatusReporter::hashWithoutTime(const std::string& text)
{
    // FNV-1a over the text, leaving out the digits of its "updated" member
    // (the first one: it comes before the batteries, whose texts are
    // escaped and cannot hold the key's quotes).
    static const char kKey[] = "\"updated\": ";
    size_t skipFrom = text.find(kKey);
    size_t skipTo = skipFrom;
    if (skipFrom != std::string::npos) {
        skipFrom += sizeof kKey - 1;
        skipTo = skipFrom;
        while (skipTo < text.size() && text[skipTo] >= '0' && text[skipTo] <= '9')
            ++skipTo;
    }
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == skipFrom)
            i = skipTo;
        if (i >= text.size())
            break;
        h = (h ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
    }
    return h;
}

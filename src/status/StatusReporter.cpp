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

BatteryStatus StatusReporter::batteryStatus(const SouthDevice* d, const PollRecord& r)
{
    const ZelmorBattery* battery = d->getBattery();
    BatteryStatus b;
    b.label = battery->label;
    b.serial = battery->serial;
    b.bus = battery->port;
    b.address = battery->address;
    b.online = d->status() == cObject::STATUS_ONLINE;
    b.failedPolls = r.failedPolls;
    b.lastAnswer = r.lastAnswer;
    b.telemetry = TelemetryValues::of(battery->telemetry);
    b.lockTime = battery->lockTime;
    b.polls = battery->polls();
    b.answeredPolls = battery->answeredPolls();
    b.wire = battery->wireCounts();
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
    for (const SouthDevice* d : devices)
        doc.batteries.push_back(records[d].status);
    std::string text = formatStatus(doc);
    if (text == lastText && !always)
        return;
    lastText = text;
    doc.updated = now;
    if (writer.enabled())
        writer.publish(formatStatus(doc));
    if (metrics.enabled())
        metrics.publish(formatMetrics(doc));
}

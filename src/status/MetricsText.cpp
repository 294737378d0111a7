/*
 * Renders a StatusDocument as Prometheus text exposition: per-pack gauges and counters labelled by
 * label, serial, bus and address, then per-bus poll totals, then hub and daemon values. Every
 * metric goes through one Exposition, which writes a family's HELP and TYPE lines only when at
 * least one sample followed its family() call, so a gauge that no pack can report yet is left out
 * entirely. Label values pass through metricLabelValue(), which escapes them and replaces invalid
 * UTF-8.
 */
#include "status/MetricsText.h"

#include "battery/AlarmInputs.h"

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// The length of the well-formed UTF-8 character at text[i], or 0.
size_t utf8Length(const std::string& text, size_t i)
{
    // Callers keep i below text.size(); the bytes after it are read only once the length check
    // below has passed.
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    if (c < 0x80)
        return 1;
    size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // After E0 the second byte starts at A0, and after ED it ends at 9F, which rejects
        // overlong forms and the surrogate range.
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // F0 needs at least 90 and F4 at most 8F, so four-byte forms are neither overlong nor
        // beyond the Unicode range.
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    }
    // Lead bytes 80 to C1 and F5 to FF leave n at 0; a sequence cut off by the end of the text
    // also gives 0.
    if (n == 0 || i + n > text.size() || at(i + 1) < low || at(i + 1) > high)
        return 0;
    // The bytes after the second need only be continuation bytes, 10xxxxxx.
    for (size_t k = 2; k < n; ++k)
        if ((at(i + k) & 0xC0) != 0x80)
            return 0;
    return n;
}

// A whole number in full (times in seconds); a measurement to the six
// digits a float holds.
std::string number(double v)
{
    char s[32];
    // Whole values print without decimals, e.g. 1700000000 rather than the 1.7e+09 that %.6g
    // gives; the 1e15 bound keeps the digits well inside the buffer.
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        std::snprintf(s, sizeof s, "%.0f", v);
    else
        std::snprintf(s, sizeof s, "%.6g", v);
    return s;
}

std::string count(uint64_t v)
{
    return std::to_string(v);
}

// One metric at a time: its samples are gathered, and the metric (HELP,
// TYPE, samples) is written only when it has any.
class Exposition {
public:
    void family(const char* name, const char* type, const char* help)
    {
        // Flushes the previous family first, so its samples stay under its own header.
        close();
        header = std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
        // Kept for sample(), which starts every line with the current family's name.
        this->name = name;
    }
    // `labels`: `a="x",b="y"` (already escaped), or empty.
    void sample(const std::string& labels, const std::string& value)
    {
        // E.g. name zelmord_hub_connected, empty labels and value 1 give the line
        // "zelmord_hub_connected 1".
        samples += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
    }
    std::string text()
    {
        // Flushes the last family, which no later family() call closes.
        close();
        return out;
    }

private:
    void close()
    {
        // A family without samples drops its header too.
        if (!samples.empty())
            out += header + samples;
        samples.clear();
    }
    std::string out, header, name, samples;
};

std::string label(const char* name, const std::string& value)
{
    return std::string(name) + "=\"" + metricLabelValue(value) + "\"";
}

std::string packLabels(const BatteryStatus& b)
{
    // These four labels form the label set of every per-pack sample; the temperature and alarm
    // families extend it with sensor or alarm.
    return label("label", b.label) + "," + label("serial", serialText(b.serial)) + "," + label("bus", b.bus) + "," +
           label("address", std::to_string(b.address));
}

// A gauge of each pack that has one: `value` gives false for none.
void packGauge(Exposition& e, const StatusDocument& doc, const std::vector<std::string>& labels, const char* name,
               const char* help, const std::function<bool(const BatteryStatus&, double*)>& value)
{
    e.family(name, "gauge", help);
    // labels[i] must belong to doc.batteries[i]; packs() builds the vector in the same order.
    for (size_t i = 0; i < doc.batteries.size(); ++i) {
        double v = 0;
        // A false return skips the pack, so a pack without a value has no line rather than a zero.
        if (value(doc.batteries[i], &v))
            e.sample(labels[i], number(v));
    }
}

// A value known once the pack has answered.
std::function<bool(const BatteryStatus&, double*)> onceAnswered(std::function<double(const BatteryStatus&)> of)
{
    // of(b) runs before the answered() check, so it must be callable on a pack that has not
    // answered.
    return [of](const BatteryStatus& b, double* v) {
        *v = of(b);
        return b.answered();
    };
}

// A measurement the pack sent (never sent: below 0).
std::function<bool(const BatteryStatus&, double*)> measured(float TelemetryValues::*member)
{
    return [member](const BatteryStatus& b, double* v) {
        *v = b.telemetry.*member;
        // A negative stored value means never sent, so only values of 0 and above are exported.
        return b.answered() && b.telemetry.*member >= 0;
    };
}

std::function<bool(const BatteryStatus&, double*)> cellVolts(int (*pick)(const CellSpread&))
{
    return [pick](const BatteryStatus& b, double* v) {
        // Millivolts divided by 1000, e.g. 3312 becomes 3.312 volts.
        const CellSpread s = b.telemetry.cellSpread();
        *v = pick(s) / 1000.0;
        return b.answered() && s.known();
    };
}

void packCounter(Exposition& e, const StatusDocument& doc, const std::vector<std::string>& labels,
                 const std::string& name, const std::string& help, const std::function<uint64_t(const BatteryStatus&)>& value)
{
    e.family(name.c_str(), "counter", help.c_str());
    // Counters sample every pack, answered or not, so each pack has a line even at 0.
    for (size_t i = 0; i < doc.batteries.size(); ++i)
        e.sample(labels[i], count(value(doc.batteries[i])));
}

void packMeasurements(Exposition& e, const StatusDocument& doc, const std::vector<std::string>& labels)
{
    packGauge(e, doc, labels, "zelmord_pack_soc_percent", "State of charge as last reported, in percent.",
              measured(&TelemetryValues::soc));
    packGauge(e, doc, labels, "zelmord_pack_soh_percent", "State of health as last reported, in percent.",
              measured(&TelemetryValues::soh));
    packGauge(e, doc, labels, "zelmord_pack_voltage_volts", "Pack voltage as last reported.",
              measured(&TelemetryValues::packVoltage));
    // A discharge current is negative: the current is known once the pack answered.
    packGauge(e, doc, labels, "zelmord_pack_current_amperes",
              "Current as last reported: positive while charging, negative while discharging.",
              onceAnswered([](const BatteryStatus& b) { return b.telemetry.current; }));
    // Reported in ampere-hours; exported in the base unit, coulombs (3600 per Ah).
    packGauge(e, doc, labels, "zelmord_pack_remaining_capacity_coulombs",
              "Remaining capacity as last reported (ampere-hours times 3600).",
              [](const BatteryStatus& b, double* v) {
                  *v = std::round(b.telemetry.capacity * 100.0) * 36.0;  // hundredths of Ah, as sent
                  // Negative means never sent; above, the value is rounded to hundredths of Ah
                  // before the multiplication by 36, e.g. 12.34 Ah gives 1234 × 36 = 44424 C,
                  // which absorbs float error in 12.34 × 100.
                  return b.answered() && b.telemetry.capacity >= 0;
              });
    packGauge(e, doc, labels, "zelmord_pack_cycles", "Charge cycles as last reported by the pack.",
              measured(&TelemetryValues::cycles));
    // One family with a sensor label per position: sensor k of pack i carries labels[i] plus
    // sensor="k".
    e.family("zelmord_pack_temperature_celsius", "gauge", "Temperature of each sensor the pack reported.");
    for (size_t i = 0; i < doc.batteries.size(); ++i) {
        const std::vector<float>& t = doc.batteries[i].telemetry.temperatures;
        // The answered() test sits in the loop condition, so an unanswered pack adds no sensor
        // lines.
        for (size_t k = 0; doc.batteries[i].answered() && k < t.size(); ++k)
            e.sample(labels[i] + "," + label("sensor", std::to_string(k)), number(t[k]));
    }
    packGauge(e, doc, labels, "zelmord_pack_cells", "Cells counted in the spread: those the latest cell voltages carried.",
              [](const BatteryStatus& b, double* v) {
                  *v = static_cast<double>(b.telemetry.cellSpread().cells);
                  return b.answered() && b.telemetry.cellSpread().known();
              });
    packGauge(e, doc, labels, "zelmord_pack_cell_lowest_volts", "Lowest of the latest cell voltages.",
              cellVolts([](const CellSpread& s) { return s.lowestMv; }));
    packGauge(e, doc, labels, "zelmord_pack_cell_highest_volts", "Highest of the latest cell voltages.",
              cellVolts([](const CellSpread& s) { return s.highestMv; }));
    packGauge(e, doc, labels, "zelmord_pack_cell_spread_volts",
              "Highest minus lowest of the latest cell voltages.",
              cellVolts([](const CellSpread& s) { return s.spreadMv(); }));
    e.family("zelmord_pack_alarm", "gauge",
             "Each alarm and status bit of the last telemetry (1 set, 0 clear), by its hub input's name.");
    // One sample per answered pack and alarm input; e.g. bit 3 of an alarmWord of 0x0008 gives 1.
    for (size_t i = 0; i < doc.batteries.size(); ++i)
        for (const AlarmInputDef& d : kAlarmInputs)
            if (doc.batteries[i].answered())
                e.sample(labels[i] + "," + label("alarm", d.label),
                         (doc.batteries[i].telemetry.alarmWord >> d.bit) & 1u ? "1" : "0");
}

void packs(Exposition& e, const StatusDocument& doc)
{
    // One label string per pack, in doc.batteries order, shared by every per-pack family below.
    std::vector<std::string> labels;
    for (const BatteryStatus& b : doc.batteries)
        labels.push_back(packLabels(b));
    packGauge(e, doc, labels, "zelmord_pack_online", "1 when the pack is ONLINE on the hub, else 0.",
              [](const BatteryStatus& b, double* v) {
                  *v = b.online ? 1 : 0;
                  // Always true, so online is exported even for packs that never answered.
                  return true;
              });
    packMeasurements(e, doc, labels);
    packGauge(e, doc, labels, "zelmord_pack_last_answer_timestamp_seconds",
              "When the pack last answered a poll, in seconds since the epoch.",
              onceAnswered([](const BatteryStatus& b) { return static_cast<double>(b.lastAnswer); }));
    packGauge(e, doc, labels, "zelmord_pack_last_answer_age_seconds",
              "Seconds from the pack's last answer to this file's writing.",
              onceAnswered([&doc](const BatteryStatus& b) {
                  // Never negative: 0 when the last answer is not older than doc.updated.
                  return static_cast<double>(doc.updated > b.lastAnswer ? doc.updated - b.lastAnswer : 0);
              }));
    packCounter(e, doc, labels, "zelmord_pack_polls_total", "Polls of the pack since the daemon started.",
                [](const BatteryStatus& b) { return b.polls; });
    packCounter(e, doc, labels, "zelmord_pack_answered_polls_total", "Polls the pack answered.",
                [](const BatteryStatus& b) { return b.answeredPolls; });
    packCounter(e, doc, labels, "zelmord_pack_failed_polls_total", "Polls the pack did not answer.",
                [](const BatteryStatus& b) { return b.unansweredPolls(); });
    // One counter family per wire count field, named zelmord_pack_<metric>_total and read through
    // the field's member pointer.
    for (const WireCountField& f : wireCountFields)
        packCounter(e, doc, labels, std::string("zelmord_pack_") + f.metric + "_total",
                    std::string("On the wire, ") + f.help + ".", [&f](const BatteryStatus& b) { return b.wire.*f.member; });
}

void buses(Exposition& e, const StatusDocument& doc)
{
    // Computed once and walked for both families.
    const std::vector<BusStatus> totals = busTotals(doc);
    e.family("zelmord_bus_polls_total", "counter", "Polls of the bus's packs since the daemon started.");
    for (const BusStatus& b : totals)
        e.sample(label("bus", b.bus), count(b.polls));
    e.family("zelmord_bus_failed_polls_total", "counter", "Polls of the bus's packs that got no answer.");
    for (const BusStatus& b : totals)
        e.sample(label("bus", b.bus), count(b.polls > b.answeredPolls ? b.polls - b.answeredPolls : 0));
}

void daemon(Exposition& e, const StatusDocument& doc)
{
    e.family("zelmord_hub_connected", "gauge", "1 while the daemon is connected to the object hub, else 0.");
    // Empty labels: the line holds only the metric name and the value.
    e.sample("", doc.hub.connected ? "1" : "0");
    e.family("zelmord_hub_queued_lists", "gauge", "Lists waiting to be written to the hub.");
    e.sample("", count(doc.hub.queued));
    e.family("zelmord_hub_dropped_lists_total", "counter", "Lists for the hub dropped because the queue was full.");
    e.sample("", count(doc.hub.dropped));
    e.family("zelmord_start_time_seconds", "gauge", "When the daemon started, in seconds since the epoch.");
    // to_string rather than number(), so the start time prints as a plain integer.
    e.sample("", std::to_string(doc.started));
    e.family("zelmord_build_info", "gauge", "The daemon's version, as the value's label; always 1.");
    e.sample(label("version", doc.version), "1");
}

}  // namespace

std::string metricLabelValue(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    // i advances by whole characters, so escapes are tested only at character starts, never inside
    // a multibyte sequence.
    for (size_t i = 0; i < value.size();) {
        const size_t n = utf8Length(value, i);
        if (n == 0) {
            // One invalid byte becomes a fixed three-byte replacement sequence and is skipped, so
            // scanning resumes at the next byte.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        const char c = value[i];
        // Only backslash, double quote and newline are escaped; e.g. a"b becomes a\"b.
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out.append(value, i, n);
        i += n;
    }
    return out;
}

std::string formatMetrics(const StatusDocument& doc)
{
    Exposition e;
    // Packs, then buses, then daemon: the order of the families in the output.
    packs(e, doc);
    buses(e, doc);
    daemon(e, doc);
    return e.text();
}

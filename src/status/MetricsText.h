// The metrics file: the status document in the Prometheus text exposition
// format (version 0.0.4), for node-exporter's textfile collector.
//
// Per pack, labelled label, serial, bus and address: online, the last
// telemetry in base units (a value the pack never sent is left out, never
// written as -1), the cell spread, each alarm bit, the time of the last
// answer, and the polls and wire counts as counters. Per bus: polls and
// failed polls. For the daemon: the hub connection, start time and build.
// Each metric has one HELP and one TYPE line, and its samples follow them;
// a metric without any sample is left out.
#pragma once

#include "status/StatusDocument.h"

#include <string>

// The text of `doc` (its `updated` is the time the ages are taken at).
std::string formatMetrics(const StatusDocument& doc);

// `value` as a label value of the text format: backslash, double quote and
// line feed escaped; bytes that are not UTF-8 replaced by U+FFFD.
std::string metricLabelValue(const std::string& value);

// The reporting metrics tools: get_system_metrics, get_network_metrics and
// get_disk_metrics fetch graphs of the appliance's reporting service one
// call at a time and shrink each to its members without the rows, counts and
// a row sample; get_arc_metrics (arc.h) and get_ups_metrics (ups.h) share the
// query and the sampling declared here. A failed call for one graph becomes
// that entry's {"error": text}; only the listing calls fail a tool. Of
// a listing only the first kMaxFanOutItems (fanout.h) are asked for, with a
// "note" on the rest.
// Stateless and thread-safe; replies are redacted by the server.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// All five metrics tools, in their fixed order; get_arc_metrics keeps its
// discovered graphs in a cache of its own, whose calls wait
// arcDiscoveryTimeout.
// The five metrics tools; get_arc_metrics keeps its graph cache and waits
// at most arcDiscoveryTimeout for each discovery source.
ToolTable metricsTools(core::Duration arcDiscoveryTimeout = std::chrono::seconds(10));

mcp::Reply handleGetSystemMetrics(const Env& env, const core::Json& args);
// Throws "failed to query interfaces: %w" or "failed to parse interface
// list: %w".
mcp::Reply handleGetNetworkMetrics(const Env& env, const core::Json& args);
// Throws "failed to query reporting graphs: %w" or "failed to parse
// reporting graphs: %w".
mcp::Reply handleGetDiskMetrics(const Env& env, const core::Json& args);

// The unit property of the metrics schemas: HOUR to YEAR, default HOUR,
// with the description of the three tools of metrics.cpp when described.
core::Json unitProperty(bool described);
// The unit argument when it is a non-empty text, else "HOUR".
std::string metricsUnit(const core::Json& args);
// The parameters of reporting.get_data for one graph: [[{"name",
// "identifier"}], {"unit"}]; a null identifier for graphs without one.
core::Json reportingQuery(const std::string& name, const core::Json& identifier, const std::string& unit);

// The outcome of one reporting.get_data call: the graphs, or the error of
// the call or of decoding its reply. Never throws.
struct GraphReply {
  std::vector<core::Json> graphs;
  std::optional<core::Error> callError;
  std::optional<core::Error> decodeError;  // the reply is no list of objects

  bool ok() const { return !callError && !decodeError; }
  // {"error": the call's text} or {"error": "parse error: %v"}; null when ok.
  core::Json errorEntry() const;
};
GraphReply getGraphData(const core::Context& ctx, velmora::Caller& client, const std::string& name,
                        const core::Json& identifier, const std::string& unit);

// The graphs that reporting.graphs lists, as objects; throws "failed to query reporting graphs: %w" or "failed to parse
// reporting graphs: %w".
std::vector<core::Json> listReportingGraphs(const core::Context& ctx, velmora::Caller& client);
// The text members of the identifiers list of the first graph named name
// (the search stops there); the graph's vertical_label when asked for.
struct GraphIdentifiers {
  bool found = false;
  std::vector<std::string> identifiers;
  std::string verticalLabel;
};
GraphIdentifiers graphIdentifiers(const std::vector<core::Json>& graphs, const std::string& name);

// How a sampled graph shows an empty data list.
enum class EmptySample { kOmit, kEmptyList };
// Every member of graph except data; with a data list data_points_total and
// data_sample (rowSample; for no rows per empty); then unit when given,
// replacing the graph's own.
core::Json sampledGraph(const core::Json& graph, EmptySample empty, const std::optional<std::string>& unit);

}  // namespace tools

#include "families/system/metrics.h"

#include <set>

#include "families/system/arc.h"
#include "families/system/ups.h"
#include "internal/core/text.h"
#include "tools/calls.h"
#include "tools/fanout.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/reporting.h"
#include "tools/schema.h"

namespace tools {
namespace {

// The graphs get_system_metrics serves, and those it fetches unless asked.
const std::set<std::string, std::less<>>& systemGraphs() {
  static const std::set<std::string, std::less<>> names = {"cpu", "cputemp", "memory", "load", "uptime"};
  return names;
}
// The graphs most callers want; temperature and uptime only on request.
const std::vector<std::string> kDefaultSystemGraphs = {"cpu", "memory", "load"};

// An answer rather than an error: a host without interfaces is a fact
// worth reporting, not a failed call.
constexpr const char* kNoInterfaces = R"({"error": "no network interfaces found"})";

std::optional<std::string> unitLabel(const std::string& graph) {
  auto it = graphUnits().find(graph);
  if (it == graphUnits().end()) return std::nullopt;
  return it->second;
}

// The entry of one interface or disk: the error, or its sampled graphs, one
// object for a reply of one graph and a list otherwise (also for none).
core::Json seriesEntry(const GraphReply& reply, const std::optional<std::string>& unit) {
  // One failed series is shown in place, so the others still arrive.
  if (!reply.ok()) return reply.errorEntry();
  core::Json sampled = core::Json::array();
  for (const auto& graph : reply.graphs) sampled.push_back(sampledGraph(graph, EmptySample::kOmit, unit));
  if (sampled.size() == 1) return sampled[0];
  return sampled;
}

}  // namespace

core::Json unitProperty(bool described) {
  core::Json unit = {{"type", "string"}, {"enum", {"HOUR", "DAY", "WEEK", "MONTH", "YEAR"}}, {"default", "HOUR"}};
  if (described) unit["description"] = "Time range for metrics (default: HOUR)";
  return unit;
}

std::string metricsUnit(const core::Json& args) {
  // The schema limits the unit; a blank one falls back like an absent one.
  std::string unit = textOrEmpty(args, "unit");
  return unit.empty() ? "HOUR" : unit;
}

core::Json reportingQuery(const std::string& name, const core::Json& identifier, const std::string& unit) {
  return core::Json::array(
      {core::Json::array({core::Json{{"name", name}, {"identifier", identifier}}}), core::Json{{"unit", unit}}});
}

// A call error and an undecodable reply read differently, so a caller
// can tell a refused query from a middleware fault.
core::Json GraphReply::errorEntry() const {
  if (callError) return {{"error", callError->message()}};
  if (decodeError) return {{"error", "parse error: " + decodeError->message()}};
  return nullptr;
}

GraphReply getGraphData(const core::Context& ctx, velmora::Caller& client, const std::string& name,
                        const core::Json& identifier, const std::string& unit) {
  GraphReply reply;
  std::string raw;
  try {
    raw = client.Call(ctx, "reporting.get_data", reportingQuery(name, identifier, unit));
  } catch (const core::Error& e) {
    // Kept, not thrown: every metrics tool reports a failed series beside
    // the ones that worked.
    reply.callError = e;
    return reply;
  }
  try {
    reply.graphs = decodeObjectList(raw);
  } catch (const core::Error& e) {
    reply.decodeError = e;
  }
  return reply;
}

std::vector<core::Json> listReportingGraphs(const core::Context& ctx, velmora::Caller& client) {
  return queryRows(ctx, client, "reporting.graphs", core::Json::array(), "failed to query reporting graphs",
                   "failed to parse reporting graphs");
}

GraphIdentifiers graphIdentifiers(const std::vector<core::Json>& graphs, const std::string& name) {
  GraphIdentifiers out;
  for (const auto& graph : graphs) {
    if (textField(graph, "name") != name) continue;
    // The first graph of the name is the one; a later namesake is never read.
    out.found = true;
    out.verticalLabel = textOrEmpty(graph, "vertical_label");
    if (const core::Json* ids = member(graph, "identifiers"); ids != nullptr && ids->is_array()) {
      for (const auto& id : *ids) {
        if (id.is_string()) out.identifiers.push_back(id.get<std::string>());
      }
    }
    break;
  }
  return out;
}

core::Json sampledGraph(const core::Json& graph, EmptySample empty, const std::optional<std::string>& unit) {
  core::Json out = core::Json::object();
  const core::Json* data = nullptr;
  // Every member but the raw points is kept as sent; the points are
  // replaced by their count and a sample, as a full series would swamp the reply.
  for (auto it = graph.begin(); graph.is_object() && it != graph.end(); ++it) {
    if (it.key() == "data") {
      data = &it.value();
    } else {
      out[it.key()] = it.value();
    }
  }
  if (data != nullptr && data->is_array()) {
    out["data_points_total"] = static_cast<int64_t>(data->size());
    // Whether an empty series shows an empty sample is each tool's choice.
    if (!data->empty() || empty == EmptySample::kEmptyList) out["data_sample"] = rowSample(*data);
  }
  if (unit) out["unit"] = *unit;
  return out;
}

mcp::Reply handleGetSystemMetrics(const Env& env, const core::Json& args) {
  const std::string unit = metricsUnit(args);
  core::Json names = core::Json::array();
  if (const core::Json* graphs = member(args, "graphs"); graphs != nullptr && graphs->is_array() && !graphs->empty()) {
    names = *graphs;
  } else {
    names = kDefaultSystemGraphs;
  }
  core::Json result = core::Json::object();
  for (const auto& entry : names) {
    // Names outside the five are skipped rather than failing the others.
    if (!entry.is_string() || systemGraphs().count(entry.get<std::string>()) == 0) continue;
    const std::string name = entry.get<std::string>();
    const GraphReply reply = getGraphData(env.ctx, env.caller, name, nullptr, unit);
    if (!reply.ok()) {
      result[name] = reply.errorEntry();
    } else if (reply.graphs.empty()) {
      // A graph with no series, e.g. cputemp on a host without sensors.
      result[name] = core::Json::object();
    } else {
      // System graphs are summarized (averages, latest values) rather than
      // sampled: the numbers matter, not the curve.
      result[name] = summarizeSystemGraph(reply.graphs.front(), name);
    }
  }
  return mcp::Reply::Sorted(result);
}

mcp::Reply handleGetNetworkMetrics(const Env& env, const core::Json& args) {
  const std::string unit = metricsUnit(args);
  std::vector<std::string> interfaces;
  // A named interface is asked for as given; the reporting service answers for
  // one it does not know.
  if (std::string name = textOrEmpty(args, "interface"); !name.empty()) {
    interfaces.push_back(std::move(name));
  } else {
    // Without a name every configured interface is asked for, one call each.
    for (const auto& row : callRows(env, "interface.query", core::Json::array(), "failed to query interfaces",
                                    "failed to parse interface list")) {
      if (std::string name = textOrEmpty(row, "name"); !name.empty()) interfaces.push_back(std::move(name));
    }
  }
  if (interfaces.empty()) return kNoInterfaces;
  // The first interfaces in the listing's order, so a huge listing cannot
  // make the call take minutes.
  const FanOut bound = boundFanOut(interfaces.size(), "interfaces");
  interfaces.resize(bound.kept);
  const std::optional<std::string> label = unitLabel("interface");
  core::Json result = core::Json::object();
  for (const auto& name : interfaces) {
    result[name] = seriesEntry(getGraphData(env.ctx, env.caller, "interface", name, unit), label);
  }
  // Set last: the note wins over an interface of that name.
  if (!bound.note.empty()) result["note"] = bound.note;
  return mcp::Reply::Sorted(result);
}

mcp::Reply handleGetDiskMetrics(const Env& env, const core::Json& args) {
  const std::string unit = metricsUnit(args);
  const std::string filter = textOrEmpty(args, "disk");
  std::string type = textOrEmpty(args, "type");
  if (type.empty()) type = "disk";
  const GraphIdentifiers listed = graphIdentifiers(listReportingGraphs(env.ctx, env.caller), type);
  // The listing's own label wins over the built-in one: it names the unit
  // this release reports in.
  std::string label = unitLabel(type).value_or("");
  if (!listed.verticalLabel.empty()) label = listed.verticalLabel;

  // An identifier reads "sda | serial"; the disk is the part before " |".
  std::vector<std::pair<std::string, std::string>> kept;  // disk part, whole identifier
  for (const auto& id : listed.identifiers) {
    std::string disk = id.substr(0, id.find(" |"));
    // The disk is compared whole, so a filter of sda does not also pick sdaa.
    if (filter.empty() || disk == filter) kept.emplace_back(std::move(disk), id);
  }
  // Encoded, since the type is the caller's text and may hold quotes.
  if (kept.empty()) {
    return "{\"error\": " +
           core::EncodeCompact(core::Json("no disk identifiers found for graph type " + core::Quote(type))) + "}";
  }
  // The first disks in the listing's order.
  const FanOut bound = boundFanOut(kept.size(), "disks");
  kept.resize(bound.kept);
  const std::optional<std::string> unitKey = label.empty() ? std::nullopt : std::optional<std::string>(label);
  core::Json result = core::Json::object();
  for (const auto& [disk, id] : kept)
    result[disk] = seriesEntry(getGraphData(env.ctx, env.caller, type, id, unit), unitKey);
  // Set last: the note wins over a disk of that name.
  if (!bound.note.empty()) result["note"] = bound.note;
  return mcp::Reply::Sorted(result);
}

ToolTable metricsTools(core::Duration arcDiscoveryTimeout) {
  // The ARC graphs found per client, shared by every call of this table's
  // get_arc_metrics (the registry copies the step).
  auto arcCache = std::make_shared<arcGraphCache>(arcDiscoveryTimeout);
  core::Json type = prop("string", "Metric type: disk I/O or disk temperature (default: disk)");
  type["enum"] = {"disk", "disktemp"};
  type["default"] = "disk";
  return {
      {.name = "get_system_metrics",
       .safety = kRead,
       .description = "Get system performance metrics (CPU, memory, load average, CPU temperature, uptime)",
       .schema =
           objectSchema({{"graphs",
                          {{"type", "array"},
                           {"items", {{"type", "string"}, {"enum", {"cpu", "cputemp", "memory", "load", "uptime"}}}},
                           {"description", "Metrics to retrieve (default: cpu, memory, load)"}}},
                         {"unit", unitProperty(true)}}),
       .handle = handleGetSystemMetrics},
      {.name = "get_network_metrics",
       .safety = kRead,
       .description = "Get network interface traffic metrics",
       .schema = objectSchema(
           {{"interface", prop("string", "Network interface name (e.g., 'eth0'). If omitted, returns all interfaces.")},
            {"unit", unitProperty(true)}}),
       .handle = handleGetNetworkMetrics},
      {.name = "get_disk_metrics",
       .safety = kRead,
       .description = "Get disk performance metrics (I/O or temperature)",
       .schema = objectSchema({{"disk", prop("string", "Disk name (e.g., 'sda'). If omitted, returns all disks.")},
                               {"type", type},
                               {"unit", unitProperty(true)}}),
       .handle = handleGetDiskMetrics},
      {.name = "get_arc_metrics",
       .safety = kRead,
       .description = "Get ZFS ARC (Adaptive Replacement Cache) reporting metrics such as ARC size. Which ARC graphs "
                      "exist depends on the Velmora version; the supported set is discovered from the server.",
       .schema = arcMetricsSchema(),
       .handle = [arcCache](const Env& env,
                            const core::Json& args) { return handleGetArcMetrics(env, args, *arcCache); }},
      {.name = "get_ups_metrics",
       .safety = kRead,
       .description = "Get UPS (Uninterruptible Power Supply) metrics. For upsvoltage, returns battery, input, and "
                      "output voltage. Requires a UPS configured in Velmora.",
       .schema = upsMetricsSchema(),
       .handle = handleGetUpsMetrics},
  };
}

}  // namespace tools

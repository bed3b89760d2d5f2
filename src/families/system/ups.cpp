#include "families/system/ups.h"

#include "families/system/metrics.h"
#include "tools/fanout.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

// A single series: the error, the first graph sampled, or {} for no graph.
core::Json upsEntry(const GraphReply& reply) {
  if (!reply.ok()) return reply.errorEntry();
  if (reply.graphs.empty()) return core::Json::object();
  return sampledGraph(reply.graphs.front(), EmptySample::kEmptyList, std::nullopt);
}

// One member per voltage line. A graph without listed lines is asked for
// with a null identifier, whose series is shown as "default" and whose
// error under the empty key it was listed as.
core::Json upsVoltage(const core::Context& ctx, velmora::Caller& client, const std::string& unit) {
  // A failed listing is the voltage entry's own error; the other series
  // are still returned.
  std::vector<core::Json> graphs;
  try {
    graphs = listReportingGraphs(ctx, client);
  } catch (const core::Error& e) {
    return {{"error", e.message()}};
  }
  std::vector<std::string> lines = graphIdentifiers(graphs, "upsvoltage").identifiers;
  // Some units list no lines at all; one unnamed line keeps the series asked for.
  if (lines.empty()) lines.emplace_back();
  // The first lines in the listing's order.
  const FanOut bound = boundFanOut(lines.size(), "UPS voltage lines");
  lines.resize(bound.kept);
  core::Json entry = core::Json::object();
  for (const auto& line : lines) {
    const GraphReply reply =
        getGraphData(ctx, client, "upsvoltage", line.empty() ? core::Json(nullptr) : core::Json(line), unit);
    // A failed unnamed line keeps the empty key, so its error reads as the
    // line it was listed as.
    const std::string key = reply.ok() && line.empty() ? "default" : line;
    entry[key] = upsEntry(reply);
  }
  // Set last: the note wins over a line of that name.
  if (!bound.note.empty()) entry["note"] = bound.note;
  return entry;
}

}  // namespace

// Also the schema's enum, so the list and the check cannot drift apart.
const std::vector<std::string>& upsGraphs() {
  static const std::vector<std::string> graphs = {"upscharge",    "upsruntime", "upsvoltage",    "upscurrent",
                                                  "upsfrequency", "upsload",    "upstemperature"};
  return graphs;
}

core::Json upsMetricsSchema() {
  return objectSchema({{"graphs",
                        {{"type", "array"},
                         {"items", {{"type", "string"}, {"enum", upsGraphs()}}},
                         {"description", "UPS metrics to retrieve (default: all)"}}},
                       {"unit", unitProperty(false)}});
}

mcp::Reply handleGetUpsMetrics(const Env& env, const core::Json& args) {
  const std::string unit = metricsUnit(args);
  std::vector<std::string> names;
  if (const core::Json* graphs = member(args, "graphs"); graphs != nullptr && graphs->is_array() && !graphs->empty()) {
    // No name is skipped: the schema already limits them to the seven.
    for (const auto& g : *graphs) names.push_back(g.is_string() ? g.get<std::string>() : std::string());
  } else {
    names = upsGraphs();
  }
  core::Json result = core::Json::object();
  for (const auto& name : names) {
    result[name] =
        // Voltage alone comes per line; every other series is one graph.
        name == "upsvoltage" ? upsVoltage(env.ctx, env.caller, unit)
                             : upsEntry(getGraphData(env.ctx, env.caller, name, nullptr, unit));
  }
  return mcp::Reply::Sorted(result);
}

}  // namespace tools

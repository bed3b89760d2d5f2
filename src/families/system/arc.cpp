#include "families/system/arc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <set>
#include <thread>

#include "families/system/metrics.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/safego/safego.h"
#include "redact/redact.h"
#include "tools/fanout.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

// Logs a fault that ended a discovery thread; the source then has no answer.
void recoverDiscovery(const char* label, std::exception_ptr fault) {
  core::Log(redact::Text(
      fmt::format("ARC graph discovery ({}) panicked: {}\n{}", label, safego::Describe(fault), safego::StackTrace())));
}

// Runs source on the calling thread, turning any fault into no answer.
template <class Source>
std::optional<std::vector<std::string>> guarded(const char* label, Source&& source) {
  try {
    return source();
  } catch (...) {
    recoverDiscovery(label, std::current_exception());
    return std::nullopt;
  }
}

// Non-text members of a name list are skipped rather than failing the list.
std::vector<std::string> textMembers(const core::Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

const std::vector<std::string>& defaultArcGraphs() {
  // The one ARC graph every release has; used whenever discovery finds none.
  static const std::vector<std::string> graphs = {"arcsize"};
  return graphs;
}

std::optional<std::vector<std::string>> nameEnum(const core::Json& schema) {
  const core::Json* properties = mapField(schema, "properties");
  const core::Json* name = properties != nullptr ? mapField(*properties, "name") : nullptr;
  const core::Json* values = name != nullptr ? member(*name, "enum") : nullptr;
  if (values == nullptr || !values->is_array()) return std::nullopt;
  std::vector<std::string> names = textMembers(*values);
  if (names.empty()) return std::nullopt;
  return names;
}

std::optional<std::vector<std::string>> findNameEnum(const core::Json& value) {
  // The schema's nesting differs between releases, so the search walks it
  // all and takes the first name list it meets.
  if (value.is_array()) {
    for (const auto& v : value) {
      if (auto found = findNameEnum(v)) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  if (auto found = nameEnum(value)) return found;
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  // Keys in sorted order, so the same schema always yields the same answer.
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    if (auto found = findNameEnum(value.at(k))) return found;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> getDataAcceptedGraphs(const core::Context& ctx, velmora::Caller& client,
                                                              core::Duration timeout) {
  core::Json methods;
  try {
    methods = decodeObject(client.CallWithTimeout(ctx, timeout, "core.get_methods", core::Json::array({"reporting"})));
  } catch (const core::Error&) {
    return std::nullopt;
  }
  const core::Json* description = mapField(methods, "reporting.get_data");
  const core::Json* accepts = description != nullptr ? member(*description, "accepts") : nullptr;
  if (accepts == nullptr || !accepts->is_array() || accepts->empty()) return std::nullopt;
  const core::Json& first = (*accepts)[0];
  // The usual place: the first parameter is a list of query objects.
  if (const core::Json* items = mapField(first, "items")) {
    if (auto names = nameEnum(*items)) return names;
  }
  // Otherwise anywhere within the first parameter.
  return findNameEnum(first);
}

std::optional<std::vector<std::string>> reportingGraphNames(const core::Context& ctx, velmora::Caller& client,
                                                            core::Duration timeout) {
  std::vector<std::string> names;
  try {
    for (const auto& graph :
         decodeObjectList(client.CallWithTimeout(ctx, timeout, "reporting.graphs", core::Json::array()))) {
      // A row without a name cannot be asked for; a listing of none says
      // nothing about what exists, so it counts as no answer.
      if (std::string name = textOrEmpty(graph, "name"); !name.empty()) names.push_back(std::move(name));
    }
  } catch (const core::Error&) {
    return std::nullopt;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

ArcDiscovery discoverArcGraphs(const core::Context& ctx, velmora::Caller& client, core::Duration timeout) {
  std::optional<std::vector<std::string>> accepted, listed;
  {
    // Both sources at once, so the slower one sets the wait: the schema on a
    // thread of its own, the listing on this one. Each writes only its own
    // result; both are read after the join.
    std::thread schema(
        [&] { accepted = guarded("get_data schema", [&] { return getDataAcceptedGraphs(ctx, client, timeout); }); });
    listed = guarded("reporting.graphs", [&] { return reportingGraphNames(ctx, client, timeout); });
    schema.join();
  }
  std::vector<std::string> candidates;
  if (accepted && !listed) {
    // Without a listing, the accepted names are the best evidence there is.
    candidates = *accepted;
  } else if (accepted && listed) {
    // Listed names that get_data also accepts, in the listing's order.
    const std::set<std::string> accepts(accepted->begin(), accepted->end());
    for (const auto& name : *listed) {
      if (accepts.count(name) > 0) candidates.push_back(name);
    }
  }
  std::set<std::string> names;  // sorted, repeats dropped
  for (const auto& name : candidates) {
    // Only ARC graphs belong to this tool, whatever else the sources name.
    if (name.starts_with("arc")) names.insert(name);
  }
  if (names.empty()) return {defaultArcGraphs(), false};
  // Only an answer from both sources is cached; a partial one is asked
  // again next time, when the missing source may answer.
  return {std::vector<std::string>(names.begin(), names.end()), accepted && listed};
}

std::vector<std::string> arcGraphCache::supportedArcGraphs(const core::Context& ctx, velmora::Caller& client) {
  uint64_t gen = 0;
  try {
    // Keyed by session: a reconnect may reach an upgraded middleware with
    // other graphs.
    gen = client.SessionGeneration(ctx);
  } catch (const core::Error&) {
    // No session: the reporting calls that follow fail and say so per graph.
    return defaultArcGraphs();
  }
  {
    std::lock_guard lock(mu_);
    // A hit needs the same client and the same session it was found on.
    if (auto it = entries_.find(&client); it != entries_.end() && it->second.gen == gen) return it->second.graphs;
  }
  // Discovery runs without the lock; two calls that miss at once both
  // discover, and the later store wins.
  ArcDiscovery found = discoverArcGraphs(ctx, client, discoveryTimeout_);
  if (found.cacheable) {
    std::lock_guard lock(mu_);
    entries_[&client] = arcGraphEntry{gen, found.graphs};
  }
  return found.graphs;
}

// Middleware errors may carry a traceback after the first line; the
// per-graph error keeps only that line.
std::string conciseError(const core::Error& err) {
  std::string_view text = err.message();
  return std::string(core::TrimSpace(text.substr(0, text.find('\n'))));
}

core::Json arcMetricsSchema() {
  return objectSchema(
      {{"graphs",
        {{"type", "array"},
         {"items", {{"type", "string"}}},
         {"description",
          "ARC graphs to retrieve, e.g. 'arcsize'. Other ARC graphs are accepted when the server supports them. "
          "Default: every ARC graph the server supports."}}},
       {"unit", unitProperty(false)}});
}

mcp::Reply handleGetArcMetrics(const Env& env, const core::Json& args, arcGraphCache& cache) {
  const std::string unit = metricsUnit(args);
  const std::vector<std::string> supported = cache.supportedArcGraphs(env.ctx, env.caller);
  std::vector<std::string> requested;
  std::string note;
  if (const core::Json* graphs = member(args, "graphs"); graphs != nullptr && graphs->is_array() && !graphs->empty()) {
    for (const auto& g : *graphs) requested.push_back(g.is_string() ? g.get<std::string>() : std::string());
    // Every name is checked before the first reporting call.
    for (const auto& name : requested) {
      if (std::find(supported.begin(), supported.end(), name) == supported.end()) {
        throw core::Error(fmt::format("unknown or unsupported ARC graph {}; supported graphs on this server: {}",
                                      core::Quote(name), fmt::join(supported, ", ")));
      }
    }
  } else {
    // The first discovered graphs in name order, so an appliance that claims
    // thousands of ARC graphs cannot make the call take minutes. A list the
    // caller names is the caller's choice and is asked for whole.
    const FanOut bound = boundFanOut(supported.size(), "ARC graphs");
    requested.assign(supported.begin(), supported.begin() + static_cast<std::ptrdiff_t>(bound.kept));
    note = bound.note;
  }

  core::Json data = core::Json::object();
  core::Json errors = core::Json::object();
  for (const auto& name : requested) {
    const GraphReply reply = getGraphData(env.ctx, env.caller, name, nullptr, unit);
    // A repeated name's later outcome replaces the earlier one in its object.
    if (reply.callError) {
      errors[name] = conciseError(*reply.callError);
    } else if (reply.decodeError) {
      errors[name] = "unexpected response: " + reply.decodeError->message();
    } else if (reply.graphs.empty()) {
      errors[name] = "no data returned";
    } else {
      data[name] = sampledGraph(reply.graphs.front(), EmptySample::kEmptyList, std::nullopt);
    }
  }
  // Partial success is still success, with the failures listed beside the
  // data; only when every graph failed is the call an error.
  if (!data.empty() || errors.empty()) {
    if (!errors.empty()) data["errors"] = std::move(errors);
    if (!note.empty()) data["note"] = std::move(note);
    return mcp::Reply::Sorted(data);
  }
  std::vector<std::string> failures;
  std::set<std::string> named;
  for (const auto& name : requested) {
    // Each name once, in the order asked, however often it was repeated.
    if (named.insert(name).second) failures.push_back(name + ": " + errors[name].get<std::string>());
  }
  throw core::Error(fmt::format("failed to get ARC metrics: {}", fmt::join(failures, "; ")));
}

}  // namespace tools

// get_arc_metrics: the reporting series of the ZFS ARC. The supported ARC
// graphs differ between releases, so they are discovered from two sources
// asked at once (the name enum of reporting.get_data's parameter schema and
// the names reporting.graphs lists) and kept per client for as long as its
// login lasts; without an answer the one graph arcsize is assumed. The cache
// is shared by every tool thread and locks itself; each discovery asks one
// source on a thread of its own and the other on the calling thread, and
// joins the first before it returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// Each discovery call waits this long; every other call the 120 s of Call.
inline constexpr core::Duration kArcDiscoveryTimeout = std::chrono::seconds(10);

// The graph assumed when discovery finds none: {"arcsize"}.
const std::vector<std::string>& defaultArcGraphs();

struct arcGraphEntry {
  uint64_t gen = 0;                 // the client's SessionGeneration at discovery
  std::vector<std::string> graphs;  // sorted
};

// The supported ARC graphs per client, valid while the client's session
// generation is the entry's. Entries are added and replaced, never removed.
class arcGraphCache {
 public:
  explicit arcGraphCache(core::Duration discoveryTimeout = kArcDiscoveryTimeout)
      : discoveryTimeout_(discoveryTimeout) {}

  // The supported names, never empty: the entry of the current generation,
  // else a new discovery (stored only when both sources answered), else
  // defaultArcGraphs when the session cannot be had.
  std::vector<std::string> supportedArcGraphs(const core::Context& ctx, velmora::Caller& client);

 private:
  const core::Duration discoveryTimeout_;
  mutable std::mutex mu_;  // guards entries_
  std::map<const velmora::Caller*, arcGraphEntry> entries_;
};

struct ArcDiscovery {
  std::vector<std::string> graphs;  // never empty
  bool cacheable = false;           // both sources answered and an ARC graph was found
};
// Asks both sources at once and joins both; a source that fails, times out,
// answers something unreadable or faults counts as no answer (a fault is
// logged). Never throws.
ArcDiscovery discoverArcGraphs(const core::Context& ctx, velmora::Caller& client, core::Duration timeout);

// One source each: the names, or nullopt when the source gave no answer.
std::optional<std::vector<std::string>> getDataAcceptedGraphs(const core::Context& ctx, velmora::Caller& client,
                                                              core::Duration timeout);
std::optional<std::vector<std::string>> reportingGraphNames(const core::Context& ctx, velmora::Caller& client,
                                                            core::Duration timeout);
// The text members of schema.properties.name.enum, or nullopt.
std::optional<std::vector<std::string>> nameEnum(const core::Json& schema);
// nameEnum of the first object, depth first with keys in byte order, that
// has one.
std::optional<std::vector<std::string>> findNameEnum(const core::Json& value);
// The error's first line, trimmed.
std::string conciseError(const core::Error& err);

core::Json arcMetricsSchema();
// Without graphs asked for, fetches the first kMaxFanOutItems supported
// graphs (fanout.h) and says in "note" how many it left out. Throws
// "unknown or unsupported ARC graph %q; supported graphs on this server: %s"
// before any reporting call, and "failed to get ARC metrics: %s"
// when no graph gave data.
mcp::Reply handleGetArcMetrics(const Env& env, const core::Json& args, arcGraphCache& cache);

}  // namespace tools

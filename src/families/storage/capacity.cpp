#include "families/storage/capacity.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "families/common/schedule.h"
#include "families/storage/storage_helpers.h"
#include "tools/calls.h"
#include "tools/fanout.h"
#include "tools/reporting.h"
#include "tools/schema.h"

namespace tools {
namespace {

// From 70 % a resource is "warning", from 85 % "critical"; the recommendation
// texts quote the same figures.
constexpr double kWarningPct = 70;
constexpr double kCriticalPct = 85;
// get_pool_capacity_details lists at most this many datasets per pool, the
// largest first.
constexpr int64_t kMaxPoolDatasets = 50;

// Percentages go out as text with two decimals, free of float noise.
std::string pct(double v) { return fmt::format("{:.2f}", v); }

core::Json reportingParams(const core::Json& identifier, const std::string& name, const std::string& timeRange) {
  return core::Json::array({core::Json::array({{{"identifier", identifier}, {"name", name}}}), {{"unit", timeRange}}});
}

std::vector<core::Json> reportingGraphs(const Env& env, const core::Json& identifier, const std::string& name,
                                        const std::string& timeRange) {
  return decodeObjectList(env.caller.Call(env.ctx, "reporting.get_data", reportingParams(identifier, name, timeRange)));
}

// Graph figures are doubles; the reply shows whole bytes, 0 for no figure.
int64_t wholeBytes(double v) { return truncatedInt(core::Json(v)).value_or(0); }

std::vector<timedSample> scaled(std::vector<timedSample> samples, double divisor) {
  // Only the magnitude counts: a series may report one direction as negative
  // values.
  for (auto& s : samples) s.v = std::fabs(s.v) / divisor;
  return samples;
}

// The entry of one interface or disk: an error object, null for an empty
// reply (the item is left out), or entry with one series object per legend
// column that has samples.
template <class MakeSeries>
core::Json seriesEntry(const Env& env, const std::string& identifier, const std::string& graphName,
                       const std::string& timeRange, double divisor, MakeSeries&& makeSeries, core::Json entry) {
  // One failing disk or interface is reported in its own entry; the others
  // still get their figures.
  std::string raw;
  try {
    raw = env.caller.Call(env.ctx, "reporting.get_data", reportingParams(identifier, graphName, timeRange));
  } catch (const core::Error& e) {
    return {{"error", e.message()}};
  }
  std::vector<core::Json> graphs;
  try {
    graphs = decodeObjectList(raw);
  } catch (const core::Error& e) {
    return {{"error", "parse error: " + e.message()}};
  }
  if (graphs.empty()) return nullptr;
  std::string note;
  for (const auto& graph : graphs) {
    const std::vector<std::string> names = legendNames(graph);
    for (size_t col = 1; col < names.size(); ++col) {
      const std::vector<timedSample> samples = scaled(columnSamples(graph, col, false), divisor);
      // A column without samples or without a legend name has nothing to show under
      // a key.
      if (samples.empty() || names[col].empty()) continue;
      const CompletedSamples complete = completeSamples(graph, samples);
      // One note per entry: the graph's partial bucket is the same for every column.
      if (!complete.note.empty()) note = complete.note;
      // Average, peak and trend from every sample; current figures from complete
      // samples only.
      entry[names[col]] = makeSeries(sampleValues(samples), sampleValues(complete.samples));
    }
  }
  if (!note.empty()) entry["partial_sample_note"] = note;
  return entry;
}

}  // namespace

std::string determineCapacityStatus(double v) {
  if (v >= kCriticalPct) return "critical";
  if (v >= kWarningPct) return "warning";
  return "healthy";
}

std::string arcUnavailableNote(const core::Error& err) {
  if (core::Is(err, errArcSampleStale)) {
    return "Latest ZFS ARC sample is more than 15 minutes older than the newest Velmora reporting timestamp, so it "
           "was not subtracted; utilization may include the ZFS ARC cache, which is reclaimable.";
  }
  return "ZFS ARC size unavailable; utilization may include the ZFS ARC cache, which is reclaimable.";
}

std::vector<std::string> calculateProjections(const std::vector<double>& values, double current, double warning,
                                              double critical) {
  std::vector<std::string> out;
  // Fewer than two samples have no slope.
  if (values.size() < 2) return out;
  const double slope = leastSquaresSlope(values);
  // A flat or falling series reaches no threshold; !(> 0) also catches NaN.
  if (!(slope > 0)) return out;
  const auto project = [&](double threshold, const char* label) {
    // A threshold already crossed needs no projection.
    if (!(current < threshold)) return;
    // steps counts sample intervals, the "time units" of the text.
    const double steps = (threshold - current) / slope;
    // Beyond 1000 steps the extrapolation says nothing useful.
    if (steps > 0 && steps < 1000) {
      out.push_back(fmt::format("{} threshold ({:.0f}%) projected in ~{:.0f} time units", label, threshold, steps));
    }
  };
  project(warning, "Warning");
  project(critical, "Critical");
  return out;
}

core::Json analyzeCPUCapacity(const Env& env, const std::string& timeRange) {
  const std::vector<core::Json> graphs = reportingGraphs(env, nullptr, "cpu", timeRange);
  if (graphs.empty()) throw core::Error("no CPU metrics data available");
  const core::Json& graph = graphs.front();
  // The "cpu" column (else the first value column), gap rows skipped.
  const std::vector<timedSample> samples = columnSamples(graph, legendColumn(legendNames(graph), "cpu"), true);
  if (samples.empty()) throw core::Error("no valid data points");
  const CompletedSamples complete = completeSamples(graph, samples);
  const std::vector<double> all = sampleValues(samples);
  // The recent average of complete samples, so a partial bucket cannot skew the
  // current figure.
  const double current = calculateRecentAverage(sampleValues(complete.samples));
  const std::string trend = calculateTrendDirection(all);
  core::Json section = {{"metric", "CPU"},
                        {"time_range", timeRange},
                        {"current_utilization_pct", pct(current)},
                        {"average_utilization_pct", pct(calculateAverage(all))},
                        {"peak_utilization_pct", pct(calculateMax(all))},
                        {"trend", trend},
                        {"capacity_status", determineCapacityStatus(current)}};
  if (!complete.note.empty()) section["partial_sample_note"] = complete.note;
  // Projections only for a growing trend.
  if (trend == "increasing") {
    if (auto p = calculateProjections(all, current, kWarningPct, kCriticalPct); !p.empty()) section["projections"] = p;
  }
  return section;
}

core::Json analyzeMemoryCapacity(const Env& env, const std::string& timeRange) {
  const core::Json info =
      callObject(env, "system.info", core::Json::array(), "failed to get system info", "failed to parse system info");
  // physmem is what every percentage is taken of; without it nothing can be said.
  const std::optional<double> total = floatField(info, "physmem");
  if (!total) throw core::Error("could not determine total system memory");

  const std::vector<core::Json> graphs = reportingGraphs(env, nullptr, "memory", timeRange);
  if (graphs.empty()) throw core::Error("no memory metrics data available");
  const core::Json& graph = graphs.front();
  // The memory graph reports available memory; used is derived from it.
  const AvailableMemory available = availableMemorySamples(graph);
  std::vector<double> used;
  for (double v : available.values) used.push_back(memoryUsedPct(*total, v));
  // Clamped at 0: the graph and physmem are read at different moments.
  const int64_t usedBytes = std::max<int64_t>(0, wholeBytes(*total - available.current));
  const std::string trend = calculateTrendDirection(used);

  core::Json section = {{"metric", "Memory"},
                        {"time_range", timeRange},
                        {"average_utilization_pct", pct(calculateAverage(used))},
                        {"peak_utilization_pct", pct(calculateMax(used))},
                        {"trend", trend},
                        {"total_memory_bytes", wholeBytes(*total)},
                        {"current_available_bytes", wholeBytes(available.current)},
                        {"current_used_bytes", usedBytes},
                        {"samples_used", static_cast<int64_t>(available.values.size())}};
  if (!available.note.empty()) section["partial_sample_note"] = available.note;

  // The status goes by memory used excluding the ZFS ARC when its size is known:
  // the cache gives memory back on demand, and counting it would make a busy
  // cache look like a full machine.
  double statusPct = 0;
  try {
    // The memory graph's reference time, so the ARC sample is judged by the same
    // clock.
    const ArcBytes arc = currentArcBytes(env.ctx, env.caller, nasReferenceTime(graph));
    const int64_t arcBytes = wholeBytes(arc.bytes);
    int64_t excluding = usedBytes - arcBytes;  // both are at least 0: no overflow
    // An ARC larger than used memory means the samples are from different moments.
    if (excluding < 0) {
      excluding = 0;
      section["arc_clamped"] = true;
      section["clamp_note"] =
          "ZFS ARC size exceeds memory used, so used_excluding_arc_bytes was clamped to 0; the ARC and memory samples "
          "may be from different times.";
    }
    statusPct = bytesPct(excluding, *total);
    section["arc_bytes"] = arcBytes;
    section["used_excluding_arc_bytes"] = excluding;
    section["utilization_excluding_arc_pct"] = pct(statusPct);
    section["current_utilization_pct"] = pct(statusPct);
    section["current_utilization_including_arc_pct"] = pct(bytesPct(usedBytes, *total));
    section["current_utilization_basis"] = "excluding_arc";
    section["utilization_basis"] =
        "used = total_memory_bytes - available (reporting graph 'memory'). current_used_bytes, "
        "current_available_bytes, current_utilization_including_arc_pct, used_excluding_arc_bytes, "
        "current_utilization_pct and capacity_status all use the latest complete sample; current_utilization_pct and "
        "capacity_status subtract the latest ZFS ARC size (arcsize), which is reclaimable cache. "
        "average_utilization_pct, peak_utilization_pct and trend include the ARC.";
    if (!arc.ageConfirmed) {
      section["arc_freshness_note"] =
          "The Velmora reporting data had no reference timestamp, so the age of the ZFS ARC sample could not be "
          "checked; it was used as is.";
    }
    if (trend == "increasing") {
      section["projection_note"] =
          "No threshold projection: the trend includes the ZFS ARC, which grows as the cache warms, while "
          "capacity_status excludes it.";
    }
  } catch (const core::Error& e) {
    // Any ARC failure falls back to figures including the ARC, with a note on why.
    statusPct = bytesPct(usedBytes, *total);
    section["current_utilization_pct"] = pct(statusPct);
    section["current_utilization_basis"] = "including_arc";
    section["utilization_basis"] =
        "used = total_memory_bytes - available (reporting graph 'memory' reports available memory). "
        "current_used_bytes, current_available_bytes, current_utilization_pct and capacity_status use the latest "
        "complete sample; all figures may include the ZFS ARC";
    section["note"] = arcUnavailableNote(e);
    if (trend == "increasing") {
      if (auto p = calculateProjections(used, statusPct, kWarningPct, kCriticalPct); !p.empty()) {
        section["projections"] = p;
      }
    }
  }
  section["capacity_status"] = determineCapacityStatus(statusPct);
  return section;
}

core::Json networkSeriesInfo(const std::vector<double>& all, const std::vector<double>& complete, double linkSpeed) {
  const double current = calculateRecentAverage(complete);
  const double average = calculateAverage(all);
  const double peak = calculateMax(all);
  core::Json out = {{"current_mbps", pct(current)}, {"average_mbps", pct(average)}, {"peak_mbps", pct(peak)}};
  if (linkSpeed > 0) {
    const double currentPct = current / linkSpeed * 100;
    out["current_utilization_pct"] = pct(currentPct);
    out["average_utilization_pct"] = pct(average / linkSpeed * 100);
    out["peak_utilization_pct"] = pct(peak / linkSpeed * 100);
    out["capacity_status"] = determineCapacityStatus(currentPct);
  }
  return out;
}

core::Json analyzeNetworkCapacity(const Env& env, const std::string& timeRange) {
  std::vector<core::Json> interfaces;
  // Only named interfaces can be asked for; the bound counts those.
  for (auto& iface : callRows(env, "interface.query", core::Json::array(), "failed to query interfaces",
                              "failed to parse interface list")) {
    if (!textOrEmpty(iface, "name").empty()) interfaces.push_back(std::move(iface));
  }
  // The first interfaces in the listing's order.
  const FanOut bound = boundFanOut(interfaces.size(), "interfaces");
  interfaces.resize(bound.kept);
  core::Json section = core::Json::object();
  for (const auto& iface : interfaces) {
    const std::string name = textOrEmpty(iface, "name");
    double speed = 0;
    // link_speed is in Mbps; without it no utilization percentage can be given.
    if (const core::Json* state = mapField(iface, "state")) speed = floatField(*state, "link_speed").value_or(0);
    core::Json entry = {
        {"time_range", timeRange},
        {"unit_source", "reporting graph 'interface' (" + graphUnits().at("interface") + "), converted to Mbps"}};
    if (speed > 0) entry["link_speed_mbps"] = speed;
    // The interface graph is in kilobits/s; dividing by 1000 gives Mbps.
    core::Json result = seriesEntry(
        env, name, "interface", timeRange, 1000,
        [speed](const std::vector<double>& all, const std::vector<double>& complete) {
          return networkSeriesInfo(all, complete, speed);
        },
        std::move(entry));
    // An interface without a graph is left out.
    if (!result.is_null()) section[name] = std::move(result);
  }
  // Set last: the note wins over an interface of that name. The summary
  // skips it, as it is no object.
  if (!bound.note.empty()) section["note"] = bound.note;
  return section;
}

core::Json analyzeDiskCapacity(const Env& env, const std::string& timeRange) {
  const std::vector<core::Json> graphs =
      callRows(env, "reporting.graphs", core::Json::array(), "failed to query reporting graphs",
               "failed to parse reporting graphs");
  std::vector<std::string> identifiers;
  // reporting.graphs names every graph; the disk graph's identifiers are the
  // disks.
  for (const auto& g : graphs) {
    if (textOrEmpty(g, "name") != "disk") continue;
    if (const core::Json* ids = member(g, "identifiers"); ids != nullptr && ids->is_array()) {
      for (const auto& id : *ids) {
        if (id.is_string()) identifiers.push_back(id.get<std::string>());
      }
    }
    // Only the first graph named disk.
    break;
  }
  if (identifiers.empty()) throw core::Error("no disk identifiers found");
  // The first disks in the listing's order.
  const FanOut bound = boundFanOut(identifiers.size(), "disks");
  identifiers.resize(bound.kept);
  core::Json section = core::Json::object();
  for (const auto& id : identifiers) {
    // An identifier may carry details after " |"; the device name before it is the
    // key.
    const std::string key = id.substr(0, id.find(" |"));
    core::Json entry = {{"unit", graphUnits().at("disk")}, {"time_range", timeRange}};
    // Disk figures are shown in the unit the graph reports, unscaled.
    core::Json result = seriesEntry(
        env, id, "disk", timeRange, 1,
        [](const std::vector<double>& all, const std::vector<double>& complete) {
          return core::Json{{"current", pct(calculateRecentAverage(complete))},
                            {"average", pct(calculateAverage(all))},
                            {"peak", pct(calculateMax(all))},
                            {"trend", calculateTrendDirection(all)}};
        },
        std::move(entry));
    if (!result.is_null()) section[key] = std::move(result);
  }
  // Set last: the note wins over a disk of that name.
  if (!bound.note.empty()) section["note"] = bound.note;
  return section;
}

core::Json generateCapacityRecommendations(const core::Json& sections) {
  std::vector<std::string> statuses;
  std::vector<std::string> recommendations;
  // A failed section carries an error and no status: it neither counts towards
  // the overall status nor recommends anything.
  const auto sectionStatus = [&](const char* name, const char* warning, const char* critical) {
    const core::Json* section = mapField(sections, name);
    const auto status = section != nullptr ? textField(*section, "capacity_status") : std::nullopt;
    if (!status) return;
    statuses.push_back(*status);
    if (*status == "warning") recommendations.emplace_back(warning);
    if (*status == "critical") recommendations.emplace_back(critical);
  };
  sectionStatus("cpu", "CPU utilization is elevated (>70%). Consider reviewing workloads or planning CPU upgrade.",
                "CPU utilization is critical (>85%). Immediate action recommended: optimize workloads or upgrade "
                "hardware.");
  sectionStatus("memory",
                "Memory utilization (excluding ZFS ARC cache when known) is elevated (>70%). Consider adding more RAM "
                "or optimizing memory usage.",
                "Memory utilization (excluding ZFS ARC cache when known) is critical (>85%). Immediate action "
                "recommended: add more RAM or reduce workload.");
  if (const core::Json* network = mapField(sections, "network")) {
    // Interfaces and their series in name order, so the list is repeatable.
    for (const auto& ifaceName : [&] {
           std::set<std::string> keys;
           for (const auto& [k, v] : network->items()) keys.insert(k);
           return keys;
         }()) {
      const core::Json& iface = network->at(ifaceName);
      // The error member of a failed section is no interface.
      if (ifaceName == "error" || !iface.is_object()) continue;
      std::set<std::string> series;
      for (const auto& [k, v] : iface.items()) series.insert(k);
      for (const auto& seriesName : series) {
        const core::Json& s = iface.at(seriesName);
        // link_speed_mbps is a figure of the interface, not a series.
        if (seriesName == "link_speed_mbps" || !s.is_object()) continue;
        const auto status = textField(s, "capacity_status");
        if (!status) continue;
        statuses.push_back(*status);
        if (*status == "warning" || *status == "critical") {
          recommendations.push_back(fmt::format(
              "Network interface {} ({}) is nearing capacity. Consider upgrading link speed or load balancing.",
              ifaceName, seriesName));
        }
      }
    }
  }
  // The worst status of any section or series is the overall status.
  std::string overall = "healthy";
  if (std::find(statuses.begin(), statuses.end(), "critical") != statuses.end()) {
    overall = "critical";
  } else if (std::find(statuses.begin(), statuses.end(), "warning") != statuses.end()) {
    overall = "warning";
  }
  if (recommendations.empty())
    recommendations.emplace_back("All monitored capacity metrics are within healthy ranges.");
  return {{"recommendations", recommendations}, {"overall_status", overall}};
}

mcp::Reply handleAnalyzeCapacity(const Env& env, const core::Json& args) {
  std::string timeRange = textOrEmpty(args, "time_range");
  if (timeRange.empty()) timeRange = "MONTH";
  const std::vector<std::string> all = {"cpu", "memory", "network", "disk"};
  std::vector<std::string> metrics = all;
  // An empty list means all, as does "all" anywhere in it.
  if (const core::Json* list = member(args, "metrics"); list != nullptr && list->is_array() && !list->empty()) {
    metrics.clear();
    for (const auto& m : *list) {
      if (!m.is_string()) continue;
      if (m == "all") {
        metrics = all;
        break;
      }
      metrics.push_back(m.get<std::string>());
    }
  }
  core::Json sections = core::Json::object();
  for (const auto& metric : metrics) {
    // Each section fails alone: one unreachable graph must not hide the others.
    try {
      if (metric == "cpu") sections[metric] = analyzeCPUCapacity(env, timeRange);
      if (metric == "memory") sections[metric] = analyzeMemoryCapacity(env, timeRange);
      if (metric == "network") sections[metric] = analyzeNetworkCapacity(env, timeRange);
      if (metric == "disk") sections[metric] = analyzeDiskCapacity(env, timeRange);
    } catch (const core::Error& e) {
      sections[metric] = {{"error", e.message()}};
    }
  }
  sections["summary"] = generateCapacityRecommendations(sections);
  return mcp::Reply::Sorted(std::move(sections));
}

DatasetCapacity analyzeDatasetCapacity(const std::vector<core::Json>& rows, const std::vector<std::string>& names) {
  std::vector<core::Json> entries;
  for (const auto& row : rows) {
    core::Json d = simplifyDataset(row);
    // Counted from the full name list: the rows are only the largest datasets.
    if (d["name"].is_string()) d["children_count"] = datasetChildrenCount(d["name"].get<std::string>(), names);
    const std::optional<double> used = floatField(d, "used_bytes");
    const std::optional<double> available = floatField(d, "available_bytes");
    // Utilization of the space the dataset can reach: used / (used + available).
    if (used && available && *used + *available > 0) d["utilization_pct"] = *used / (*used + *available) * 100;
    entries.push_back(std::move(d));
  }
  // Largest first, as the server was asked to pick them.
  sortDatasets(entries, "used");
  if (static_cast<int64_t>(entries.size()) > kMaxPoolDatasets) entries.resize(kMaxPoolDatasets);
  DatasetCapacity out;
  for (auto& e : entries) out.datasets.push_back(std::move(e));
  // The larger of the two lists: either query may have seen a dataset the other
  // did not.
  out.total = static_cast<int64_t>(std::max(names.size(), rows.size()));
  return out;
}

DatasetCapacity queryPoolDatasetCapacity(const Env& env, const std::string& pool) {
  const core::Json filters = core::Json::array({datasetTypeFilter(), core::Json::array({"pool", "=", pool})});
  // All names first (small rows, no limit) for the total and the child counts;
  // then only the largest rows with their properties.
  DatasetNames names;
  try {
    names = queryDatasetNames(env.ctx, env.caller, filters);
  } catch (const core::Error& e) {
    // Both a failed call and an unreadable reply are the query's failure.
    throw core::Wrap("failed to query datasets", e);
  }
  const core::Json options = {{"extra", {{"retrieve_children", false}, {"properties", datasetCapacityFields()}}},
                              {"limit", kMaxPoolDatasets},
                              // The server picks the largest, so a pool with thousands of datasets is not
                              // fetched whole.
                              {"order_by", {"-used.parsed"}}};
  const std::vector<core::Json> rows = callRows(env, "pool.dataset.query", core::Json::array({filters, options}),
                                                "failed to query datasets", "failed to parse datasets");
  return analyzeDatasetCapacity(rows, names.names);
}

mcp::Reply handleGetPoolCapacityDetails(const Env& env, const core::Json& args) {
  const std::string filter = textOrEmpty(args, "pool_name");
  std::vector<core::Json> pools;
  for (auto& pool : decodeObjectList(env.caller.Call(env.ctx, "pool.query", core::Json::array()))) {
    if (filter.empty() || textField(pool, "name") == filter) pools.push_back(std::move(pool));
  }
  // Each pool costs two dataset queries: the first pools in the listing's
  // order, the rest counted in pools_note.
  const FanOut bound = boundFanOut(pools.size(), "pools");
  pools.resize(bound.kept);
  core::Json entries = core::Json::array();
  for (const auto& pool : pools) {
    const auto name = textField(pool, "name");
    core::Json entry = core::Json::object();
    for (const char* key : {"name", "status", "healthy"}) {
      const core::Json* v = member(pool, key);
      entry[key] = v != nullptr ? *v : core::Json(nullptr);
    }
    // A dataset failure is reported in the pool's entry; the pool's own figures
    // still show.
    try {
      const DatasetCapacity capacity = queryPoolDatasetCapacity(env, name.value_or(""));
      const auto count = static_cast<int64_t>(capacity.datasets.size());
      entry["datasets"] = capacity.datasets;
      entry["dataset_count"] = count;
      entry["total_datasets"] = capacity.total;
      // Say so when the list was cut, so a reader does not take it for the whole pool.
      if (count < capacity.total) {
        entry["datasets_note"] =
            fmt::format("Showing {} of {} datasets (largest by used space)", count, capacity.total);
      }
    } catch (const core::Error& e) {
      entry["datasets"] = core::Json::array();
      entry["datasets_error"] = e.message();
    }
    const core::Json capacity = calculatePoolCapacity(pool);
    // Without a utilization figure no warning is given; it would be a guess.
    if (const std::optional<double> used = floatField(capacity, "utilization_pct")) {
      entry["capacity_warning"] = determineCapacityStatus(*used);
    }
    entry["capacity"] = capacity;
    entries.push_back(std::move(entry));
  }
  core::Json reply = {{"pools", entries},
                      {"note",
                       "Historical capacity trends are not available from Velmora API. This shows current snapshot "
                       "only. For growth trend analysis, query this tool periodically and track results "
                       "externally."}};
  // Beside the fixed note, as each pool's datasets_note stands beside its list.
  if (!bound.note.empty()) reply["pools_note"] = bound.note;
  return mcp::Reply::Sorted(std::move(reply));
}

ToolTable capacityTools() {
  core::Json timeRange = prop("string",
                              "Historical time range for trend analysis (default: MONTH, about 30 days; note the "
                              "get_*_metrics tools default to HOUR). The range used is returned as time_range in each "
                              "section");
  timeRange["enum"] = {"DAY", "WEEK", "MONTH", "YEAR"};
  timeRange["default"] = "MONTH";
  core::Json metrics = {{"type", "array"},
                        {"items", {{"type", "string"}, {"enum", {"cpu", "memory", "network", "disk", "all"}}}},
                        {"description", "Metrics to analyze (default: all)"}};
  return {
      {.name = "analyze_capacity",
       .safety = kRead,
       .description = "Analyze system capacity utilization and trends for capacity planning. Provides utilization "
                      "percentages, growth rates, and projections based on historical metrics. Includes CPU, "
                      "memory, network, and disk I/O analysis.",
       .schema = objectSchema({{"time_range", timeRange}, {"metrics", metrics}}),
       .handle = handleAnalyzeCapacity},
      {.name = "get_pool_capacity_details",
       .safety = kRead,
       .description = "Get detailed pool and dataset capacity information with utilization analysis. Returns "
                      "current capacity snapshot with breakdown by dataset. Note: Historical capacity trends are "
                      "not available from Velmora API; use Netdata graphs if available.",
       .schema = objectSchema({{"pool_name", prop("string", "Optional: Specific pool to analyze")}}),
       .handle = handleGetPoolCapacityDetails},
  };
}

}  // namespace tools

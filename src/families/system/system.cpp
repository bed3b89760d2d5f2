#include "families/system/system.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "families/system/reboot.h"
#include "families/system/updates.h"
#include "internal/core/text.h"
#include "tools/calls.h"
#include "tools/capped_list.h"
#include "tools/members.h"
#include "tools/output_allowlist.h"
#include "tools/reply.h"
#include "tools/reporting.h"
#include "tools/schema.h"

namespace tools {
namespace {

// Usage above these shares earns a warning line; strictly above, so 70.0
// itself is still fine.
constexpr double kCriticalPct = 85;
constexpr double kElevatedPct = 70;

// [[{"name": name, "identifier": null}], {"unit": "HOUR"}]: one graph over
// the last hour.
core::Json hourGraphParams(const char* name) {
  return core::Json::array(
      {core::Json::array({core::Json{{"name", name}, {"identifier", nullptr}}}), core::Json{{"unit", "HOUR"}}});
}

// The first graph of a reporting.get_data answer; none when the call fails
// or answers nothing usable, as every reporting source of the health check
// is optional.
std::optional<core::Json> firstGraph(const core::Context& ctx, velmora::Caller& client, const char* name) {
  try {
    std::vector<core::Json> graphs = decodeObjectList(client.Call(ctx, "reporting.get_data", hourGraphParams(name)));
    if (graphs.empty()) return std::nullopt;
    return std::move(graphs.front());
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

// "<label> critical: 91.0%" above 85, "<label> elevated: ..." above 70.
std::optional<std::string> usageLine(std::string_view label, double pct, std::string_view suffix = "") {
  if (pct > kCriticalPct) return fmt::format("{} critical: {:.1f}%{}", label, pct, suffix);
  if (pct > kElevatedPct) return fmt::format("{} elevated: {:.1f}%{}", label, pct, suffix);
  return std::nullopt;
}

std::optional<std::string> cpuLine(const core::Context& ctx, velmora::Caller& client) {
  const std::optional<core::Json> graph = firstGraph(ctx, client, "cpu");
  // No CPU graph (a fresh install, reporting off) means no CPU line.
  if (!graph) return std::nullopt;
  // The column is found by its legend name rather than assumed to come
  // first.
  const std::vector<double> values = columnPoints(*graph, legendColumn(legendNames(*graph), "cpu"), true);
  if (values.empty()) return std::nullopt;
  return usageLine("CPU utilization", calculateAverage(values));
}

// 0 when unknown, which makes the memory check skip itself rather than
// divide by nothing.
double physicalMemory(const core::Context& ctx, velmora::Caller& client) {
  try {
    return floatField(decodeObject(client.Call(ctx, "system.info", core::Json::array())), "physmem").value_or(0);
  } catch (const core::Error&) {
    return 0;
  }
}

struct MemoryFinding {
  std::optional<std::string> line;
  bool arcUnchecked = false;  // the ARC sample was used without an age check
};

// Memory in use, without the ZFS ARC when its current size is known: the
// ARC gives memory back on demand, so counting it as used would raise a
// false alarm on every busy file server.
MemoryFinding memoryFinding(const core::Context& ctx, velmora::Caller& client) {
  MemoryFinding out;
  const double total = physicalMemory(ctx, client);
  if (total <= 0) return out;
  const std::optional<core::Json> graph = firstGraph(ctx, client, "memory");
  if (!graph) return out;
  AvailableMemory memory;
  try {
    memory = availableMemorySamples(*graph);
  } catch (const core::Error&) {
    return out;
  }
  double available = calculateAverage(memory.values);
  std::string label = "Memory utilization";
  std::string suffix = " (may include ZFS ARC cache)";
  try {
    const ArcBytes arc = currentArcBytes(ctx, client, nasReferenceTime(*graph));
    // The ARC size is a current value, so it is added to the current
    // available memory, not to the hour's mean.
    available = memory.current + arc.bytes;
    label = "Memory utilization excluding ZFS ARC";
    suffix.clear();
    out.arcUnchecked = !arc.ageConfirmed;
  } catch (const core::Error&) {
    // A stale or unreadable ARC sample: the mean of the available memory,
    // with the words that it may count the ARC as used.
  }
  out.line = usageLine(label, memoryUsedPct(total, available), suffix);
  return out;
}

std::vector<std::string> poolLines(const core::Context& ctx, velmora::Caller& client) {
  std::vector<core::Json> pools;
  try {
    pools = decodeObjectList(client.Call(ctx, "pool.query", core::Json::array()));
  } catch (const core::Error&) {
    return {};
  }
  std::vector<std::string> lines;
  for (const core::Json& pool : pools) {
    // A pool without a readable size (offline, faulted) gives no percentage
    // and no line; its state is the alerts' business.
    const std::optional<double> pct = floatField(calculatePoolCapacity(pool), "utilization_pct");
    if (!pct) continue;
    if (std::optional<std::string> line =
            usageLine(fmt::format("Pool '{}' capacity", textOrEmpty(pool, "name")), *pct)) {
      lines.push_back(std::move(*line));
    }
  }
  return lines;
}

struct DirectoryFinding {
  core::Json status;  // the status record, or null
  std::optional<std::string> line;
};

DirectoryFinding directoryFinding(const core::Context& ctx, velmora::Caller& client) {
  DirectoryFinding out;
  try {
    core::Json status = core::Parse(client.Call(ctx, "directoryservices.status", core::Json::array()));
    // Anything but a record means no directory service is configured.
    if (!status.is_object()) return out;
    out.status = std::move(status);
  } catch (const core::Error&) {
    return out;
  }
  const std::optional<std::string> state = textField(out.status, "status");
  if (state == "FAULTED") {
    const std::string type = textOrEmpty(out.status, "type");
    const std::string message = textOrEmpty(out.status, "status_msg");
    out.line = fmt::format("CRITICAL: Directory service ({}) is FAULTED: {}", type.empty() ? "directory service" : type,
                           message.empty() ? "connection error" : message);
  } else if (state == "JOINING" || state == "LEAVING") {
    // A join or leave in progress is worth a line, not an alarm.
    out.line = fmt::format("Directory service operation in progress: {}", *state);
  }
  return out;
}

bool criticalLevel(const core::Json& alert) {
  // Compared case-blind (ASCII, so a locale cannot change it): a level sent
  // in lower case still counts.
  const std::string level = core::ToUpper(textOrEmpty(alert, "level"));
  return level == "ALERT" || level == "CRITICAL" || level == "EMERGENCY";
}

core::Json noArguments() { return objectSchema(core::Json::object()); }

}  // namespace

core::Json systemInfoRecord(const Env& env) {
  return callObject(env, "system.info", core::Json::array(), "failed to get system info",
                    "failed to parse system info");
}

// Each finding adds its word in a fixed order, so the verdict names
// every kind of finding at once.
std::string healthVerdict(bool activeAlerts, bool runningJobs, bool warningLines) {
  std::string verdict = "OK";
  if (activeAlerts) verdict = "ALERTS_PRESENT";
  if (runningJobs) verdict = verdict == "OK" ? "ACTIVE_TASKS" : "ALERTS_AND_ACTIVE_TASKS";
  if (warningLines) verdict = verdict == "OK" ? "CAPACITY_WARNINGS" : verdict + "_AND_CAPACITY";
  return verdict;
}

mcp::Reply handleSystemInfo(const Env& env, const core::Json&) {
  const std::string raw = env.caller.Call(env.ctx, "system.info", core::Json::array());
  core::Json info;
  try {
    info = decodeObject(raw);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to parse response", e);
  }
  // Timestamps come as epoch objects; they are shown as dates.
  return mcp::Reply::Sorted(readableDatesMap(info));
}

mcp::Reply handleSystemHealth(const Env& env, const core::Json&) {
  // Alerts and running jobs are the core of the verdict: without them the
  // tool fails. Every later source is optional and only adds a line.
  const std::string rawAlerts = env.caller.Call(env.ctx, "alert.list", core::Json::array());
  std::vector<core::Json> alerts;
  try {
    alerts = decodeObjectList(rawAlerts);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to parse alerts", e);
  }
  // Only running jobs matter to health; finished ones would crowd the reply.
  const core::Json runningFilter =
      core::Json::array({core::Json::array({core::Json::array({"state", "=", "RUNNING"})})});
  const std::vector<core::Json> jobs =
      callRows(env, "core.get_jobs", runningFilter, "failed to get jobs", "failed to parse jobs");
  core::Json activeJobs = core::Json::array();
  for (const core::Json& job : jobs) {
    core::Json entry = {{"id", copied(job, "id")},
                        {"method", copied(job, "method")},
                        {"state", copied(job, "state")},
                        {"description", copied(job, "description")}};
    // Kept as it is, null included, but only when the job has one.
    if (const core::Json* progress = member(job, "progress")) entry["progress"] = *progress;
    activeJobs.push_back(std::move(entry));
  }

  // The optional sources each swallow their own failure, so one broken
  // source costs only its own line.
  std::vector<std::string> warnings;
  // CPU, memory, pools, directory: the lines appear in this order.
  if (std::optional<std::string> line = cpuLine(env.ctx, env.caller)) warnings.push_back(std::move(*line));
  const MemoryFinding memory = memoryFinding(env.ctx, env.caller);
  if (memory.line) warnings.push_back(*memory.line);
  for (std::string& line : poolLines(env.ctx, env.caller)) warnings.push_back(std::move(line));
  DirectoryFinding directory = directoryFinding(env.ctx, env.caller);
  if (directory.line) warnings.push_back(*directory.line);

  core::Json active = core::Json::array();
  int64_t dismissed = 0, critical = 0;
  for (const core::Json& alert : alerts) {
    // Dismissed alerts were already seen to, so they are only counted.
    if (isTrue(alert, "dismissed")) {
      ++dismissed;
      continue;
    }
    if (criticalLevel(alert)) ++critical;
    active.push_back(readableDates(alert));
  }

  core::Json reply = {{"active_jobs", activeJobs},
                      {"alert_count", static_cast<int64_t>(active.size())},
                      {"alerts", active},
                      {"capacity_warnings", warnings},
                      {"critical_alert_count", critical},
                      {"directory_service", std::move(directory.status)},
                      {"dismissed_alert_count", dismissed},
                      {"health_check", healthVerdict(!active.empty(), !activeJobs.empty(), !warnings.empty())},
                      {"job_count", static_cast<int64_t>(activeJobs.size())}};
  // Said in the reply so a reader knows the memory line rests on an
  // unaged sample.
  if (memory.arcUnchecked) {
    reply["arc_freshness_note"] =
        "The Velmora reporting data had no reference timestamp, so the age of the ZFS ARC sample could not be "
        "checked; it was used as is.";
  }
  return mcp::Reply::Sorted(reply);
}

mcp::Reply handleCheckUpdates(const Env& env, const core::Json&) {
  // Each version is allow-listed: the middleware's record carries more
  // than a caller needs.
  const std::vector<core::Json> updates =
      callRows(env, "update.available_versions", core::Json::array(), "failed to check for updates",
               "failed to parse update information", kAvailableUpdateFields);
  CappedList out;
  for (const core::Json& update : updates) {
    if (!out.open()) break;
    out.add(simplifyAvailableVersion(update));
  }
  return mcp::Reply::Sorted(out.take());
}

mcp::Reply handleUpdateStatus(const Env& env, const core::Json&) {
  std::string raw;
  try {
    raw = env.caller.Call(env.ctx, "update.status", core::Json::array());
  } catch (const core::Error& e) {
    throw core::Wrap("failed to get update status", e);
  }
  core::Json status;
  try {
    status = core::Parse(raw);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to parse update status", e);
  }
  // The status is passed through whole: its shape varies with the
  // update's phase.
  return mcp::Reply::Sorted(status);
}

ToolTable systemTools() {
  ToolTable table = {
      {.name = "system_info",
       .safety = kRead,
       .description = "Get Velmora system information including version, hostname, and platform details",
       .schema = noArguments(),
       .handle = handleSystemInfo},
      {.name = "system_health",
       .safety = kRead,
       .description = "Get system health status including alerts and diagnostics",
       .schema = noArguments(),
       .handle = handleSystemHealth},
      {.name = "check_updates",
       .safety = kRead,
       .description = "Check for available Velmora system updates. Returns allow-listed fields for each available "
                      "version (train, version, release notes and URL).",
       .schema = noArguments(),
       .handle = handleCheckUpdates},
  };
  for (ToolRecord& r : updateTools()) table.push_back(std::move(r));
  table.push_back({.name = "update_status",
                   .safety = kRead,
                   .description = "Get current Velmora system update status and progress",
                   .schema = noArguments(),
                   .handle = handleUpdateStatus});
  for (ToolRecord& r : rebootTools()) table.push_back(std::move(r));
  return table;
}

}  // namespace tools

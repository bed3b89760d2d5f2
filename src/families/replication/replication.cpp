#include "families/replication/replication.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "families/storage/storage_helpers.h"
#include "internal/core/text.h"
#include "internal/mwtime/mwtime.h"
#include "tasks/jobsummary.h"
#include "tools/members.h"
#include "tools/registry.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

using core::Json;

const std::vector<std::string_view> kTaskScheduleFields = {"minute", "hour", "dom", "month", "dow", "begin", "end"};
const std::vector<std::string_view> kTaskProgressFields = {"dataset",         "snapshot",   "snapshots_sent",
                                                           "snapshots_total", "bytes_sent", "bytes_total"};
const std::vector<std::string_view> kJobProgressFields = {"percent", "description"};
const std::vector<std::string_view> kReplicationFields = {"id",
                                                          "name",
                                                          "enabled",
                                                          "direction",
                                                          "transport",
                                                          "source_datasets",
                                                          "target_dataset",
                                                          "recursive",
                                                          "exclude",
                                                          "replicate",
                                                          "auto",
                                                          "only_matching_schedule",
                                                          "naming_schema",
                                                          "also_include_naming_schema",
                                                          "name_regex",
                                                          "readonly",
                                                          "allow_from_scratch",
                                                          "hold_pending_snapshots",
                                                          "encryption",
                                                          "encryption_inherit",
                                                          "sudo",
                                                          "netcat_active_side",
                                                          "compression",
                                                          "speed_limit",
                                                          "retries",
                                                          "properties",
                                                          "properties_exclude",
                                                          "large_block",
                                                          "compressed",
                                                          "embed"};
const std::vector<std::string_view> kBoundSnapshotTaskFields = {"id", "dataset", "recursive", "naming_schema",
                                                                "enabled"};
const std::vector<std::string_view> kSnapshotTaskFields = {"id",      "dataset",       "recursive",   "exclude",
                                                           "enabled", "naming_schema", "allow_empty", "vmware_sync"};

// A task state shows at most this many warnings.
constexpr size_t kMaxStateWarnings = 20;

constexpr std::string_view kTimezoneNote = "NAS timezone unavailable; times are shown in UTC";

// The members of keys that source has, values unchanged (null included).
Json pickPresent(const Json& source, const std::vector<std::string_view>& keys) {
  Json out = Json::object();
  for (const std::string_view key : keys) {
    if (const Json* v = member(source, key)) out[std::string(key)] = *v;
  }
  return out;
}

std::string nonEmptyText(const Json& object, std::string_view key) { return textOrEmpty(object, key); }

// Why a schedule runs when it does, in one line.
std::string scheduleHuman(const Json& schedule) {
  std::string line = formatCronSchedule(&schedule);
  const std::string month = nonEmptyText(schedule, "month");
  if (!month.empty() && month != "*") line += fmt::format(" (months: {})", month);
  const std::string begin = nonEmptyText(schedule, "begin");
  const std::string end = nonEmptyText(schedule, "end");
  // The whole day is the default window and goes unsaid.
  if (!begin.empty() && !end.empty() && !(begin == "00:00" && end == "23:59")) {
    line += fmt::format(", only between {} and {}", begin, end);
  }
  return line;
}

std::string replicationTrigger(const Json& row, const Json& bound) {
  if (!isTrue(row, "auto")) return "manual only (auto is off)";
  if (bound.empty()) {
    const Json* schedule = member(row, "schedule");
    if (schedule != nullptr && !schedule->is_null()) return "runs on its own schedule";
    return "automatic, but has no schedule and no bound periodic snapshot task";
  }
  std::vector<std::string> ids;
  for (const auto& task : bound) ids.push_back(defaultText(copied(task, "id")));
  return fmt::format("runs after periodic snapshot task(s) {}; it ships existing snapshots and does not create any",
                     joinComma(ids));
}

Json replicationRetention(const Json& row) {
  Json retention = {{"policy", copied(row, "retention_policy")}};
  if (textOrEmpty(row, "retention_policy") == "CUSTOM") {
    retention["lifetime_value"] = copied(row, "lifetime_value");
    retention["lifetime_unit"] = copied(row, "lifetime_unit");
  }
  if (const Json* lifetimes = member(row, "lifetimes");
      lifetimes != nullptr && lifetimes->is_array() && !lifetimes->empty()) {
    retention["additional_lifetimes"] = static_cast<int64_t>(lifetimes->size());
  }
  return retention;
}

Json currentJob(const Json& job) {
  Json out = pickPresent(job, {"id", "state"});
  if (const Json* progress = mapField(job, "progress")) {
    Json p = pickPresent(*progress, kJobProgressFields);
    if (const Json* d = member(p, "description")) {
      if (const auto bounded = boundTaskText(*d)) p["description"] = *bounded;
    }
    if (!p.empty()) out["progress"] = std::move(p);
  }
  return out;
}

// The coverage of a recursive task, given its pool's dataset names or the
// error that reading them ended with.
std::optional<Json> snapshotTaskCoverage(const core::Context& ctx, velmora::Caller& client, const Json& row,
                                         const std::vector<std::string>& names, const std::optional<std::string>& err) {
  if (!isTrue(row, "recursive")) return std::nullopt;
  if (err) return Json{{"error", "dataset list unavailable: " + *err}};
  const std::vector<std::string> covered =
      coveredDatasets(textOrEmpty(row, "dataset"), true, stringList(member(row, "exclude")), names);
  Json coverage = {{"datasets_covered", static_cast<int64_t>(covered.size())},
                   {"datasets", stringsToJson(capStrings(covered))}};
  if (covered.size() > kListCap) coverage["datasets_truncated"] = true;
  if (covered.empty()) {
    coverage["note"] = "The task's dataset does not exist";
    return coverage;
  }
  const Json* state = mapField(row, "state");
  const auto last = lastSnapshotName(state != nullptr ? textOrEmpty(*state, "last_snapshot") : "");
  if (!last) {
    coverage["note"] = "The task has no recorded last snapshot, so coverage of its last run cannot be checked";
    return coverage;
  }
  // Every covered dataset is asked about, not only the ones shown.
  const Json params = Json::array({Json::array({Json::array({"dataset", "in", stringsToJson(covered)}),
                                                Json::array({"snapshot_name", "=", last->name})}),
                                   {{"extra", {{"properties", {"createtxg"}}}}}});
  std::string raw;
  try {
    raw = client.Call(ctx, "pool.snapshot.query", params);
  } catch (const core::Error& e) {
    coverage["error"] = "snapshot lookup failed: " + boundedErr(e);
    return coverage;
  }
  std::vector<Json> rows;
  try {
    rows = decodeObjectList(raw);
  } catch (const core::Error&) {
    coverage["error"] = "snapshot lookup returned an unexpected result";
    return coverage;
  }
  std::set<std::string> have;
  for (const auto& r : rows) {
    if (const auto d = textField(r, "dataset")) have.insert(*d);
  }
  std::vector<std::string> missing;
  for (const auto& d : covered) {
    if (have.count(d) == 0) missing.push_back(d);
  }
  coverage["last_run_snapshot"] = last->name;
  coverage["datasets_with_last_run_snapshot"] = static_cast<int64_t>(covered.size() - missing.size());
  coverage["datasets_missing_last_run_snapshot"] = stringsToJson(capStrings(missing));
  if (missing.size() > kListCap) coverage["datasets_missing_truncated"] = true;
  if (!missing.empty()) {
    std::string note = fmt::format(
        "{} covered dataset(s) have no @{} snapshot: they were created (or un-excluded) after the last run, or that "
        "snapshot was removed. They have nothing for a replication of this task to send until the task runs again",
        missing.size(), last->name);
    // Every dataset missing it at once is more likely a race with a removal
    // than a gap.
    if (covered.size() >= 2 && missing.size() == covered.size()) {
      note +=
          ". No covered dataset has it, which can also mean a dataset was removed while this was being read: query "
          "again to confirm";
    }
    coverage["note"] = note;
  }
  return coverage;
}

// The page's note: a shortened or unknown total, then the further notes.
std::string pageNote(const TaskPage& page, size_t count, std::string_view shown, std::string_view unknown) {
  if (!page.totalKnown) return std::string(unknown);
  if (static_cast<int64_t>(count) < page.total) return fmt::format(fmt::runtime(shown), count, page.total);
  return "";
}

}  // namespace

std::optional<SnapshotName> lastSnapshotName(std::string_view full) {
  const size_t at = full.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == full.size()) return std::nullopt;
  return SnapshotName{std::string(full.substr(0, at)), std::string(full.substr(at + 1))};
}

namespace {
// name equals root or lies below it.
bool atOrBelow(std::string_view name, std::string_view root) {
  return name == root || (name.size() > root.size() && name.starts_with(root) && name[root.size()] == '/');
}
}  // namespace

std::vector<std::string> coveredDatasets(const std::string& dataset, bool recursive,
                                         const std::vector<std::string>& excludes,
                                         const std::vector<std::string>& names) {
  if (!recursive) return {dataset};
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (!atOrBelow(name, dataset)) continue;
    const bool excluded =
        std::any_of(excludes.begin(), excludes.end(), [&](const std::string& ex) { return atOrBelow(name, ex); });
    if (!excluded) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> boundTaskText(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return tasks::BoundText(value.get_ref<const std::string&>(), kTaskTextBytes).text;
}

std::string boundedErr(const core::Error& err) { return tasks::BoundText(err.message(), kTaskTextBytes).text; }

std::vector<std::string> capStrings(const std::vector<std::string>& list, size_t n) {
  if (list.size() <= n) return list;
  return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::optional<int64_t> intID(const Json& value) { return truncatedInt(value); }

std::vector<std::string> stringList(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& v : *value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

Json stringsToJson(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

std::string datasetPool(std::string_view dataset) { return std::string(dataset.substr(0, dataset.find('/'))); }

Json taskIDFilter(const Json& args) {
  Json filters = Json::array();
  if (const Json* id = member(args, "task_id"); id != nullptr && id->is_number()) {
    filters.push_back(Json::array({"id", "=", truncatedInt(*id).value_or(0)}));
  }
  return filters;
}

std::string defaultText(const Json& value) {
  if (value.is_null()) return "<nil>";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Integers exactly as received: the double path would round a large id.
  if (value.is_number_integer()) return value.dump();
  if (const std::optional<double> d = core::NumberValue(value)) return core::FormatDouble(*d);
  return core::EncodeCompact(value);
}

std::string joinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

Json withMinimum(Json property, int64_t minimum) {
  property["minimum"] = minimum;
  return property;
}

Json withDefault(Json property, Json value) {
  property["default"] = std::move(value);
  return property;
}

Json taskSchedule(const Json* schedule) {
  if (schedule == nullptr || !schedule->is_object()) return nullptr;
  Json out = pickPresent(*schedule, kTaskScheduleFields);
  out["human"] = scheduleHuman(*schedule);
  return out;
}

Json simplifyTaskState(const Json* state, const Location& loc) {
  if (state == nullptr || !state->is_object()) return {{"state", "UNKNOWN"}};
  const std::string name = textOrEmpty(*state, "state");
  Json out = {{"state", name.empty() ? "UNKNOWN" : name}};
  if (const Json* dt = member(*state, "datetime")) {
    const mwtime::Normalized n = mwtime::Normalize(*dt);
    if (n.seconds > 0) {
      out["datetime"] = formatInLocation(n.seconds, &loc);
    } else if (!n.text.empty()) {
      out["datetime"] = n.text;
    }
  }
  for (const char* key : {"error", "reason"}) {
    if (const Json* v = member(*state, key)) {
      if (const auto bounded = boundTaskText(*v)) out[key] = *bounded;
    }
  }
  if (const Json* warnings = member(*state, "warnings");
      warnings != nullptr && warnings->is_array() && !warnings->empty()) {
    Json shown = Json::array();
    for (const auto& w : *warnings) {
      if (shown.size() == kMaxStateWarnings) break;
      if (const auto bounded = boundTaskText(w)) shown.push_back(*bounded);
    }
    out["warnings"] = std::move(shown);
    if (warnings->size() > kMaxStateWarnings) out["warnings_total"] = static_cast<int64_t>(warnings->size());
  }
  const std::string last = textOrEmpty(*state, "last_snapshot");
  out["last_snapshot"] = last.empty() ? Json(nullptr) : Json(last);
  if (const Json* progress = mapField(*state, "progress")) {
    Json p = pickPresent(*progress, kTaskProgressFields);
    if (!p.empty()) out["progress"] = std::move(p);
  }
  return out;
}

Json simplifyReplication(const Json& row, const Location& loc) {
  Json out = pickPresent(row, kReplicationFields);
  // The credentials themselves never leave the server; their id names them.
  if (const Json* ssh = mapField(row, "ssh_credentials")) {
    if (const Json* id = member(*ssh, "id"); id != nullptr && id->is_number()) {
      out["ssh_connection_id"] = intID(*id).value_or(0);
    }
  }
  out["schedule"] = taskSchedule(member(row, "schedule"));
  if (const Json* restrict = mapField(row, "restrict_schedule")) out["restrict_schedule"] = taskSchedule(restrict);
  Json bound = Json::array();
  if (const Json* tasks = member(row, "periodic_snapshot_tasks"); tasks != nullptr && tasks->is_array()) {
    for (const auto& t : *tasks) {
      if (t.is_object()) bound.push_back(pickPresent(t, kBoundSnapshotTaskFields));
    }
  }
  out["trigger"] = replicationTrigger(row, bound);
  out["bound_snapshot_tasks"] = std::move(bound);
  out["retention"] = replicationRetention(row);
  out["last_run"] = simplifyTaskState(member(row, "state"), loc);
  if (const Json* job = mapField(row, "job")) out["current_job"] = currentJob(*job);
  return out;
}

Json simplifySnapshotTask(const Json& row, const Location& loc) {
  Json out = pickPresent(row, kSnapshotTaskFields);
  out["schedule"] = taskSchedule(member(row, "schedule"));
  Json retention = {{"lifetime_value", copied(row, "lifetime_value")}, {"lifetime_unit", copied(row, "lifetime_unit")}};
  const Json* value = member(row, "lifetime_value");
  if (value != nullptr && value->is_number()) {
    if (const auto unit = textField(row, "lifetime_unit")) {
      retention["human"] = fmt::format("{} {}(s)", truncatedInt(*value).value_or(0), core::ToLower(*unit));
    }
  }
  out["retention"] = std::move(retention);
  Json lastRun = simplifyTaskState(member(row, "state"), loc);
  out["last_snapshot"] = copied(lastRun, "last_snapshot");
  out["last_run"] = std::move(lastRun);
  return out;
}

TaskPage queryTaskPage(const core::Context& ctx, velmora::Caller& client, const std::string& method,
                       const Json& filters, int64_t limit) {
  const Json params = Json::array({filters, {{"order_by", {"id"}}, {"limit", limit}}});
  const std::string raw = client.Call(ctx, method, params);
  TaskPage page;
  try {
    page.rows = decodeObjectList(raw);
  } catch (const core::Error& e) {
    throw core::Wrap("unexpected result", e);
  }
  if (static_cast<int64_t>(page.rows.size()) > limit) page.rows.resize(static_cast<size_t>(limit));
  if (static_cast<int64_t>(page.rows.size()) < limit) {
    page.total = static_cast<int64_t>(page.rows.size());
    page.totalKnown = true;
    return page;
  }
  // A full page may hide more rows: only then is the total worth a query.
  const QueryCount count = queryCount(ctx, client, method, filters);
  page.total = count.count;
  page.totalKnown = count.ok;
  return page;
}

std::map<int64_t, std::vector<int64_t>> boundReplications(const core::Context& ctx, velmora::Caller& client) {
  const std::string raw = client.Call(ctx, "replication.query", Json::array({Json::array(), {{"order_by", {"id"}}}}));
  std::vector<Json> rows;
  try {
    rows = decodeObjectList(raw);
  } catch (const core::Error&) {
    throw core::Error("unexpected replication.query result");
  }
  std::map<int64_t, std::vector<int64_t>> bound;
  for (const auto& row : rows) {
    const Json* id = member(row, "id");
    if (id == nullptr || !id->is_number()) continue;
    const Json* tasks = member(row, "periodic_snapshot_tasks");
    if (tasks == nullptr || !tasks->is_array()) continue;
    for (const auto& t : *tasks) {
      const Json* taskId = member(t, "id");
      if (taskId != nullptr && taskId->is_number()) bound[*intID(*taskId)].push_back(*intID(*id));
    }
  }
  return bound;
}

std::string handleQueryReplications(const core::Context& ctx, velmora::Caller& client, const Json& args) {
  const Json filters = taskIDFilter(args);
  const QueryLimit limit = queryLimit(args);
  TaskPage page;
  try {
    page = queryTaskPage(ctx, client, "replication.query", filters, limit.limit);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to query replication tasks", e);
  }
  if (!filters.empty() && page.rows.empty()) {
    throw core::Error(fmt::format("replication task {} not found", filters[0][2].get<int64_t>()));
  }
  const NasZone zone = nasTimezone(ctx, client);
  Json entries = Json::array();
  for (const auto& row : page.rows) entries.push_back(simplifyReplication(row, zone.location));
  Json reply = {{"replications", entries}, {"count", static_cast<int64_t>(entries.size())}};
  if (page.totalKnown) reply["total_replications"] = page.total;
  std::string note = pageNote(page, entries.size(), "Showing {} of {} replication tasks (limited)",
                              "Replication task total is unknown; the count query failed");
  if (limit.capped) note = joinNote(note, "limit was capped to 1000");
  if (!note.empty()) reply["note"] = note;
  if (zone.fallback) reply["timezone_note"] = kTimezoneNote;
  return marshalSorted(reply);
}

std::string handleQuerySnapshotTasks(const core::Context& ctx, velmora::Caller& client, const Json& args) {
  Json filters = taskIDFilter(args);
  const bool byId = !filters.empty();
  const std::string dataset = textOrEmpty(args, "dataset");
  if (!dataset.empty()) filters.push_back(Json::array({"dataset", "=", dataset}));
  const QueryLimit limit = queryLimit(args);
  TaskPage page;
  try {
    page = queryTaskPage(ctx, client, "pool.snapshottask.query", filters, limit.limit);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to query periodic snapshot tasks", e);
  }
  if (byId && page.rows.empty()) {
    throw core::Error(fmt::format("periodic snapshot task {} not found", filters[0][2].get<int64_t>()));
  }

  // Each pool's dataset list is read once, however many recursive tasks it
  // holds; a failure is kept and not retried within the call.
  struct PoolNames {
    std::vector<std::string> names;
    std::optional<std::string> err;
  };
  std::map<std::string, PoolNames> pools;
  for (const auto& row : page.rows) {
    const std::string taskDataset = textOrEmpty(row, "dataset");
    if (!isTrue(row, "recursive") || taskDataset.empty()) continue;
    const std::string pool = datasetPool(taskDataset);
    if (pools.count(pool) != 0) continue;
    PoolNames& entry = pools[pool];
    try {
      entry.names =
          queryDatasetNames(ctx, client, Json::array({datasetTypeFilter(), Json::array({"pool", "=", pool})})).names;
    } catch (const core::Error& e) {
      entry.err = boundedErr(e);
    }
  }
  std::optional<std::map<int64_t, std::vector<int64_t>>> bound;
  try {
    bound = boundReplications(ctx, client);
  } catch (const core::Error&) {
    bound.reset();
  }
  const NasZone zone = nasTimezone(ctx, client);

  Json entries = Json::array();
  for (const auto& row : page.rows) {
    Json entry = simplifySnapshotTask(row, zone.location);
    const auto pool = pools.find(datasetPool(textOrEmpty(row, "dataset")));
    static const PoolNames kNone;
    const PoolNames& names = pool != pools.end() ? pool->second : kNone;
    if (auto coverage = snapshotTaskCoverage(ctx, client, row, names.names, names.err)) {
      entry["coverage"] = std::move(*coverage);
    }
    if (bound) {
      Json ids = Json::array();
      if (const Json* id = member(row, "id"); id != nullptr && id->is_number()) {
        if (const auto it = bound->find(*intID(*id)); it != bound->end()) {
          for (const int64_t r : it->second) ids.push_back(r);
        }
      }
      entry["bound_replications"] = std::move(ids);
    }
    entries.push_back(std::move(entry));
  }
  Json reply = {{"snapshot_tasks", entries}, {"count", static_cast<int64_t>(entries.size())}};
  if (!dataset.empty()) reply["dataset_filter"] = dataset;
  if (page.totalKnown) reply["total_snapshot_tasks"] = page.total;
  std::string note = pageNote(page, entries.size(), "Showing {} of {} periodic snapshot tasks (limited)",
                              "Periodic snapshot task total is unknown; the count query failed");
  if (limit.capped) note = joinNote(note, "limit was capped to 1000");
  if (!bound) note = joinNote(note, "bound replication tasks are unknown: replication.query failed");
  if (!note.empty()) reply["note"] = note;
  if (zone.fallback) reply["timezone_note"] = kTimezoneNote;
  return marshalSorted(reply);
}

void registerReplicationTools(Registry& registry) {
  registry.addRead(
      {"query_replications",
       "List the configured ZFS replication tasks: direction (PUSH/PULL), transport, source datasets, target dataset, "
       "recursion, the schedule or the periodic snapshot tasks the task is bound to, the retention policy and the "
       "last run (state, time, error, warnings, last snapshot sent). SSH connection details are not returned; only "
       "the keychain connection id is. Use 'task_id' for one task and 'limit' to bound the list (default: 50, "
       "maximum: 1000).",
       objectSchema({{"task_id", withMinimum(prop("integer",
                                                  "Optional: Replication task id (from this tool) to return only "
                                                  "that task"),
                                             1)},
                     {"limit", withMinimum(prop("integer",
                                                "Optional: Maximum number of tasks to return (default: 50, maximum: "
                                                "1000)"),
                                           1)}}),
       std::nullopt},
      handleQueryReplications);
  registry.addRead(
      {"query_snapshot_tasks",
       "List periodic snapshot tasks: dataset, recursion and excludes, naming schema, schedule, retention, the last "
       "run and last_snapshot (the snapshot the task last created, which proves it ran). For a recursive task, "
       "coverage lists the datasets the task covers today and which of them have no snapshot from the last run (for "
       "example children created after it ran), so that a gap in what a replication will ship is visible. "
       "bound_replications lists the replication tasks that run after this task. Use 'task_id' for one task, "
       "'dataset' for an exact dataset, and 'limit' to bound the list (default: 50, maximum: 1000).",
       objectSchema({{"task_id", withMinimum(prop("integer",
                                                  "Optional: Periodic snapshot task id (from this tool) to return "
                                                  "only that task"),
                                             1)},
                     {"dataset", prop("string", "Optional: Return only tasks on this dataset (exact match)")},
                     {"limit", withMinimum(prop("integer",
                                                "Optional: Maximum number of tasks to return (default: 50, maximum: "
                                                "1000)"),
                                           1)}}),
       std::nullopt},
      handleQuerySnapshotTasks);
}

}  // namespace tools

#include "families/replication/replication.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "families/common/dataset_queries.h"
#include "internal/core/text.h"
#include "internal/mwtime/mwtime.h"
#include "tasks/jobsummary.h"
#include "tools/calls.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

using core::Json;

// Only these members of each row reach the reply: rows carry more than a
// reader needs, and some of it (credentials) must not be shown.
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
    // A member present with null stays null, so a reader can tell "not set"
    // from "not returned".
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
  // A window needs both ends; with one missing none is shown.
  if (!begin.empty() && !end.empty() && !(begin == "00:00" && end == "23:59")) {
    line += fmt::format(", only between {} and {}", begin, end);
  }
  return line;
}

std::string replicationTrigger(const Json& row, const Json& bound) {
  // auto off wins over everything else: such a task never starts by itself.
  if (!isTrue(row, "auto")) return "manual only (auto is off)";
  if (bound.empty()) {
    const Json* schedule = member(row, "schedule");
    // A schedule of its own makes the task independent of any snapshot task.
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
  // Only a custom policy has a lifetime of its own; the others carry none
  // to show.
  if (textOrEmpty(row, "retention_policy") == "CUSTOM") {
    retention["lifetime_value"] = copied(row, "lifetime_value");
    retention["lifetime_unit"] = copied(row, "lifetime_unit");
  }
  // Extra lifetimes are counted, not listed: the count says that the plain
  // lifetime is not the whole rule.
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
    // The job's progress text comes from the middleware and may be long.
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
  // A task on one dataset covers exactly that dataset; nothing to report.
  if (!isTrue(row, "recursive")) return std::nullopt;
  // The dataset list could not be read: say so instead of reporting a
  // coverage of nothing.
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
  // Any row for a covered dataset counts; the query already filtered by name.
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
  // The shown text is a format with the shown count and the total.
  if (static_cast<int64_t>(count) < page.total) return fmt::format(fmt::runtime(shown), count, page.total);
  return "";
}

}  // namespace

std::optional<SnapshotName> lastSnapshotName(std::string_view full) {
  // The last '@' splits, and either side being empty means no snapshot name.
  const size_t at = full.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == full.size()) return std::nullopt;
  return SnapshotName{std::string(full.substr(0, at)), std::string(full.substr(at + 1))};
}

namespace {
// name equals root or lies below it.
bool atOrBelow(std::string_view name, std::string_view root) { return name == root || datasetBelow(name, root); }
}  // namespace

bool datasetBelow(std::string_view name, std::string_view root) {
  // The slash check keeps "tank/data2" from counting as below "tank/data".
  return name.size() > root.size() && name.starts_with(root) && name[root.size()] == '/';
}

std::vector<std::string> coveredDatasets(const std::string& dataset, bool recursive,
                                         const std::vector<std::string>& excludes,
                                         const std::vector<std::string>& names) {
  // A task on one dataset covers it whether or not the listing has it.
  if (!recursive) return {dataset};
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (!atOrBelow(name, dataset)) continue;
    // An exclude takes its whole subtree out, not only the one dataset.
    const bool excluded =
        std::any_of(excludes.begin(), excludes.end(), [&](const std::string& ex) { return atOrBelow(name, ex); });
    if (!excluded) out.push_back(name);
  }
  // Sorted so the shown part of a capped list is stable between calls.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> boundTaskText(const Json& value) {
  // An empty text is no text: the key is left out rather than shown blank.
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return tasks::BoundText(value.get_ref<const std::string&>(), kTaskTextBytes).text;
}

std::string boundedErr(const core::Error& err) { return tasks::BoundText(err.message(), kTaskTextBytes).text; }

std::vector<std::string> capStrings(const std::vector<std::string>& list, size_t n) {
  if (list.size() <= n) return list;
  return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::optional<int64_t> intID(const Json& value) { return truncatedInt(value); }

// Non-string members are skipped: an id or null in a name list is noise.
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

// A name without '/' is the pool itself.
std::string datasetPool(std::string_view dataset) { return std::string(dataset.substr(0, dataset.find('/'))); }

Json taskIDFilter(const Json& args) {
  Json filters = Json::array();
  // A task_id that is not a number adds no filter; the schema already asks
  // for an integer.
  if (const Json* id = member(args, "task_id"); id != nullptr && id->is_number()) {
    filters.push_back(Json::array({"id", "=", truncatedInt(*id).value_or(0)}));
  }
  return filters;
}

std::string defaultText(const Json& value) {
  // The same word for null everywhere a value is written into a text.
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
  // A task that never ran has no state; UNKNOWN says so rather than leaving
  // the key out.
  if (state == nullptr || !state->is_object()) return {{"state", "UNKNOWN"}};
  const std::string name = textOrEmpty(*state, "state");
  Json out = {{"state", name.empty() ? "UNKNOWN" : name}};
  if (const Json* dt = member(*state, "datetime")) {
    // The middleware writes the time in more than one shape; Normalize turns
    // each into seconds, or keeps a text it could not read.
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
      // A failing task can pile up warnings; only the first few are shown, with
      // the total beside them.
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
  // The restriction is optional; it is shown only when the task has one.
  if (const Json* restrict = mapField(row, "restrict_schedule")) out["restrict_schedule"] = taskSchedule(restrict);
  Json bound = Json::array();
  if (const Json* tasks = member(row, "periodic_snapshot_tasks"); tasks != nullptr && tasks->is_array()) {
    for (const auto& t : *tasks) {
      // Only the fields that say which task it is; the full task is one
      // query_snapshot_tasks call away.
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
    // The human form needs both parts; otherwise only the raw values are shown.
    if (const auto unit = textField(row, "lifetime_unit")) {
      retention["human"] = fmt::format("{} {}(s)", truncatedInt(*value).value_or(0), core::ToLower(*unit));
    }
  }
  out["retention"] = std::move(retention);
  Json lastRun = simplifyTaskState(member(row, "state"), loc);
  // The last snapshot is lifted to the top: it is what proves the task ran.
  out["last_snapshot"] = copied(lastRun, "last_snapshot");
  out["last_run"] = std::move(lastRun);
  return out;
}

TaskPage queryTaskPage(const Env& env, const std::string& method, const Json& filters, int64_t limit,
                       const std::string& failPrefix) {
  const Json params = Json::array({filters, {{"order_by", {"id"}}, {"limit", limit}}});
  TaskPage page;
  page.rows = callRows(env, method, params, failPrefix, failPrefix + ": unexpected result");
  // A middleware that ignores the limit must not make the page longer.
  if (static_cast<int64_t>(page.rows.size()) > limit) page.rows.resize(static_cast<size_t>(limit));
  // A short page is the whole list, so its size is the total.
  if (static_cast<int64_t>(page.rows.size()) < limit) {
    page.total = static_cast<int64_t>(page.rows.size());
    page.totalKnown = true;
    return page;
  }
  // A full page may hide more rows: only then is the total worth a query.
  const QueryCount count = queryCount(env.ctx, env.caller, method, filters);
  page.total = count.count;
  page.totalKnown = count.ok;
  return page;
}

std::map<int64_t, std::vector<int64_t>> boundReplications(const core::Context& ctx, velmora::Caller& client) {
  // Every replication is read: the binding lives on the replication, not on
  // the snapshot task.
  const std::string raw = client.Call(ctx, "replication.query", Json::array({Json::array(), {{"order_by", {"id"}}}}));
  std::vector<Json> rows;
  try {
    // Only the two members the binding is read from.
    static constexpr std::array<std::string_view, 2> kBindingFields = {"id", "periodic_snapshot_tasks"};
    rows = decodeObjectList(raw, kBindingFields);
  } catch (const core::Error&) {
    throw core::Error("unexpected replication.query result");
  }
  std::map<int64_t, std::vector<int64_t>> bound;
  for (const auto& row : rows) {
    const Json* id = member(row, "id");
    // A row without a numeric id cannot be named in the reply; it is skipped.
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

mcp::Reply handleQueryReplications(const Env& env, const Json& args) {
  const Json filters = taskIDFilter(args);
  const QueryLimit limit = queryLimit(args);
  const TaskPage page =
      queryTaskPage(env, "replication.query", filters, limit.limit, "failed to query replication tasks");
  // A filter by id that finds nothing is an error, not an empty list.
  if (!filters.empty() && page.rows.empty()) {
    throw core::Error(fmt::format("replication task {} not found", filters[0][2].get<int64_t>()));
  }
  // Timestamps are shown in the appliance's zone; the reply says when UTC
  // had to stand in.
  const NasZone zone = nasTimezone(env.ctx, env.caller);
  Json entries = Json::array();
  for (const auto& row : page.rows) entries.push_back(simplifyReplication(row, zone.location));
  Json reply = {{"replications", entries}, {"count", static_cast<int64_t>(entries.size())}};
  if (page.totalKnown) reply["total_replications"] = page.total;
  std::string note = pageNote(page, entries.size(), "Showing {} of {} replication tasks (limited)",
                              "Replication task total is unknown; the count query failed");
  if (limit.capped) note = joinNote(note, "limit was capped to 1000");
  if (!note.empty()) reply["note"] = note;
  if (zone.fallback) reply["timezone_note"] = kTimezoneNote;
  return mcp::Reply::Sorted(std::move(reply));
}

mcp::Reply handleQuerySnapshotTasks(const Env& env, const Json& args) {
  Json filters = taskIDFilter(args);
  const bool byId = !filters.empty();
  const std::string dataset = textOrEmpty(args, "dataset");
  // An exact dataset match: a task on a parent is not listed here.
  if (!dataset.empty()) filters.push_back(Json::array({"dataset", "=", dataset}));
  const QueryLimit limit = queryLimit(args);
  const TaskPage page =
      queryTaskPage(env, "pool.snapshottask.query", filters, limit.limit, "failed to query periodic snapshot tasks");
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
    // A task on one dataset needs no pool listing for its coverage.
    if (!isTrue(row, "recursive") || taskDataset.empty()) continue;
    const std::string pool = datasetPool(taskDataset);
    if (pools.count(pool) != 0) continue;
    PoolNames& entry = pools[pool];
    try {
      entry.names =
          queryDatasetNames(env.ctx, env.caller, Json::array({datasetTypeFilter(), Json::array({"pool", "=", pool})}))
              .names;
    } catch (const core::Error& e) {
      entry.err = boundedErr(e);
    }
  }
  // Bound replications are extra detail; the listing goes on without them
  // and the note says why they are missing.
  std::optional<std::map<int64_t, std::vector<int64_t>>> bound;
  try {
    bound = boundReplications(env.ctx, env.caller);
  } catch (const core::Error&) {
    bound.reset();
  }
  const NasZone zone = nasTimezone(env.ctx, env.caller);

  Json entries = Json::array();
  for (const auto& row : page.rows) {
    Json entry = simplifySnapshotTask(row, zone.location);
    const auto pool = pools.find(datasetPool(textOrEmpty(row, "dataset")));
    // A task whose pool was not read (not recursive) gets empty names.
    static const PoolNames kNone;
    const PoolNames& names = pool != pools.end() ? pool->second : kNone;
    if (auto coverage = snapshotTaskCoverage(env.ctx, env.caller, row, names.names, names.err)) {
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
  return mcp::Reply::Sorted(std::move(reply));
}

ToolTable replicationTools() {
  return {
      {.name = "query_replications",
       .safety = kRead,
       .description =
           "List the configured ZFS replication tasks: direction (PUSH/PULL), transport, source datasets, target "
           "dataset, recursion, the schedule or the periodic snapshot tasks the task is bound to, the retention "
           "policy and the last run (state, time, error, warnings, last snapshot sent). SSH connection details are "
           "not returned; only the keychain connection id is. Use 'task_id' for one task and 'limit' to bound the "
           "list (default: 50, maximum: 1000).",
       .schema = objectSchema({{"task_id", withMinimum(prop("integer",
                                                            "Optional: Replication task id (from this tool) to return "
                                                            "only that task"),
                                                       1)},
                               {"limit", withMinimum(prop("integer",
                                                          "Optional: Maximum number of tasks to return (default: 50, "
                                                          "maximum: 1000)"),
                                                     1)}}),
       .handle = handleQueryReplications},
      {.name = "query_snapshot_tasks",
       .safety = kRead,
       .description =
           "List periodic snapshot tasks: dataset, recursion and excludes, naming schema, schedule, retention, the "
           "last run and last_snapshot (the snapshot the task last created, which proves it ran). For a recursive "
           "task, coverage lists the datasets the task covers today and which of them have no snapshot from the last "
           "run (for example children created after it ran), so that a gap in what a replication will ship is "
           "visible. bound_replications lists the replication tasks that run after this task. Use 'task_id' for one "
           "task, 'dataset' for an exact dataset, and 'limit' to bound the list (default: 50, maximum: 1000).",
       .schema = objectSchema({{"task_id", withMinimum(prop("integer",
                                                            "Optional: Periodic snapshot task id (from this tool) to "
                                                            "return only that task"),
                                                       1)},
                               {"dataset", prop("string", "Optional: Return only tasks on this dataset (exact match)")},
                               {"limit", withMinimum(prop("integer",
                                                          "Optional: Maximum number of tasks to return (default: 50, "
                                                          "maximum: 1000)"),
                                                     1)}}),
       .handle = handleQuerySnapshotTasks},
  };
}

}  // namespace tools

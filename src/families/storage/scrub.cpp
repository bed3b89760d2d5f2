#include "families/storage/scrub.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>

#include "families/storage/storage_helpers.h"
#include "internal/core/text.h"
#include "tools/calls.h"
#include "tools/capped_list.h"
#include "tools/confirm_summary.h"
#include "tools/jobs.h"
#include "tools/reporting.h"
#include "tools/schema.h"

namespace tools {
namespace {

// Days between scheduled scrubs unless the caller says otherwise.
constexpr int64_t kDefaultScheduleThreshold = 35;
// run_scrub skips a pool scrubbed within the last week unless told otherwise.
constexpr int64_t kDefaultRunThreshold = 7;
// A scrub of a large pool can run for days; its task follows it for two.
constexpr std::chrono::hours kScrubTaskTTL{48};

// A value as %v prints it: numbers in shortest general form, an absent
// value as <nil>.
std::string valueText(const core::Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Integers exactly as received; the double path would round a large id.
  if (v.is_number_integer()) return v.dump();
  if (const std::optional<double> d = core::NumberValue(v)) return core::FormatDouble(*d);
  return core::EncodeCompact(v);
}

// Runs the plan's call; a failure reads "prefix: cause".
std::string runPlanCall(const Env& env, const writePlan& plan, std::string_view prefix) {
  try {
    return callPlan(env.ctx, env.caller, plan);
  } catch (const core::Error& e) {
    throw core::Wrap(prefix, e);
  }
}

// [[]]: a query without filters.
core::Json emptyFilterParams() { return core::Json::array({core::Json::array()}); }

// A missing or malformed id reads as 0, which matches no pool.
int64_t idOf(const core::Json& object, std::string_view key) {
  const core::Json* v = member(object, key);
  return v != nullptr ? truncatedInt(*v).value_or(0) : 0;
}

// An integer as is, a number truncated, anything else 0.
int64_t thresholdOf(const core::Json& value) { return truncatedInt(value).value_or(0); }

// The $date of a time object as whole Unix seconds.
std::optional<int64_t> dateSeconds(const core::Json* timeObject) {
  if (timeObject == nullptr || !timeObject->is_object()) return std::nullopt;
  // Middleware time objects carry milliseconds since the epoch under $date.
  const std::optional<double> ms = floatField(*timeObject, "$date");
  if (!ms) return std::nullopt;
  return truncatedInt(core::Json(*ms / 1000.0));
}

// Whole days from a Unix second to now.
int64_t daysSince(int64_t seconds, Instant now) {
  // 128 bits: a bogus appliance timestamp times 10^9 would overflow 64-bit
  // nanoseconds.
  const __int128 ns =
      static_cast<__int128>(now.time_since_epoch().count()) - static_cast<__int128>(seconds) * 1000000000;
  // Truncating division: a scrub that ended 47 hours ago ended 1 day ago.
  const __int128 days = ns / (static_cast<__int128>(86400) * 1000000000);
  return static_cast<int64_t>(days);
}

int64_t daysSince(Instant end, Instant now) {
  // Floored to whole seconds first, so both forms count alike.
  return daysSince(std::chrono::floor<std::chrono::seconds>(end).time_since_epoch().count(), now);
}

std::string poolLabel(const core::Json& pool, const std::string& requested) {
  // The pool's own name when the record has one, else the name asked for;
  // quoted, as it is caller or appliance text.
  const std::string name = textOrEmpty(pool, "name");
  return core::Quote(name.empty() ? requested : name);
}

}  // namespace

core::Json getPoolByName(const Env& env, const std::string& name) {
  // An exact name filter on the server.
  const core::Json params = core::Json::array({core::Json::array({core::Json::array({"name", "=", name})})});
  const std::vector<core::Json> rows =
      callRows(env, "pool.query", params, "failed to query pool", "failed to parse pools");
  if (rows.empty()) throw core::Error(fmt::format("pool '{}' not found", name));
  // Pool names are unique, so the first row is the pool.
  return rows.front();
}

core::Json scrubJobFilters(bool activeOnly) {
  // A scrub job may carry either method name; both count.
  core::Json filters = core::Json::array(
      {core::Json::array({"OR", core::Json::array({core::Json::array({"method", "=", "pool.scrub.scrub"}),
                                                   core::Json::array({"method", "=", "zpool.scrub.run"})})})});
  // Only jobs yet to finish count as running.
  if (activeOnly) filters.push_back(core::Json::array({"state", "in", {"RUNNING", "WAITING"}}));
  return filters;
}

std::vector<core::Json> queryScrubJobs(const Env& env, bool activeOnly, std::string_view errorPrefix) {
  return callRows(env, "core.get_jobs", core::Json::array({scrubJobFilters(activeOnly)}), errorPrefix, errorPrefix);
}

std::optional<std::string> scrubJobPoolName(const core::Json& job) {
  const core::Json* args = member(job, "arguments");
  if (args == nullptr || !args->is_array() || args->empty()) return std::nullopt;
  const core::Json& first = (*args)[0];
  if (first.is_string() && !first.get<std::string>().empty()) return first.get<std::string>();
  if (const std::string name = textOrEmpty(first, "pool_name"); !name.empty()) return name;
  return std::nullopt;
}

bool scrubScanRunning(const core::Json* scan) {
  if (scan == nullptr || !scan->is_object()) return false;
  const core::Json* pause = member(*scan, "pause");
  // A paused scrub has a pause time and does not count as running.
  return textOrEmpty(*scan, "function") == "SCRUB" && textOrEmpty(*scan, "state") == "SCANNING" &&
         (pause == nullptr || pause->is_null());
}

core::Json poolSizeFields(const core::Json& pool) {
  if (const std::optional<int64_t> size = poolSizeBytes(&pool)) {
    return {{"size_bytes", *size}, {"size_human", formatBytes(*size)}};
  }
  return {{"size_bytes", nullptr}, {"size_human", "unknown"}};
}

bool poolIsOffline(const core::Json& pool) { return textOrEmpty(pool, "status") == "OFFLINE"; }

void errIfPoolOffline(const core::Json& pool, const std::string& requested) {
  if (poolIsOffline(pool)) {
    throw core::Error(
        fmt::format("cannot run a scrub on pool {}: the pool is OFFLINE (not imported); nothing was started",
                    poolLabel(pool, requested)));
  }
}

void errIfPoolCannotScrub(const core::Json& pool, const std::string& requested) {
  errIfPoolOffline(pool, requested);
  const std::string status = textOrEmpty(pool, "status");
  // Only ONLINE and DEGRADED pools can be read through end to end.
  if (status == "ONLINE" || status == "DEGRADED") return;
  throw core::Error(fmt::format(
      "cannot run a scrub on pool {}: the pool is {} (only ONLINE or DEGRADED pools can be scrubbed); nothing was "
      "started",
      poolLabel(pool, requested), status.empty() ? "unknown" : status));
}

void errIfPoolResilvering(const core::Json& pool, const std::string& requested) {
  const core::Json* scan = mapField(pool, "scan");
  // ZFS does not scrub a pool while it resilvers.
  if (scan != nullptr && textOrEmpty(*scan, "function") == "RESILVER" && textOrEmpty(*scan, "state") == "SCANNING") {
    throw core::Error(fmt::format("cannot run a scrub on pool {}: a resilver is running; nothing was started",
                                  poolLabel(pool, requested)));
  }
}

core::Json simplifyScrubSchedule(const core::Json& record, const Location* loc, const std::optional<Instant>& end,
                                 bool running, Instant now) {
  const core::Json* schedule = mapField(record, "schedule");
  // copied keeps a missing member as null, so every entry has the same members.
  core::Json out = {{"id", copied(record, "id")},
                    {"pool", copied(record, "pool_name")},
                    {"pool_id", copied(record, "pool")},
                    {"enabled", copied(record, "enabled")},
                    {"threshold", copied(record, "threshold")},
                    {"description", copied(record, "description")},
                    {"schedule", schedule != nullptr ? *schedule : core::Json(nullptr)},
                    {"schedule_human", formatCronSchedule(schedule)},
                    {"next_run", calculateNextRun(schedule, now, loc)}};
  attachNextScrubEstimate(out, schedule, isTrue(record, "enabled"), thresholdOf(copied(record, "threshold")), loc, now,
                          end, running);
  return out;
}

mcp::Reply handleQueryScrubSchedules(const Env& env, const core::Json& args) {
  const std::vector<core::Json> schedules = callRows(env, "pool.scrub.query", emptyFilterParams(),
                                                     "failed to query scrub schedules", "failed to parse schedules");
  const std::vector<core::Json> pools =
      callRows(env, "pool.query", emptyFilterParams(), "failed to query pools", "failed to parse pools");
  // The last finished and any running scrub per pool id, read once from the pool
  // list: schedules name their pool by id.
  std::map<int64_t, Instant> ends;
  std::set<int64_t> running;
  for (const auto& pool : pools) {
    const int64_t id = idOf(pool, "id");
    if (const auto end = lastFinishedScrubEnd(pool)) ends[id] = *end;
    if (scrubScanRunning(mapField(pool, "scan"))) running.insert(id);
  }
  const std::optional<std::string> filter = textField(args, "pool");
  const bool enabledOnly = isTrue(args, "enabled_only");
  // Cron fields are in the appliance's local time, not this process's.
  const NasZone zone = nasTimezone(env.ctx, env.caller);
  // One "now" for every entry, so the next-run texts agree with one another.
  const Instant now = nowInstant();

  CappedList entries;
  int64_t count = 0;
  std::set<std::string> withSchedules;
  for (const auto& s : schedules) {
    const std::string poolName = textOrEmpty(s, "pool_name");
    if (filter && poolName != *filter) continue;
    if (enabledOnly && !isTrue(s, "enabled")) continue;
    withSchedules.insert(poolName);
    ++count;
    if (!entries.open()) continue;
    const int64_t poolId = idOf(s, "pool");
    const auto end = ends.find(poolId);
    entries.add(simplifyScrubSchedule(s, &zone.location,
                                      end != ends.end() ? std::optional<Instant>(end->second) : std::nullopt,
                                      running.count(poolId) != 0, now));
  }
  // Pools without a schedule are listed too: they are the unprotected ones.
  core::Json without = core::Json::array();
  for (const auto& pool : pools) {
    const auto name = textField(pool, "name");
    if (name && withSchedules.count(*name) == 0) without.push_back(*name);
  }
  core::Json reply = {{"scrub_schedules", entries.take()},
                      {"count", count},
                      {"pools_with_schedules", mapKeys(withSchedules)},
                      {"pools_without_schedules", without}};
  if (zone.fallback) reply["next_run_timezone_note"] = kNasTimezoneUnavailableNote;
  return mcp::Reply::Sorted(std::move(reply));
}

mcp::Reply handleGetScrubStatus(const Env& env, const core::Json& args) {
  const std::string filter = textOrEmpty(args, "pool");
  const std::vector<core::Json> pools =
      callRows(env, "pool.query", emptyFilterParams(), "failed to query pools", "failed to parse pools");
  const std::vector<core::Json> schedules =
      callRows(env, "pool.scrub.query", emptyFilterParams(), "failed to query schedules", "failed to parse schedules");
  // Running and waiting scrub jobs only: they carry the current progress.
  const std::vector<core::Json> jobs = queryScrubJobs(env, true, "failed to query jobs");
  const NasZone zone = nasTimezone(env.ctx, env.caller);
  const Instant now = nowInstant();

  core::Json entries = core::Json::array();
  int64_t scrubbing = 0, scheduled = 0;
  for (const auto& pool : pools) {
    const std::string name = textOrEmpty(pool, "name");
    if (!filter.empty() && name != filter) continue;
    const int64_t id = idOf(pool, "id");
    core::Json entry = {{"name", name}, {"id", id}, {"status", copied(pool, "status")}};
    entry.update(poolSizeFields(pool));
    const core::Json* scan = mapField(pool, "scan");

    // A pool has at most one schedule (creation refuses a second), so the first
    // match is it.
    for (const auto& s : schedules) {
      if (idOf(s, "pool") != id) continue;
      const core::Json* schedule = mapField(s, "schedule");
      const bool enabled = isTrue(s, "enabled");
      const int64_t threshold = thresholdOf(copied(s, "threshold"));
      core::Json info = {{"enabled", enabled},
                         {"schedule_human", formatCronSchedule(schedule)},
                         {"next_run", calculateNextRun(schedule, now, &zone.location)},
                         {"threshold_days", threshold}};
      attachNextScrubEstimate(info, schedule, enabled, threshold, &zone.location, now, lastFinishedScrubEnd(pool),
                              scrubScanRunning(scan));
      entry["schedule"] = std::move(info);
      ++scheduled;
      break;
    }

    core::Json current = {{"running", false}};
    // A job names its pool only by its first argument.
    for (const auto& job : jobs) {
      if (scrubJobPoolName(job) != name) continue;
      const core::Json* progress = mapField(job, "progress");
      // An empty object stands in for a missing progress record.
      const core::Json none = core::Json::object();
      current = {{"running", true},
                 {"progress", floatField(progress != nullptr ? *progress : none, "percent").value_or(0)},
                 {"description", textOrEmpty(progress != nullptr ? *progress : none, "description")}};
      if (const auto started = dateSeconds(member(job, "time_started"))) {
        current["started"] = formatInLocation(*started, &zone.location);
      }
      if (const core::Json* jid = member(job, "id"); jid != nullptr && jid->is_number()) {
        current["job_id"] = truncatedInt(*jid).value_or(0);
      }
      ++scrubbing;
      break;
    }
    entry["current_scrub"] = current;

    // The pool's last scan is reported only when it was a scrub, not a resilver.
    if (scan != nullptr && textOrEmpty(*scan, "function") == "SCRUB") {
      core::Json last = {{"state", textOrEmpty(*scan, "state")}, {"errors", idOf(*scan, "errors")}};
      if (const auto end = dateSeconds(member(*scan, "end_time"))) {
        last["completed"] = formatInLocation(*end, &zone.location);
        last["days_ago"] = daysSince(*end, now);
      }
      const core::Json* start = mapField(*scan, "start_time");
      const core::Json* finish = mapField(*scan, "end_time");
      if (start != nullptr && finish != nullptr) {
        // Both times are in milliseconds; a missing $date reads as 0.
        const double ms = floatField(*finish, "$date").value_or(0) - floatField(*start, "$date").value_or(0);
        last["duration_hours"] = fmt::format("{:.2f}", ms / 1000 / 3600);
      }
      entry["last_scrub"] = std::move(last);
    }
    entries.push_back(std::move(entry));
  }
  // Counted over the pools shown, so a pool filter narrows the summary too.
  const auto total = static_cast<int64_t>(entries.size());
  core::Json reply = {{"pools", entries},
                      {"summary",
                       {{"total_pools", total},
                        {"scrubbing_now", scrubbing},
                        {"with_schedules", scheduled},
                        {"without_schedules", total - scheduled}}}};
  if (zone.fallback) reply["next_run_timezone_note"] = kNasTimezoneUnavailableNote;
  return mcp::Reply::Sorted(std::move(reply));
}

writePlan planCreateScrubSchedule(const Env& env, const core::Json& args) {
  const std::string poolArg = textOrEmpty(args, "pool");
  if (poolArg.empty()) throw core::Error("pool is required");
  const core::Json* schedule = mapField(args, "schedule");
  if (schedule == nullptr) throw core::Error("schedule is required");
  // The pool must exist; its id, not its name, goes into the schedule.
  const core::Json pool = getPoolByName(env, poolArg);

  const core::Json* thresholdArg = member(args, "threshold");
  // A threshold of another type falls back to the default, as when absent.
  const int64_t threshold =
      thresholdArg != nullptr && thresholdArg->is_number() ? thresholdOf(*thresholdArg) : kDefaultScheduleThreshold;
  const std::string description = textOrEmpty(args, "description");
  const core::Json* enabledArg = member(args, "enabled");
  const bool enabled = enabledArg != nullptr && enabledArg->is_boolean() ? enabledArg->get<bool>() : true;

  // One schedule per pool: the existing one's id is named so the caller can
  // delete it first.
  const core::Json filter =
      core::Json::array({core::Json::array({core::Json::array({"pool", "=", copied(pool, "id")})})});
  const std::vector<core::Json> existing = callRows(
      env, "pool.scrub.query", filter, "failed to check existing schedules", "failed to parse existing schedules");
  if (!existing.empty()) {
    throw core::Error(
        fmt::format("pool '{}' already has a scrub schedule (id: {}). Delete it first or use a different pool", poolArg,
                    valueText(copied(existing.front(), "id"))));
  }
  const core::Json params = sortedKeys({{"pool", copied(pool, "id")},
                                        {"threshold", threshold},
                                        {"description", description},
                                        {"enabled", enabled},
                                        {"schedule", *schedule}});

  const std::string human = formatCronSchedule(schedule);
  // Cron fields are in the appliance's local time.
  const NasZone zone = nasTimezone(env.ctx, env.caller);
  const Instant now = nowInstant();
  const std::string firstRun = calculateNextRun(schedule, now, &zone.location);
  const core::Json* scan = mapField(pool, "scan");
  // The threshold can push the first real scrub past the first cron tick; the
  // estimate says when it can start at the earliest.
  const ScrubEstimate estimate = estimateNextScrub(schedule, now, &zone.location, enabled, threshold,
                                                   lastFinishedScrubEnd(pool), scrubScanRunning(scan));
  const std::string sizeText = poolSizeFields(pool)["size_human"].get<std::string>();
  const std::optional<int64_t> size = poolSizeBytes(&pool);
  // A rough estimate from the pool's size, shown as one to three times that.
  const int64_t hours = size ? estimateScrubDuration(*size) : 0;
  std::string lastScrub;
  if (scan != nullptr) {
    if (const auto end = dateSeconds(member(*scan, "end_time"))) lastScrub = formatInLocation(*end, &zone.location);
  }

  writePlan plan;
  plan.tool = "create_scrub_schedule";
  plan.method = "pool.scrub.create";
  plan.callParams = {params};
  plan.paramNames = {"data"};
  plan.targetName = poolArg;
  plan.warnings.push_back("Next cron tick: " + firstRun);
  if (estimate.present) {
    plan.warnings.push_back(estimate.estimate.empty()
                                ? "Earliest possible scrub: " + estimate.note
                                : fmt::format("Earliest possible scrub: {} ({})", estimate.estimate, estimate.note));
  }
  plan.warnings.push_back(size ? fmt::format("Scrub may take {}-{} hours based on pool size", hours, 3 * hours)
                               : "Pool size is unknown; duration cannot be estimated");
  plan.warnings.push_back("Ensure system is powered on at scheduled time");
  // An hour field of * runs every hour; no time-of-day advice then. Otherwise
  // the first number of a list or range decides.
  if (const std::string hour = scheduleField(schedule, "hour"); hour != "*") {
    const int64_t h = leadingNumber(hour);
    if (h >= 2 && h <= 4) plan.warnings.push_back("Schedule runs during low-activity hours (recommended)");
    if (h >= 8 && h <= 18) {
      plan.warnings.push_back("WARNING: Schedule runs during typical business hours - may impact performance");
    }
  }
  if (zone.fallback) plan.warnings.emplace_back(kNasTimezoneUnavailableNote);

  core::Json details = {
      {"schedule_human", human}, {"first_run", firstRun}, {"threshold_days", threshold}, {"enabled", enabled}};
  if (estimate.present) {
    if (!estimate.estimate.empty()) details["next_scrub_estimate"] = estimate.estimate;
    details["next_scrub_estimate_note"] = estimate.note;
  }
  PlannedAction action;
  action.step = 1;
  action.description = fmt::format("Create scrub schedule for pool '{}'", poolArg);
  action.operation = "create";
  action.target = poolArg;
  action.details = sortedKeys(details);
  plan.actions = std::vector<PlannedAction>{std::move(action)};
  // existing_schedule is null: the plan got here only because there is none.
  plan.currentState = sortedKeys({{"existing_schedule", nullptr},
                                  {"pool", poolArg},
                                  {"pool_id", copied(pool, "id")},
                                  {"pool_size", sizeText},
                                  {"last_scrub", lastScrub}});
  // The execute step needs these again for its reply, and the pool record for
  // the next-scrub estimate.
  plan.result = {
      {"pool", poolArg}, {"threshold", threshold}, {"enabled", enabled}, {"schedule", *schedule}, {"pool_info", pool}};
  if (size) {
    // hours to 3 * hours, in seconds.
    plan.estimatedTime =
        EstimatedTime{hours * 3600, hours * 10800,
                      fmt::format("Scrub duration: {}-{} hours for {} pools", hours, 3 * hours, sizeText)};
  }
  return plan;
}

mcp::Reply executeCreateScrubSchedule(const Env& env, const core::Json&, const writePlan& plan) {
  // The plan's call, with exactly the parameters the confirmation covered.
  const core::Json created =
      callObject(env, plan.method, core::Json(plan.callParams), "failed to create schedule", "failed to parse result");
  const core::Json& result = plan.result;
  const int64_t threshold = thresholdOf(copied(result, "threshold"));
  const bool enabled = isTrue(result, "enabled");
  const core::Json* schedule = mapField(result, "schedule");
  const core::Json poolInfo = copied(result, "pool_info");
  // A fresh "now" for the reply: time has passed since the plan was made.
  const NasZone zone = nasTimezone(env.ctx, env.caller);
  const Instant now = nowInstant();
  const std::string nextRun = calculateNextRun(schedule, now, &zone.location);
  core::Json reply = {
      {"pool", plan.targetName},
      {"schedule_id", copied(created, "id")},
      {"enabled", enabled},
      {"threshold_days", threshold},
      {"schedule_human", formatCronSchedule(schedule)},
      {"next_run", nextRun},
      {"message", fmt::format("Scrub schedule created for pool '{}'. First run: {}", plan.targetName, nextRun)}};
  attachNextScrubEstimate(reply, schedule, enabled, threshold, &zone.location, now, lastFinishedScrubEnd(poolInfo),
                          scrubScanRunning(mapField(poolInfo, "scan")));
  if (zone.fallback) reply["next_run_timezone_note"] = kNasTimezoneUnavailableNote;
  return mcp::Reply::Sorted(std::move(reply));
}

writePlan planRunScrub(const Env& env, const core::Json& args) {
  const std::string poolArg = textOrEmpty(args, "pool");
  if (poolArg.empty()) throw core::Error("pool is required");
  const core::Json* thresholdArg = member(args, "threshold");
  const int64_t threshold =
      thresholdArg != nullptr && thresholdArg->is_number() ? thresholdOf(*thresholdArg) : kDefaultRunThreshold;

  const core::Json pool = getPoolByName(env, poolArg);
  // Each refusal is an error of the plan, so a dry run shows it as well and
  // nothing starts.
  errIfPoolCannotScrub(pool, poolArg);
  errIfPoolResilvering(pool, poolArg);
  // A scrub job may exist that the pool's scan does not show yet (waiting, or
  // just started).
  const std::vector<core::Json> jobs = queryScrubJobs(env, true, "failed to check running scrubs");
  for (const auto& job : jobs) {
    if (scrubJobPoolName(job) == poolArg) {
      throw core::Error(
          fmt::format("scrub already running on pool '{}' (job id: {})", poolArg, valueText(copied(job, "id"))));
    }
  }
  const core::Json* scan = mapField(pool, "scan");
  // And the other way round: the scan may show a scrub that no active job names.
  if (scrubScanRunning(scan)) throw core::Error(fmt::format("scrub already running on pool '{}'", poolArg));

  const std::string status = textOrEmpty(pool, "status");
  const std::string sizeText = poolSizeFields(pool)["size_human"].get<std::string>();
  const std::optional<int64_t> size = poolSizeBytes(&pool);
  const int64_t hours = size ? estimateScrubDuration(*size) : 0;
  const NasZone zone = nasTimezone(env.ctx, env.caller);
  const Instant now = nowInstant();

  core::Json lastScrub = nullptr;
  if (scan != nullptr) {
    lastScrub = {{"state", copied(*scan, "state")}, {"errors", copied(*scan, "errors")}};
    if (const auto end = dateSeconds(member(*scan, "end_time"))) {
      lastScrub["date"] = formatInLocation(*end, &zone.location);
      lastScrub["days_ago"] = daysSince(*end, now);
    }
    lastScrub = sortedKeys(lastScrub);
  }

  writePlan plan;
  plan.tool = "run_scrub";
  plan.method = "pool.scrub.scrub";
  // Positional parameters, named for the preview.
  plan.callParams = {poolArg, "START"};
  plan.paramNames = {"name", "action"};
  plan.targetName = poolArg;
  plan.currentState = sortedKeys({{"pool", poolArg},
                                  {"pool_id", copied(pool, "id")},
                                  {"size", sizeText},
                                  {"status", status},
                                  {"last_scrub", lastScrub},
                                  {"scrub_running", false},
                                  {"threshold", threshold}});

  // Skipping is a normal outcome, not a failure: the plan carries the reason to
  // the execute step, which answers without any call. The threshold counts as
  // the middleware does: skip when the last scrub finished less than
  // (threshold - 1) days ago.
  const std::optional<Instant> finished = lastFinishedScrubEnd(pool);
  if (lastScrubWithinThresholdAt(finished, threshold, now)) {
    const std::string reason = fmt::format("last scrub finished {} days ago, within the threshold of {} days",
                                           daysSince(*finished, now), threshold);
    PlannedAction action;
    action.step = 1;
    action.description = fmt::format("No scrub will start on pool '{}': {}", poolArg, reason);
    action.operation = "scrub";
    action.target = poolArg;
    plan.actions = std::vector<PlannedAction>{std::move(action)};
    plan.warnings = {reason};
    plan.result = {{"pool", poolArg},
                   {"scrub_started", false},
                   {"reason", reason},
                   {"message", fmt::format("No scrub started on pool '{}': {}", poolArg, reason)}};
    return plan;
  }

  plan.warnings = {"Scrub will verify all data blocks on the pool", "Performance may be impacted during scrub"};
  // Only when the last finished scrub really is older than the threshold.
  if (finished) {
    if (const int64_t days = daysSince(*finished, now); days > threshold) {
      plan.warnings.push_back(
          fmt::format("Last scrub was {} days ago (exceeds threshold of {} days)", days, threshold));
    }
  }
  plan.warnings.push_back("Scrub can be safely interrupted (resumes from checkpoint)");
  PlannedAction action;
  action.step = 1;
  action.description = fmt::format("Start manual scrub of pool '{}'", poolArg);
  action.operation = "scrub";
  action.target = poolArg;
  core::Json details = {{"pool_size", sizeText}};
  if (size) details["estimated_duration_hours"] = hours;
  action.details = sortedKeys(details);
  plan.actions = std::vector<PlannedAction>{std::move(action)};
  Requirements requirements;
  requirements.conditions = {fmt::format("Pool must be ONLINE or DEGRADED (current: {})", status),
                             "No existing scrub running (current: none)"};
  plan.requirements = requirements;
  // The pool record goes to the execute step for the duration estimate.
  plan.result = {{"pool_info", pool}};
  if (size) {
    plan.estimatedTime =
        EstimatedTime{hours * 3600, hours * 10800, "Duration varies by pool size, data amount, and system load"};
  }
  return plan;
}

mcp::Reply executeRunScrub(const Env& env, const core::Json& args, const writePlan& plan) {
  const core::Json& result = plan.result;
  // A skipped scrub: the plan's reason, and no middleware call.
  if (const core::Json* started = member(result, "scrub_started"); started != nullptr && *started == false) {
    return mcp::Reply::Sorted({{"pool", copied(result, "pool")},
                               {"scrub_started", false},
                               {"reason", copied(result, "reason")},
                               {"message", copied(result, "message")}});
  }
  // Without a task manager a started scrub could not be followed: the job
  // facts refuse before anything starts (previews never get here).
  const StartedJob job = startJob(env, args, plan);
  core::Json reply = job.members();
  reply["pool"] = plan.targetName;
  reply["scrub_started"] = true;
  reply["message"] =
      fmt::format("Scrub started on pool '{}'. Track progress: (1) tasks_get with task_id: {}, or (2) get_scrub_status",
                  plan.targetName, job.task->taskId);
  const core::Json poolInfo = copied(result, "pool_info");
  // The size as planned; an estimate is not worth another query.
  if (const core::Json* size = member(poolInfo, "size"); size != nullptr && size->is_number()) {
    reply["estimated_duration_hours"] = estimateScrubDuration(truncatedInt(*size).value_or(0));
  }
  return mcp::Reply::Sorted(std::move(reply));
}

writePlan planDeleteScrubSchedule(const Env& env, const core::Json& args) {
  const core::Json* idArg = member(args, "id");
  // The schema declares an integer; anything but a number is refused here.
  if (idArg == nullptr || !idArg->is_number()) throw core::Error("id is required");
  const int64_t id = truncatedInt(*idArg).value_or(0);
  const core::Json params = core::Json::array({core::Json::array({core::Json::array({"id", "=", id})})});
  const std::vector<core::Json> rows =
      callRows(env, "pool.scrub.query", params, "failed to query schedule", "failed to parse schedules");
  // Looked up first, so a wrong id is refused before any confirmation is asked.
  if (rows.empty()) throw core::Error(fmt::format("schedule with id {} not found", id));
  const core::Json& row = rows.front();
  const std::string poolName = textOrEmpty(row, "pool_name");

  writePlan plan;
  plan.tool = "delete_scrub_schedule";
  plan.method = "pool.scrub.delete";
  // Only the id is hashed. The gate plans again on confirmation, so a schedule
  // deleted since the preview fails the lookup there.
  plan.callParams = {id};
  plan.paramNames = {"id"};
  plan.targetName = poolName;
  plan.description = fmt::format("Delete scrub schedule for pool '{}'", poolName);
  plan.operation = "delete";
  plan.currentState = sortedKeys({{"schedule",
                                   {{"id", id},
                                    {"pool", poolName},
                                    {"schedule_human", formatCronSchedule(mapField(row, "schedule"))},
                                    {"enabled", copied(row, "enabled")},
                                    {"threshold", copied(row, "threshold")}}}});
  plan.warnings = {fmt::format("PERMANENT: Pool '{}' will no longer have automatic scrubbing", poolName),
                   "RECOMMENDATION: Run manual scrubs monthly to maintain data integrity",
                   "You can still run scrubs with run_scrub tool",
                   "Consider creating new schedule instead if adjusting timing"};
  plan.confirmSummary = newConfirmSummary(
      "Delete a scrub schedule",
      {confirmFact("id", id), confirmFact("pool", poolName), confirmFact("enabled", copied(row, "enabled"))});
  return plan;
}

mcp::Reply executeDeleteScrubSchedule(const Env& env, const core::Json&, const writePlan& plan) {
  runPlanCall(env, plan, "failed to delete schedule");
  // The id as planned: the delete call's reply says nothing about it.
  const int64_t id = plan.callParams.empty() ? 0 : truncatedInt(plan.callParams.front()).value_or(0);
  return mcp::Reply::Sorted(
      {{"deleted", true},
       {"id", id},
       {"pool", plan.targetName},
       {"message", fmt::format("Scrub schedule deleted for pool '{}'. IMPORTANT: Run manual scrubs monthly to maintain "
                               "data integrity.",
                               plan.targetName)},
       {"recommendation",
        "Use run_scrub tool for manual scrubs, or create a new schedule with create_scrub_schedule"}});
}

ToolTable scrubTools() {
  // The cron fields are texts as the middleware takes them ("*/2", "1-5").
  core::Json cron = {
      {"type", "object"},
      {"description", "Required: Cron schedule (e.g., {minute: '0', hour: '2', dow: '0'} for Sunday 2am)"},
      {"properties",
       {{"minute", {{"type", "string"}, {"default", "0"}}},
        {"hour", {{"type", "string"}, {"default", "0"}}},
        {"dom", {{"type", "string"}, {"default", "*"}}},
        {"month", {{"type", "string"}, {"default", "*"}}},
        {"dow", {{"type", "string"}, {"default", "*"}}}}}};
  core::Json createThreshold = prop("integer", "Optional: Days between scrubs (default: 35)");
  createThreshold["minimum"] = 0;
  createThreshold["default"] = 35;
  core::Json createEnabled = prop("boolean", "Optional: Enable immediately (default: true)");
  createEnabled["default"] = true;
  core::Json runThreshold = prop("integer",
                                 "Optional: skip if the last scrub finished less than (N-1)*24h ago, matching Velmora "
                                 "(default: 7; 0 or 1 never skips)");
  runThreshold["minimum"] = 0;
  runThreshold["default"] = 7;
  return {
      {.name = "query_scrub_schedules",
       .safety = kRead,
       .description =
           "Query configured scrub schedules for all pools. Scrubs verify data integrity by reading all blocks and "
           "checking checksums, detecting and repairing silent corruption. Use filtering to view specific pools or "
           "only enabled schedules.",
       .schema =
           objectSchema({{"pool", prop("string", "Optional: Filter by pool name (exact match)")},
                         {"enabled_only", prop("boolean", "Optional: Show only enabled schedules (default: false)")}}),
       .handle = handleQueryScrubSchedules},
      {.name = "get_scrub_status",
       .safety = kRead,
       .description =
           "Get comprehensive scrub status for all pools. Combines schedule information, current scrub progress, and "
           "last scrub results. Use this to answer questions like 'when was tank last scrubbed?' or 'is a scrub "
           "running?' An empty pool name is treated as unset and returns every pool.",
       .schema = objectSchema({{"pool", prop("string",
                                             "Optional: Specific pool name (omit or pass an empty string for all "
                                             "pools)")}}),
       .handle = handleGetScrubStatus},
      {.name = "create_scrub_schedule",
       .safety = kWrite,
       .description =
           "Create automated scrub schedule for a pool. **Best practices**: Schedule weekly for production, monthly "
           "for home use. Run during off-peak hours (2-4am typical). Scrubs can take hours/days on large pools but "
           "are essential for data integrity.",
       .schema = objectSchema({{"pool", prop("string", "Required: Pool name to schedule scrubs for")},
                               {"schedule", cron},
                               {"threshold", createThreshold},
                               {"description", prop("string", "Optional: Human-readable description")},
                               {"enabled", createEnabled}},
                              {"pool", "schedule"}),
       .dryRun = "Optional: Preview without creating (default: false)",
       .plan = planCreateScrubSchedule,
       .execute = executeCreateScrubSchedule},
      {.name = "run_scrub",
       .safety = kWrite,
       .description =
           "Manually start an immediate scrub on a pool. Returns a task ID for progress tracking when a scrub "
           "starts. Only ONLINE or DEGRADED pools are accepted. If the last scrub finished less than (threshold-1) "
           "days ago (default threshold 7, so under 6 days), returns scrub_started: false and does not start a "
           "scrub. **When to use**: Before critical backups, after hardware changes, when scheduled scrub was "
           "missed. Safe to run anytime but adds I/O load. Can be safely interrupted and resumed.",
       .schema = objectSchema({{"pool", prop("string", "Required: Pool name to scrub")}, {"threshold", runThreshold}},
                              {"pool"}),
       .dryRun = "Optional: Preview without starting (default: false)",
       .plan = planRunScrub,
       .execute = executeRunScrub,
       // Only a started scrub is a job; the task checks that the job it finds
       // is a scrub.
       .job = JobFacts{.method = "pool.scrub.scrub",
                       .ttl = kScrubTaskTTL,
                       .checkTool = "get_scrub_status",
                       .callError = "failed to start scrub",
                       // A reply without a job id may still have started a scrub; the text does not claim that
                       // nothing started.
                       .jobIdError = "scrub start returned no job id; nothing was confirmed started",
                       .requiresTaskManager = true}},
      {.name = "delete_scrub_schedule",
       .safety = kDestructiveIdempotent,
       .description =
           "Remove a scrub schedule. **IMPORTANT**: Pool will no longer have automatic scrubbing. Recommend running "
           "manual scrubs monthly if schedule is deleted. Consider updating schedule instead of deleting.",
       .schema = objectSchema({{"id", prop("integer", "Required: Schedule ID to delete (from query_scrub_schedules)")}},
                              {"id"}),
       .dryRun = "Optional: Preview without deleting (default: false)",
       .plan = planDeleteScrubSchedule,
       .execute = executeDeleteScrubSchedule},
  };
}

}  // namespace tools

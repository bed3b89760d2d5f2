#include "families/replication/snapshot_task_run.h"

#include <fmt/format.h>

#include "families/common/schedule.h"
#include "families/replication/replication.h"
#include "families/replication/task_lookup.h"
#include "internal/core/text.h"
#include "tasks/jobsummary.h"
#include "tools/confirm_summary.h"
#include "tools/members.h"
#include "tools/reply.h"

namespace tools {
namespace {

using core::Json;

constexpr std::string_view kKind = "periodic snapshot task";

}  // namespace

bool SnapshotTaskState::finishedAfter(const SnapshotTaskState& before) const {
  // An older run's finish does not count; only one stamped after the state
  // read before the run was asked for.
  return (state == "FINISHED" || state == "ERROR") && datetimeMs > before.datetimeMs;
}

Json SnapshotTaskState::toJson() const {
  return {{"state", state}, {"datetime_ms", datetimeMs}, {"last_snapshot", lastSnapshot}, {"error", error}};
}

SnapshotTaskState SnapshotTaskState::fromJson(const Json& value) {
  SnapshotTaskState s;
  s.state = textOrEmpty(value, "state");
  // A missing stamp reads as zero, so any real run after it counts as newer.
  s.datetimeMs = floatField(value, "datetime_ms").value_or(0);
  s.lastSnapshot = textOrEmpty(value, "last_snapshot");
  s.error = textOrEmpty(value, "error");
  return s;
}

SnapshotTaskState readSnapshotTaskState(const Json& row) {
  SnapshotTaskState s;
  // A task that never ran has no state object; an empty state is not RUNNING.
  const Json* state = mapField(row, "state");
  if (state == nullptr) return s;
  s.state = textOrEmpty(*state, "state");
  // The stamp comes as plain milliseconds or wrapped as {"$date": ms},
  // depending on how the middleware encodes it.
  if (const Json* dt = member(*state, "datetime")) {
    if (dt->is_number()) {
      s.datetimeMs = core::NumberValue(*dt).value_or(0);
    } else if (dt->is_object()) {
      s.datetimeMs = floatField(*dt, "$date").value_or(0);
    }
  }
  s.lastSnapshot = textOrEmpty(*state, "last_snapshot");
  s.error = textOrEmpty(*state, "error");
  return s;
}

writePlan planRunSnapshotTask(const Env& env, const Json& args) {
  const int64_t id = requiredTaskID(args);
  const Json row = queryOneTask(env, "pool.snapshottask.query", kKind, id);
  const std::string dataset = textOrEmpty(row, "dataset");
  const bool recursive = isTrue(row, "recursive");
  const std::string schema = textOrEmpty(row, "naming_schema");
  std::vector<std::string> covered;
  // The task row itself is what taskDatasets reads: dataset, recursive and
  // exclude.
  try {
    covered = taskDatasets(env.ctx, env.caller, row);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to list the task's datasets", e);
  }
  // Which replications the run sets off is worth a warning, not a refusal.
  std::optional<std::vector<Json>> after;
  try {
    after = replicationsAfterSnapshotTask(env.ctx, env.caller, id);
  } catch (const core::Error&) {
    after.reset();
  }
  std::vector<std::string> afterIds;
  if (after) {
    for (const auto& r : *after) afterIds.push_back(defaultText(copied(r, "id")));
  }

  // Schedules are shown in the appliance's own zone, not the caller's.
  const NasZone zone = nasTimezone(env.ctx, env.caller);
  Json current = {{"snapshot_task", simplifySnapshotTask(row, zone.location)},
                  {"datasets_covered", static_cast<int64_t>(covered.size())},
                  {"datasets", stringsToJson(capStrings(covered))}};
  if (after) current["replications_started_after"] = *after;

  writePlan plan;
  // The appliance does not run a disabled task; refusing here says so
  // before anything is asked.
  if (!isTrue(row, "enabled")) {
    plan.blocked.push_back(
        fmt::format("periodic snapshot task {} is disabled; Velmora does not run a disabled task", id));
  }
  if (covered.empty()) {
    plan.blocked.push_back(fmt::format("dataset '{}' of periodic snapshot task {} does not exist", dataset, id));
  }
  const SnapshotTaskState before = readSnapshotTaskState(row);
  // A second run while one is going would clash on the snapshot name.
  if (before.state == "RUNNING")
    plan.blocked.push_back(fmt::format("periodic snapshot task {} is already running", id));

  plan.warnings.push_back(fmt::format(
      "Creates one snapshot named from the schema '{}' on each of {} dataset(s) now; it fails if a snapshot with that "
      "name already exists (for example the task already ran this minute)",
      schema, covered.size()));
  plan.warnings.emplace_back(
      "A real run does not create a job: the tool polls the snapshot task's state for up to about 2 minutes, then "
      "returns the result. If the run has not finished by then, it returns QUEUED; check query_snapshot_tasks");
  // Without allow_empty a run can succeed and still leave datasets without a
  // snapshot; the warning explains that outcome before it is seen.
  if (!isTrue(row, "allow_empty")) {
    plan.warnings.emplace_back(
        "allow_empty is off: a dataset with no changes since its previous snapshot of this task gets no new snapshot");
  }
  // Without a numeric lifetime there is no age to name in the warning.
  if (const Json* lifetime = member(row, "lifetime_value"); lifetime != nullptr && lifetime->is_number()) {
    plan.warnings.push_back(
        fmt::format("Retention: snapshots of this task older than {} {}(s) may be removed when the task runs",
                    truncatedInt(*lifetime).value_or(0), core::ToLower(textOrEmpty(row, "lifetime_unit"))));
  }
  if (!after) {
    plan.warnings.emplace_back(
        "Could not check which replication tasks start after this task (replication.query failed); bound automatic "
        "replications start when it finishes");
  } else if (!afterIds.empty()) {
    plan.warnings.push_back(
        fmt::format("Replication task(s) {} start when this task finishes and ship the new snapshot; they may delete "
                    "target snapshots per their retention policy",
                    joinComma(afterIds)));
  }

  std::vector<std::string> facts = {confirmFact("dataset", dataset), confirmFact("recursive", recursive),
                                    confirmFact("datasets covered", static_cast<int64_t>(covered.size())),
                                    confirmFact("naming schema", schema)};
  if (!afterIds.empty()) facts.push_back(confirmFact("replications started after", joinComma(afterIds)));
  plan.confirmSummary = newConfirmSummary(fmt::format("Run periodic snapshot task {} on {} now", id, dataset), facts);

  PlannedAction action;
  action.step = 1;
  action.description =
      fmt::format("Run periodic snapshot task {} on '{}' now ({} dataset(s))", id, dataset, covered.size());
  action.operation = "snapshot";
  action.target = dataset;
  action.details = {{"naming_schema", schema}, {"recursive", recursive}};
  plan.actions = std::vector<PlannedAction>{std::move(action)};

  plan.tool = "run_snapshot_task";
  plan.method = "pool.snapshottask.run";
  plan.callParams = {id};
  plan.paramNames = {"id"};
  plan.targetName = dataset;
  plan.currentState = sortedKeys(current);
  // What execute needs later is kept with the plan, so it reads no task row
  // of its own and compares against the state seen at plan time.
  plan.result = {{"covered", stringsToJson(covered)},
                 {"after", stringsToJson(afterIds)},
                 {"allow_empty", isTrue(row, "allow_empty")},
                 {"before", before.toJson()}};
  return plan;
}

SnapshotTaskWaitResult waitForSnapshotTaskRun(const Env& env, int64_t id, const SnapshotTaskWait& wait,
                                              const SnapshotTaskState& before) {
  // The deadline is fixed once, so failed reads do not stretch the wait.
  const core::TimePoint deadline = core::Clock::now() + wait.timeout;
  SnapshotTaskWaitResult out;
  do {
    // Each pass pauses first, so the first read comes one interval after
    // the run was asked for; the call's end cuts the pause short.
    if (env.ctx.WaitFor(wait.interval)) {
      out.err = env.ctx.Err();
      return out;
    }
    try {
      Json row = queryOneTask(env, "pool.snapshottask.query", kKind, id);
      if (readSnapshotTaskState(row).finishedAfter(before)) {
        out.row = std::move(row);
        out.finished = true;
        out.err.reset();
        return out;
      }
      out.row = std::move(row);
      out.err.reset();
      // A failed read is remembered but the wait goes on: the middleware may be
      // busy with the run itself.
    } catch (const core::Error& e) {
      out.err = e;
    }
  } while (core::Clock::now() < deadline);
  return out;
}

mcp::Reply executeRunSnapshotTask(const Env& env, const Json&, const writePlan& plan, const SnapshotTaskWait& wait) {
  // A blocked plan stops here, before anything is asked of the middleware.
  blockedReply(&plan);
  // The id comes from the plan, which is what the confirmation showed.
  const int64_t id = plan.callParams.empty() ? 0 : truncatedInt(plan.callParams.front()).value_or(0);
  const Json* beforeJson = member(plan.result, "before");
  const SnapshotTaskState before =
      beforeJson != nullptr ? SnapshotTaskState::fromJson(*beforeJson) : SnapshotTaskState{};
  try {
    callPlan(env.ctx, env.caller, plan);
  } catch (const core::Error& e) {
    throw core::Wrap(fmt::format("failed to run periodic snapshot task {}", id), e);
  }
  // The run is queued with no job to follow; the task's own state is the
  // only sign of its end.
  Json reply = {{"snapshot_task_id", id}, {"dataset", plan.targetName}, {"queued", true}};
  const SnapshotTaskWaitResult waited = waitForSnapshotTaskRun(env, id, wait, before);
  const std::vector<std::string> after = stringList(member(plan.result, "after"));

  // Not seen to finish is not a failure: the run was accepted and may still
  // complete.
  if (!waited.finished) {
    reply["state"] = "QUEUED";
    std::string message;
    // The caller ending the call is told apart from the wait running out.
    if (env.ctx.Done()) {
      message =
          fmt::format("Periodic snapshot task {} was queued; this call ended before its run was seen to finish", id);
    } else {
      message = fmt::format("Periodic snapshot task {} was queued, but its run was not seen to finish within {}", id,
                            core::FormatDuration(wait.timeout));
      if (waited.err) message += fmt::format(" (the task could not be read: {})", boundedErr(*waited.err));
    }
    if (waited.row) {
      if (const std::string state = readSnapshotTaskState(*waited.row).state; !state.empty()) {
        reply["task_state"] = state;
      }
    }
    message += fmt::format(
        ". It may still be running: check query_snapshot_tasks task_id {} (last_run and last_snapshot) before running "
        "it again",
        id);
    reply["message"] = message;
    return mcp::Reply::Sorted(std::move(reply));
  }

  const SnapshotTaskState state = readSnapshotTaskState(*waited.row);
  if (state.state == "ERROR") {
    // The task's error text comes from the middleware and may be long; it is
    // bounded like job errors.
    const std::string text = tasks::BoundText(state.error, kTaskTextBytes).text;
    throw core::Error(
        fmt::format("periodic snapshot task {} failed: {}", id, text.empty() ? "no error text was recorded" : text));
  }
  reply["state"] = "FINISHED";
  const auto last = lastSnapshotName(state.lastSnapshot);
  // A run can finish without recording a snapshot; report that rather than a
  // made-up name.
  if (!last) {
    reply["message"] = fmt::format(
        "The run finished, but the task records no last snapshot; check query_snapshot_tasks task_id {}", id);
    return mcp::Reply::Sorted(std::move(reply));
  }
  reply["snapshot_name"] = last->name;
  // The same last snapshot as before means the run found its name taken and
  // made nothing new.
  if (state.lastSnapshot == before.lastSnapshot) {
    reply["new_snapshot"] = false;
    std::string message = fmt::format(
        "Periodic snapshot task {} ran, but its snapshot {} already existed (corlanth treats an existing name as "
        "success only during a DST step-back), so this run created no new snapshot",
        id, state.lastSnapshot);
    if (!after.empty()) {
      reply["replications_started_after"] = stringsToJson(after);
      message += fmt::format(". Replication task(s) {} still start after it", joinComma(after));
    }
    reply["message"] = message;
    return mcp::Reply::Sorted(std::move(reply));
  }
  reply["new_snapshot"] = true;
  const std::vector<std::string> covered = stringList(member(plan.result, "covered"));
  std::set<std::string> have;
  // Read back which covered datasets got the snapshot: with allow_empty off
  // some may legitimately have none.
  try {
    have = datasetsWithSnapshot(env.ctx, env.caller, covered, last->name);
  } catch (const core::Error& e) {
    // The run did finish; a failed read-back is told in the message, not thrown.
    reply["message"] = fmt::format("The run finished and recorded {}, but the snapshots could not be read back ({})",
                                   state.lastSnapshot, boundedErr(e));
    return mcp::Reply::Sorted(std::move(reply));
  }
  std::vector<std::string> created, without;
  for (const auto& d : covered) {
    if (have.count(d) != 0) {
      created.push_back(d + "@" + last->name);
    } else {
      without.push_back(d);
    }
  }
  reply["snapshots_created_count"] = static_cast<int64_t>(created.size());
  reply["snapshots_created"] = stringsToJson(capStrings(created));
  // The count is always whole; only the list of names is capped.
  if (created.size() > kListCap) reply["snapshots_created_truncated"] = true;
  if (!without.empty()) reply["datasets_without_snapshot"] = stringsToJson(capStrings(without));
  if (created.empty()) reply["warning"] = "No snapshot from this run was found on any covered dataset";
  std::string message = fmt::format(
      "Periodic snapshot task {} created @{} on {} of {} covered dataset(s), read back from "
      "pool.snapshot.query",
      id, last->name, created.size(), covered.size());
  if (!without.empty()) {
    message +=
        isTrue(plan.result, "allow_empty")
            ? fmt::format("; {} dataset(s) have none", without.size())
            : fmt::format("; {} dataset(s) have none (allow_empty is off, so unchanged datasets get no snapshot)",
                          without.size());
  }
  if (!after.empty()) {
    reply["replications_started_after"] = stringsToJson(after);
    message += fmt::format(
        ". Replication task(s) {} now ship it; follow them with query_replications or query_jobs (method "
        "replication.run)",
        joinComma(after));
  }
  reply["message"] = message;
  return mcp::Reply::Sorted(std::move(reply));
}

}  // namespace tools

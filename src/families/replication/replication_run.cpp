#include "families/replication/replication_run.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <chrono>

#include "families/replication/create_snapshot.h"
#include "families/replication/name_matching.h"
#include "families/replication/replication.h"
#include "families/replication/task_lookup.h"
#include "internal/core/text.h"
#include "tasks/jobsummary.h"
#include "tasks/manager.h"
#include "tools/confirm_summary.h"
#include "tools/jobs.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

using core::Json;

// A replication can run for hours; its task follows it for three days.
constexpr std::chrono::hours kReplicationTaskTTL{72};
// The estimate looks at no more source snapshots than this.
constexpr int64_t kReplicationEstimateLimit = 5000;

const RE2& replicationSendingPattern() {
  // The job's progress line reads "Sending 3 of 7: tank/a@snap" during a
  // transfer; the outcome reads the last one the job recorded.
  static const RE2 pattern(R"(^Sending (\d+) of (\d+): (\S+))");
  return pattern;
}
const RE2& replicationTotalPattern() {
  // The size suffix is free text (units vary), so it is kept as written.
  static const RE2 pattern(R"(\[total (.+?) of (.+?)\]$)");
  return pattern;
}

std::optional<int64_t> parseCount(const std::string& text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A count too large for 64 bits is no count this tool can report.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string bounded(std::string_view text) { return tasks::BoundText(text, kTaskTextBytes).text; }

Json estimateUnknown(Json estimate, std::string reason) {
  estimate["would_send"] = nullptr;
  estimate["reason"] = std::move(reason);
  return estimate;
}

}  // namespace

Json replicationSendEstimate(const core::Context& ctx, velmora::Caller& client, const Json& row) {
  Json estimate = {{"note",
                    "Estimate from one source dataset before the run; the run decides per dataset (children included) "
                    "and may send more or less"}};
  if (textOrEmpty(row, "direction") != "PUSH") {
    // A pull task's source lives on the remote side, where no query reaches.
    return estimateUnknown(estimate, "the source is on the remote system, so new snapshots cannot be counted here");
  }
  const std::vector<std::string> sources = stringList(member(row, "source_datasets"));
  const std::optional<NameMatcher> matcher = replicationNameMatcher(row);
  // Without a rule for which names the task sends, any count would be a
  // guess.
  if (sources.empty() || !matcher) {
    return estimateUnknown(estimate, "the task has no naming schema or name pattern to count snapshots with");
  }
  const Json* state = mapField(row, "state");
  const std::string lastFull = state != nullptr ? textOrEmpty(*state, "last_snapshot") : "";
  // The last snapshot sent names the dataset the run left off on; without
  // one, the first source is the best guess.
  const std::optional<SnapshotName> last = lastSnapshotName(lastFull);
  const std::string dataset = last ? last->dataset : sources.front();
  estimate["dataset"] = dataset;

  // The limit keeps a dataset with years of snapshots from making one huge
  // reply; the estimate says when it was reached.
  const Json params = Json::array({Json::array({Json::array({"dataset", "=", dataset})}),
                                   {{"extra", {{"properties", {"createtxg"}}}}, {"limit", kReplicationEstimateLimit}}});
  std::vector<Json> rows;
  try {
    rows = decodeObjectList(client.Call(ctx, "pool.snapshot.query", params));
  } catch (const core::Error& e) {
    return estimateUnknown(estimate, "source snapshots could not be listed: " + boundedErr(e));
  }
  // A full page may have left newer snapshots unread, so the estimate may
  // undercount.
  if (static_cast<int64_t>(rows.size()) >= kReplicationEstimateLimit) {
    estimate["note"] = estimate["note"].get<std::string>() +
                       fmt::format("; only the first {} source snapshots were checked", kReplicationEstimateLimit);
  }

  uint64_t lastTxg = 0;
  if (last) {
    std::optional<uint64_t> found;
    bool matched = false;
    // The rows are of one dataset, so the name appears at most once; a row
    // without a readable txg leaves found empty.
    for (const auto& r : rows) {
      if (textOrEmpty(r, "snapshot_name") == last->name) {
        matched = true;
        found = snapshotTxg(r);
      }
    }
    // Without the common snapshot the run's own choice cannot be foreseen, so
    // no guess is made.
    if (!matched || !found) {
      return estimateUnknown(estimate, fmt::format("the last snapshot sent ({}) is no longer on the source; the run "
                                                   "looks for another common snapshot",
                                                   lastFull));
    }
    lastTxg = *found;
  }
  int64_t count = 0;
  uint64_t newestTxg = 0;
  std::string newest;
  for (const auto& r : rows) {
    const std::optional<uint64_t> txg = snapshotTxg(r);
    const std::string name = textOrEmpty(r, "snapshot_name");
    // Only names the task would send count; other snapshots on the source are
    // not shipped.
    if (!txg || !(*matcher)(name)) continue;
    // createtxg orders snapshots by creation, which names and times may not.
    if (last && *txg <= lastTxg) continue;
    ++count;
    // The first of equal groups stays the newest.
    if (*txg > newestTxg) {
      newestTxg = *txg;
      newest = name;
    }
  }
  estimate["new_snapshots"] = count;
  estimate["would_send"] = count > 0;
  if (!newest.empty()) estimate["newest"] = dataset + "@" + newest;
  // With no last snapshot the first run sends everything that matches.
  if (!last && count > 0) {
    estimate["summary"] =
        fmt::format("never replicated: an initial send of up to {} snapshot(s) of {}", count, dataset);
  } else if (count == 0) {
    estimate["summary"] = fmt::format("no new snapshots on {}; the run would most likely transfer nothing", dataset);
  } else {
    estimate["summary"] =
        fmt::format("{} snapshot(s) of {} newer than the last one sent ({})", count, dataset, lastFull);
  }
  return estimate;
}

std::string disabledReplicationRuns(velmora::Caller& client) {
  const velmora::VersionState v = client.CachedServerVersion();
  // The rule for disabled tasks changed between versions; an unknown version
  // gives no rule, and the caller warns instead of guessing.
  if (!v.loaded || v.err != nullptr || v.version.IsZero()) return "";
  return v.version.Less(velmora::Version{26, 0, 0, ""}) ? "refused" : "runs";
}

tasks::JobOutcome replicationOutcome(const std::vector<std::string>& sources) {
  const std::string sourceText = sources.empty() ? "the source" : joinComma(sources);
  return [sourceText](const Json& job) -> tasks::JobOutcomeResult {
    const Json* progress = mapField(job, "progress");
    const Json* description = progress != nullptr ? member(*progress, "description") : nullptr;
    // An empty progress text means the run never reached a send: nothing new
    // was found to transfer.
    if (description == nullptr || description->is_null() ||
        (description->is_string() && description->get_ref<const std::string&>().empty())) {
      return {fmt::format("Replication finished: no new snapshots on {}; nothing transferred", sourceText),
              {{"transferred", false}, {"snapshots_sent", 0}}};
    }
    const std::string text = description->is_string() ? description->get<std::string>() : defaultText(*description);
    std::string sent, planned, lastSent;
    // A non-string progress is shown as it came, never parsed.
    if (description->is_string() && RE2::PartialMatch(text, replicationSendingPattern(), &sent, &planned, &lastSent)) {
      const std::optional<int64_t> sentCount = parseCount(sent);
      const std::optional<int64_t> plannedCount = parseCount(planned);
      // Counts too large to parse fall through to the could-not-tell reply.
      if (sentCount && plannedCount) {
        const std::string lastBounded = bounded(lastSent);
        Json result = {{"transferred", true},
                       {"snapshots_sent", *sentCount},
                       {"snapshots_planned", *plannedCount},
                       {"last_snapshot_sent", lastBounded},
                       {"count_note",
                        "Counts are snapshot sends across all source datasets and children of the run; with a name "
                        "pattern (name_regex) one incremental send can carry intermediate snapshots too"}};
        std::string message = fmt::format(
            "Replication finished: sent {} snapshot(s) across all source datasets and children, the last {}",
            *sentCount, lastBounded);
        if (*sentCount < *plannedCount) {
          message += fmt::format(
              " ({} were planned; a planned count above the sent count usually means an attempt failed and was "
              "retried)",
              *plannedCount);
        }
        std::string used, max;
        if (RE2::PartialMatch(text, replicationTotalPattern(), &used, &max)) {
          result["last_source_size"] = {{"target_used", used}, {"max_used", max}};
        }
        return {message, result};
      }
    }
    // The text is from the middleware and may be long; it is bounded before it
    // is quoted back.
    const std::string shown = bounded(text);
    return {fmt::format("Replication finished; could not determine what was transferred (progress text: {})",
                        core::Quote(shown)),
            {{"transferred", nullptr}, {"progress_description", shown}}};
  };
}

writePlan planRunReplication(const Env& env, const Json& args) {
  const int64_t id = requiredTaskID(args);
  const Json row = queryOneTask(env, "replication.query", "replication task", id);
  const NasZone zone = nasTimezone(env.ctx, env.caller);
  const Json shaped = simplifyReplication(row, zone.location);
  const std::string name = textOrEmpty(row, "name");
  const std::string direction = textOrEmpty(row, "direction");
  const std::vector<std::string> sources = stringList(member(row, "source_datasets"));
  const std::string sourceText = joinComma(sources);
  const std::string target = textOrEmpty(row, "target_dataset");
  const std::string retention = textOrEmpty(row, "retention_policy");
  const bool fromScratch = isTrue(row, "allow_from_scratch");
  const Json* state = mapField(row, "state");
  const std::string stateName = state != nullptr ? textOrEmpty(*state, "state") : "";

  writePlan plan;
  // A run already going or on hold would not start; refusing here says why.
  if (stateName == "RUNNING") plan.blocked.push_back(fmt::format("replication task {} is already running", id));
  if (stateName == "HOLD") {
    // The hold reason is the middleware's own text, bounded like job errors.
    plan.blocked.push_back(
        fmt::format("replication task {} is on hold: {}", id, bounded(textOrEmpty(*state, "reason"))));
  }
  std::vector<std::string> boundIds;
  for (const auto& t : shaped["bound_snapshot_tasks"]) boundIds.push_back(defaultText(copied(t, "id")));
  if (!boundIds.empty()) {
    plan.warnings.push_back(fmt::format(
        "Bound to periodic snapshot task(s) {}: this run ships snapshots that already exist and creates none. Run "
        "run_snapshot_task first to include current data",
        joinComma(boundIds)));
  }
  // Whether a disabled task runs on demand depends on the appliance's
  // version, taken from the cached server version rather than asked again.
  if (!isTrue(row, "enabled")) {
    const std::string rule = disabledReplicationRuns(env.caller);
    if (rule == "runs") {
      plan.warnings.emplace_back(
          "The task is disabled; on this Velmora version (26 or later) a manual run still runs it");
    } else if (rule == "refused") {
      plan.blocked.push_back(fmt::format(
          "replication task {} is disabled; Velmora 25.10 does not run a disabled replication task (enable it first, "
          "or upgrade: 26 and later run it)",
          id));
    } else {
      plan.warnings.emplace_back(
          "The task is disabled: Velmora 25.10 refuses to run it, while 26 and later still run it manually (the "
          "Velmora version is unknown here)");
    }
  }
  if (retention == "CUSTOM") {
    plan.warnings.push_back(fmt::format(
        "Retention CUSTOM: after the transfer, target snapshots older than {} {}(s) are deleted",
        defaultText(copied(row, "lifetime_value")), core::ToLower(defaultText(copied(row, "lifetime_unit")))));
  } else if (retention == "SOURCE") {
    plan.warnings.emplace_back(
        "Retention SOURCE: after the transfer, target snapshots that no longer exist on the source are deleted");
  }
  // The most destructive option gets its own warning: it can wipe the target.
  if (fromScratch) {
    plan.warnings.emplace_back(
        "allow_from_scratch is on: if source and target share no snapshot, the target dataset's data is destroyed and "
        "replicated from scratch");
  }
  plan.warnings.emplace_back("A replication can run for hours; follow it with tasks_get instead of waiting");

  // A blocked run sends nothing, so it is not estimated.
  const Json estimate = plan.blocked.empty() ? replicationSendEstimate(env.ctx, env.caller, row) : Json::object();
  plan.currentState = sortedKeys({{"replication", shaped}, {"estimate", estimate}});

  // The confirmation repeats what decides the damage: where data goes and
  // what retention and from-scratch may delete there.
  std::vector<std::string> facts = {
      confirmFact("direction", direction), confirmFact("source", sourceText),
      confirmFact("target", target),       confirmFact("transport", copied(row, "transport")),
      confirmFact("retention", retention), confirmFact("allow_from_scratch", fromScratch)};
  if (const std::string summary = textOrEmpty(estimate, "summary"); !summary.empty()) {
    facts.push_back(confirmFact("estimate", summary));
  }
  if (!boundIds.empty()) {
    facts.push_back(confirmFact("bound snapshot tasks (ships existing snapshots only)", joinComma(boundIds)));
  }
  plan.confirmSummary = newConfirmSummary(fmt::format("Run replication task {} ({}) now", id, name), facts);

  PlannedAction action;
  action.step = 1;
  action.description =
      fmt::format("Run replication task {} ('{}') now: {} {} -> {}", id, name, direction, sourceText, target);
  action.operation = "replicate";
  action.target = target;
  action.details = {{"estimate", estimate}};
  plan.actions = std::vector<PlannedAction>{std::move(action)};

  plan.tool = "run_replication";
  plan.method = "replication.run";
  plan.callParams = {id};
  plan.paramNames = {"id"};
  plan.targetName = name;
  // Execute needs the sources for the outcome text and the bound tasks for
  // its reply, without reading the task again.
  plan.result = {{"sources", stringsToJson(sources)}, {"bound_tasks", stringsToJson(boundIds)}};
  return plan;
}

mcp::Reply executeRunReplication(const Env& env, const Json& args, const writePlan& plan) {
  // A blocked plan stops here, before anything is asked of the middleware.
  blockedReply(&plan);
  const int64_t id = plan.callParams.empty() ? 0 : truncatedInt(plan.callParams.front()).value_or(0);
  // The record's texts name the task by its id, which only the plan knows.
  JobFacts facts = *env.job;
  facts.callError = fmt::format(fmt::runtime(facts.callError), id);
  facts.jobIdError = fmt::format(fmt::runtime(facts.jobIdError), id);
  const Env jobEnv{env.ctx, env.caller, env.tasks, &facts};
  const StartedJob job = startJob(
      jobEnv, args, plan, {tasks::WithJobOutcome(replicationOutcome(stringList(member(plan.result, "sources"))))});
  Json reply = job.members();
  reply["replication_task_id"] = id;
  reply["name"] = plan.targetName;
  reply["started"] = true;
  std::string message = fmt::format("Replication task {} started (job {}). ", id, job.jobId);
  // Without a task to follow, point at the job and the replication itself.
  if (job.task) {
    message += fmt::format(
        "Follow it with tasks_get task_id {}: when it finishes, the task says whether anything was transferred and how "
        "many snapshots were sent. ",
        job.task->taskId);
  } else {
    message +=
        fmt::format("Follow it with query_jobs (method {}) or query_replications task_id {}. ", "replication.run", id);
  }
  const std::vector<std::string> bound = stringList(member(plan.result, "bound_tasks"));
  if (!bound.empty()) {
    reply["bound_snapshot_tasks"] = stringsToJson(bound);
    message += fmt::format(
        "The task is bound to periodic snapshot task(s) {}: it ships existing snapshots and creates "
        "none.",
        joinComma(bound));
  }
  // Every part ends in a space for the next; the last one is trimmed off.
  reply["message"] = std::string(core::TrimSpace(message));
  return mcp::Reply::Sorted(std::move(reply));
}

ToolTable replicationRunTools(SnapshotTaskWait wait) {
  // The progress patterns are compiled here, at start-up, so no tool thread
  // compiles them.
  replicationSendingPattern();
  replicationTotalPattern();
  ToolTable table = {
      {.name = "run_snapshot_task",
       .safety = kDestructive,
       .description =
           "Run a periodic snapshot task now, outside its schedule; the task's own configuration decides what is "
           "snapshotted. Velmora queues the run and returns no job, so this tool follows the task's own state for up "
           "to about 2 minutes, then reads back and returns the snapshot names created on each covered dataset, and "
           "any covered dataset that has none. If the run has not finished by then, the reply says so: check "
           "query_snapshot_tasks before running it again. Replication tasks bound to the task (automatic, without a "
           "schedule of their own) start right after it and may prune target snapshots per their retention; the "
           "preview lists them. Destructive: needs confirmation. Refused for a disabled task.",
       .schema = objectSchema({{"task_id", withMinimum(prop("integer",
                                                            "Required: Periodic snapshot task id (from "
                                                            "query_snapshot_tasks)"),
                                                       1)}},
                              {"task_id"}),
       .dryRun = "Optional: Preview without running (default: false)",
       .plan = planRunSnapshotTask,
       .execute = [wait](const Env& env, const Json& args,
                         const writePlan& plan) { return executeRunSnapshotTask(env, args, plan, wait); }},
      {.name = "run_replication",
       .safety = kDestructive,
       .description =
           "Run a replication task now, outside its schedule. Returns a job id and a task_id to follow with "
           "tasks_get, without waiting for the transfer; when the job finishes, the task says that nothing was "
           "transferred (no new snapshots), how many snapshots were sent across all source datasets and children, or "
           "that it could not tell. A task bound to a periodic snapshot task ships snapshots that already exist and "
           "creates none, so run run_snapshot_task first to include current data. The preview shows source, target, "
           "direction, retention and an estimate of whether anything would be sent. Destructive (retention and "
           "allow_from_scratch can delete target snapshots or data): needs confirmation. Refused while the task is "
           "running or on hold, and on Velmora 25.10 while it is disabled.",
       .schema = objectSchema(
           {{"task_id", withMinimum(prop("integer", "Required: Replication task id (from query_replications)"), 1)}},
           {"task_id"}),
       .dryRun = "Optional: Preview without running (default: false)",
       .plan = planRunReplication,
       .execute = executeRunReplication,
       // A replication can outlast the usual task lifetime by far; the texts
       // take the task's id.
       .job = JobFacts{.method = "replication.run",
                       .ttl = kReplicationTaskTTL,
                       .checkTool = "query_replications",
                       .callError = "failed to run replication task {}",
                       .jobIdError = "replication task {} returned no job id; nothing was confirmed started"}},
  };
  for (ToolRecord& record : createSnapshotTools()) table.push_back(std::move(record));
  return table;
}

}  // namespace tools

#include "families/apps/upgrade.h"

#include <fmt/format.h>

#include "families/apps/apps.h"
#include "internal/core/text.h"
#include "tasks/jobsummary.h"
#include "tasks/manager.h"
#include "tools/calls.h"
#include "tools/confirm_summary.h"
#include "tools/jobs.h"
#include "tools/members.h"
#include "tools/output_allowlist.h"
#include "tools/reply.h"
#include "tools/schema.h"
#include "velmora/errors.h"

namespace tools {
namespace {

// Ten minutes covers a slow image pull; a longer wait would hold a task
// for a stuck app.
constexpr int64_t kMaxHealthSeconds = 600;
constexpr int64_t kDefaultHealthSeconds = 60;
// Typical upper bound of the upgrade job itself, for the time estimate.
constexpr int64_t kUpgradeJobSeconds = 300;
// The task outlives the job and the health wait so its result can be read.
constexpr std::chrono::hours kUpgradeTaskTTL{1};
// The task's text when the app is still starting as the health wait ends:
// the upgrade itself succeeded, and the wait can be raised.
constexpr const char* kSlowStartText =
    "upgrade job succeeded, but app {app} was still starting ({state}) when the {seconds}s health wait ended. This "
    "is not an upgrade failure: the app may just be slow to start. Check it with query_apps, or raise "
    "health_timeout_seconds (maximum 600) on upgrade_app";
// Changelogs of long-lived apps run to many pages; their start is enough
// for a preview.
constexpr size_t kMaxChangelogBytes = 4000;
// Enough to choose a target without listing every release.
constexpr size_t kMaxAvailableVersions = 20;

const char* const kUpgradeDescription =
    "Upgrade an installed application to a newer version. Supports dry_run to preview the upgrade. Returns a "
    "task_id; the task completes only once the app is seen RUNNING after the upgrade job has finished, otherwise it "
    "fails with the app's state (if the app was still starting when health_timeout_seconds ran out, the message "
    "says that the upgrade itself succeeded and that the wait can be raised). For a version upgrade Velmora stops "
    "the app and snapshots its zq-volumes dataset (if it has one) for rollback; custom apps and image-only updates "
    "are redeployed with updated images, without a stop or any snapshot, and the preview says which applies. A job "
    "state of SUCCESS only means that the job finished: tasks_get or query_apps tell the app's state. Task ids live "
    "in this server's memory only; after a restart, query_jobs with method app.upgrade finds the job by the "
    "returned job_id. The changelog and version details come from app.upgrade_summary and may be empty. This is a "
    "write operation that modifies the system.";

// The note never claims a snapshot was taken: the job does not say which
// ones it took.
std::string snapshotNote(bool hostPaths) {
  const char* tail =
      " Independent of this option, for a version upgrade Velmora stops the app and snapshots its zq-volumes dataset "
      "(if it has one) for rollback; custom apps and image-only updates are instead redeployed with updated images, "
      "without a stop or any snapshot.";
  if (hostPaths) {
    return std::string(
               "Host-path snapshots were requested. Velmora snapshots only host paths that are ZFS datasets and the "
               "upgrade job does not report which snapshots it took, so none is claimed.") +
           tail;
  }
  return std::string("snapshot_hostpaths was false: no host-path snapshot is requested.") + tail;
}

std::string snapshotStep(bool hostPaths) {
  return hostPaths ? "Snapshot the app's zq-volumes dataset (if it has one) and its host paths (those that are ZFS "
                     "datasets) before the upgrade, for rollback"
                   : "Snapshot the app's zq-volumes dataset (if it has one) before the upgrade, for rollback (host "
                     "paths are not snapshotted: snapshot_hostpaths is false)";
}

// The summary object of an app.upgrade_summary result: the object, or the
// first element of a list when that is one.
const core::Json& summaryObject(const core::Json& summary) {
  static const core::Json none = core::Json::object();
  if (summary.is_object()) return summary;
  // The summary may also come as a one-element list.
  if (summary.is_array() && !summary.empty() && summary[0].is_object()) return summary[0];
  return none;
}

std::string trimmedText(const core::Json& object, std::string_view key) {
  return std::string(core::TrimSpace(textOrEmpty(object, key)));
}

// The version argument; missing or empty means latest.
std::string versionArg(const core::Json& args) {
  std::string version = textOrEmpty(args, "version");
  return version.empty() ? "latest" : version;
}

bool snapshotHostPathsArg(const core::Json& args) {
  const core::Json* v = member(args, "snapshot_hostpaths");
  // Anything but an explicit false keeps the safer default of snapshotting.
  return v == nullptr || !v->is_boolean() || v->get<bool>();
}

PlannedAction action(int64_t step, std::string operation, std::string description, const std::string& target,
                     core::Json details = nullptr) {
  return {step, std::move(description), std::move(operation), target, std::move(details)};
}

std::string verifyDescription(int64_t seconds) {
  return fmt::format(
      "Verify the app reports RUNNING after the job finishes (waits up to {}s); otherwise the task fails with the "
      "app's state",
      seconds);
}

// %v of a record member: its text, or <nil> when absent.
std::string memberValue(const core::Json& record, std::string_view key) { return plainValue(copied(record, key)); }

core::Json upgradeAppSchema() {
  core::Json props = {
      {"app_name", prop("string", "Name of the application to upgrade")},
      {"version", prop("string", "Target version to upgrade to (default: 'latest')")},
      {"snapshot_hostpaths",
       prop("boolean",
            "Also request snapshots of the app's host paths before the upgrade (default: true). A version upgrade "
            "snapshots the app's zq-volumes dataset regardless; custom apps and image-only updates ignore this "
            "option. It is a request, not a confirmation: only host paths that are ZFS datasets are snapshotted, and "
            "the upgrade job does not report which snapshots it took.")},
      {"health_timeout_seconds",
       prop("integer",
            "Seconds the task waits after the upgrade job for the app to report RUNNING (default: 60; 0 checks once "
            "without waiting). Must be an integer from 0 to 600, anything else is rejected. Running out of time "
            "while the app is still starting fails the task, which does not mean that the upgrade failed.")}};
  props["version"]["default"] = "latest";
  props["snapshot_hostpaths"]["default"] = true;
  props["health_timeout_seconds"]["default"] = kDefaultHealthSeconds;
  props["health_timeout_seconds"]["minimum"] = 0;
  props["health_timeout_seconds"]["maximum"] = kMaxHealthSeconds;
  return objectSchema(std::move(props), {"app_name"});
}

}  // namespace

std::chrono::seconds upgradeHealthTimeout(const core::Json& args) {
  const core::Json* v = member(args, "health_timeout_seconds");
  if (v == nullptr) return std::chrono::seconds(kDefaultHealthSeconds);
  if (const std::optional<double> d = core::NumberValue(*v)) {
    // Fractions and out-of-range values are refused rather than rounded, so
    // the wait is exactly what was asked for.
    if (*d >= 0 && *d <= kMaxHealthSeconds && *d == static_cast<double>(static_cast<int64_t>(*d))) {
      return std::chrono::seconds(static_cast<int64_t>(*d));
    }
  }
  throw core::Error(fmt::format("health_timeout_seconds must be an integer from 0 to {} (got {})", kMaxHealthSeconds,
                                plainValue(*v)));
}

EstimatedTime upgradeEstimatedTime(std::chrono::seconds health) {
  const int64_t h = health.count();
  return {30, kUpgradeJobSeconds + h,
          fmt::format("Time varies based on image size and network speed: up to {}s for the upgrade job, plus up to "
                      "{}s waiting for the app to report RUNNING (health_timeout_seconds)",
                      kUpgradeJobSeconds, h)};
}

std::optional<std::string> upgradeIsImageOnly(const core::Json& record, const core::Json& summary) {
  // Custom apps and same-version updates are redeployed without a stop or
  // a snapshot, so the plan must not promise one.
  if (isTrue(record, "custom_app")) return "this is a custom app";
  const std::string target = trimmedText(summaryObject(summary), "upgrade_version");
  if (!target.empty() && target == trimmedText(record, "version")) {
    return "this is an image-only update with no new app version";
  }
  return std::nullopt;
}

std::string upgradeTargetDescription(const std::string& version, const core::Json& summary) {
  // For "latest" the summary names the real target; prefer the human
  // version, with the catalog version beside it when they differ.
  if (version != "latest") return version;
  const core::Json& s = summaryObject(summary);
  for (const auto& [humanKey, catalogKey] :
       {std::pair{"upgrade_human_version", "upgrade_version"}, std::pair{"latest_human_version", "latest_version"}}) {
    const std::string h = trimmedText(s, humanKey);
    const std::string c = trimmedText(s, catalogKey);
    if (!h.empty() && !c.empty() && h != c) return fmt::format("{} (catalog version {}, latest)", h, c);
    if (!h.empty()) return h + " (latest)";
    if (!c.empty()) return c + " (latest)";
  }
  return "the latest available version (app.upgrade_summary did not name it)";
}

// The concrete version the plan was made for, or empty when the summary
// does not name one.
std::string upgradeBoundVersion(const core::Json& summary) {
  const core::Json& s = summaryObject(summary);
  for (const char* key : {"upgrade_version", "latest_version"}) {
    if (std::string v = trimmedText(s, key); !v.empty()) return v;
  }
  return "";
}

core::Json normalizeUpgradeSummary(const core::Json& value) {
  // The summary may come wrapped in a list; each element is normalized.
  if (value.is_array()) {
    core::Json out = core::Json::array();
    for (const core::Json& item : value) out.push_back(normalizeUpgradeSummary(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Dates as text, so the preview reads without converting epoch values.
  core::Json out = readableDates(value);
  const core::Json* changelog = member(out, "changelog");
  const std::string text = changelog != nullptr && changelog->is_string() ? changelog->get<std::string>() : "";
  // Say so rather than show an empty text that looks cut off.
  if (core::TrimSpace(text).empty()) {
    out["changelog"] = "no changelog provided";
  } else if (text.size() > kMaxChangelogBytes) {
    out["changelog"] = tasks::TruncateText(text, kMaxChangelogBytes).text;
    out["changelog_truncated"] = true;
    out["changelog_length"] = static_cast<int64_t>(text.size());
  }
  if (const core::Json* versions = member(out, "available_versions_for_upgrade");
      versions != nullptr && versions->is_array() && versions->size() > kMaxAvailableVersions) {
    const auto total = static_cast<int64_t>(versions->size());
    core::Json kept(versions->begin(), versions->begin() + kMaxAvailableVersions);
    out["available_versions_for_upgrade"] = std::move(kept);
    out["available_versions_truncated"] = true;
    out["available_versions_total"] = total;
  }
  return out;
}

bool isNoUpgradeAvailable(const core::Error& err) {
  const auto* api = core::As<velmora::APICallError>(err);
  // The middleware has no error code for this case; its text is matched in
  // any case.
  return api != nullptr && core::ToLower(api->Message()).find("no upgrade available") != std::string::npos;
}

core::Error noUpgradeAvailableError(const std::string& name, const std::string& version, const core::Json* record) {
  std::string text = version == "latest" ? fmt::format("no upgrade available for app {}", core::Quote(name))
                                         : fmt::format("no upgrade to version {} is available for app {}",
                                                       core::Quote(version), core::Quote(name));
  // The installed version tells the caller why there is nothing to do.
  if (record != nullptr) {
    if (const std::string human = trimmedText(*record, "human_version"); !human.empty()) {
      text += fmt::format(" (installed version {})", human);
    }
  }
  return core::Error(text + "; nothing was changed");
}

writePlan planUpgradeApp(const Env& env, const core::Json& args) {
  const std::string name = requiredAppName(args);
  const std::chrono::seconds health = upgradeHealthTimeout(args);
  const std::string version = versionArg(args);
  const bool hostPaths = snapshotHostPathsArg(args);

  const std::vector<core::Json> rows =
      callRows(env, "app.query", appNameFilter(name), "failed to query app", "failed to parse app query");
  // The record gives the current version for the plan; checking it first
  // gives a plain not-found instead of the summary call's error.
  if (rows.empty()) throw core::Error(fmt::format("app {} not found", name));
  const core::Json& record = rows.front();

  std::string raw;
  try {
    raw = env.caller.Call(env.ctx, "app.upgrade_summary", core::Json::array({name, {{"app_version", version}}}));
  } catch (const core::Error& e) {
    if (isNoUpgradeAvailable(e)) throw noUpgradeAvailableError(name, version, &record);
    throw core::Wrap("failed to get upgrade summary", e);
  }
  core::Json parsed;
  try {
    parsed = core::Parse(raw);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to parse upgrade summary", e);
  }
  const core::Json summary = normalizeUpgradeSummary(parsed);
  const int64_t seconds = health.count();
  const std::string human = memberValue(record, "human_version");

  writePlan plan;
  plan.tool = "upgrade_app";
  plan.method = "app.upgrade";
  // The call sends the version as asked; the bound version below guards
  // against "latest" moving between plan and run.
  plan.callParams = {name, {{"app_version", version}, {"snapshot_hostpaths", hostPaths}}};
  plan.paramNames = {"app_name", "options"};
  plan.currentState = {{"name", copied(record, "name")},
                       {"version", copied(record, "human_version")},
                       {"state", copied(record, "state")}};
  plan.targetName = name;
  const core::Json verifyDetails = {{"health_timeout_seconds", seconds}};

  const std::optional<std::string> imageOnly = upgradeIsImageOnly(record, summary);
  std::vector<PlannedAction> actions;
  // The plan mirrors the middleware's own choice between a redeploy and a
  // version upgrade, so it never promises a stop or snapshot that is skipped.
  if (imageOnly) {
    actions.push_back(action(1, "redeploy",
                             fmt::format("Pull updated images and redeploy; no snapshot is taken ({}; the app stays at "
                                         "version {})",
                                         *imageOnly, human),
                             name, summary));
    actions.push_back(action(2, "verify", verifyDescription(seconds), name, verifyDetails));
    plan.warnings.push_back(fmt::format(
        "WARNING: no snapshot is taken ({}): Velmora pulls updated images and redeploys the app without stopping it "
        "or snapshotting it, so there is no rollback point. snapshot_hostpaths has no effect here.",
        *imageOnly));
  } else {
    actions.push_back(action(1, "stop", "Stop application containers", name));
    actions.push_back(action(2, "snapshot", snapshotStep(hostPaths), name,
                             {{"snapshot_hostpaths", hostPaths}, {"note", snapshotNote(hostPaths)}}));
    actions.push_back(action(3, "upgrade",
                             fmt::format("Upgrade from {} to {}", human, upgradeTargetDescription(version, summary)),
                             name, summary));
    actions.push_back(action(4, "start", "Start application with new version", name));
    actions.push_back(action(5, "verify", verifyDescription(seconds), name, verifyDetails));
    if (!hostPaths) {
      plan.warnings.push_back(
          "WARNING: snapshot_hostpaths is disabled, so no host-path snapshot is requested. Velmora still stops the app "
          "and snapshots its zq-volumes dataset (if it has one) for rollback; data on host paths is not covered.");
    }
  }
  plan.actions = std::move(actions);
  // Byte for byte: the middleware's own state text for a stopped app.
  if (textOrEmpty(record, "state") == "STOPPED") {
    plan.warnings.push_back(
        "WARNING: the app is STOPPED and Velmora rejects upgrading a stopped app, so this upgrade will fail. Start "
        "the app first.");
  }

  // Show both the catalog and the human version when they differ, so the
  // confirmation names what the user knows.
  std::string from = textOrEmpty(record, "version");
  if (const std::string h = textOrEmpty(record, "human_version"); !h.empty() && h != from) {
    from = from.empty() ? h : fmt::format("{} ({})", from, h);
  }
  std::vector<std::string> facts = {confirmFact("app", name), confirmFact("from version", from),
                                    confirmFact("to version", upgradeTargetDescription(version, summary)),
                                    confirmBoolFact("snapshot_hostpaths", hostPaths)};
  if (imageOnly) facts.push_back("no snapshot is taken (" + *imageOnly + ")");
  plan.confirmSummary = newConfirmSummary("Upgrade an application", std::move(facts));
  plan.estimatedTime = upgradeEstimatedTime(health);
  plan.result = {{"summary", summary}, {"health_timeout_seconds", seconds}, {"snapshot_hostpaths", hostPaths}};
  // A confirmation given for one target version must not run another.
  if (const std::string bound = upgradeBoundVersion(summary); !bound.empty()) {
    plan.bind = {{"upgrade_version", bound}};
  }
  return plan;
}

mcp::Reply executeUpgradeApp(const Env& env, const core::Json& args, const writePlan& plan) {
  // Settings come from the plan, so the run does exactly what was confirmed.
  const int64_t seconds = truncatedInt(copied(plan.result, "health_timeout_seconds")).value_or(0);
  const bool hostPaths = isTrue(plan.result, "snapshot_hostpaths");
  // The task ends only once the app reports RUNNING, so a finished job with
  // a crashed app still fails.
  StartedJob job;
  try {
    job = startJob(env, args, plan, {tasks::WithAppHealthCheck(plan.targetName, std::chrono::seconds(seconds))});
  } catch (const core::Error& e) {
    // Only a refused call can carry the middleware's no-upgrade answer.
    if (!isNoUpgradeAvailable(e)) throw;
    const std::string name = plan.targetName;
    std::optional<core::Json> record;
    try {
      const std::vector<core::Json> rows = decodeObjectList(env.caller.Call(env.ctx, "app.query", appNameFilter(name)));
      if (!rows.empty()) record = rows.front();
    } catch (const core::Error&) {
      // The quiet look-up only adds the installed version; without it the
      // error is still right.
    }
    throw noUpgradeAvailableError(name, versionArg(args), record ? &*record : nullptr);
  }
  core::Json reply = job.members();
  reply["app_name"] = plan.targetName;
  reply["upgrade_summary"] = copied(plan.result, "summary");
  // Requested, not confirmed: the job does not report which snapshots exist.
  reply["snapshot_requested"] = hostPaths;
  reply["snapshot_note"] = snapshotNote(hostPaths);
  reply["dry_run"] = false;
  reply["executed"] = true;
  reply["message"] = fmt::format(
      "Upgrade started. Track progress with tasks_get using task_id: {}. The task completes only after the app is "
      "RUNNING (waits up to {}s after the job finishes).",
      job.task->taskId, seconds);
  return mcp::Reply::Sorted(reply);
}

ToolTable upgradeAppTools() {
  JobFacts job = appJobFacts("app.upgrade", kUpgradeTaskTTL, "failed to upgrade app");
  job.slowStartText = kSlowStartText;
  return {
      {.name = "upgrade_app",
       .safety = kDestructive,
       .description = kUpgradeDescription,
       .schema = upgradeAppSchema(),
       .dryRun = "Preview changes without executing (default: false)",
       .plan = planUpgradeApp,
       .execute = executeUpgradeApp,
       .job = std::move(job),
       // Its preview shows what an upgrade would do, so read-only mode keeps it.
       .dryRunInReadOnly = true},
  };
}

}  // namespace tools

#include "families/system/updates.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "families/system/system.h"
#include "internal/core/text.h"
#include "tools/confirm_summary.h"
#include "tools/jobs.h"
#include "tools/members.h"
#include "tools/registry.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

// An update download or installation can take long on a slow link or disk;
// both tasks follow their job for two hours.
constexpr std::chrono::seconds kUpdateTaskTTL{7200};
// The task's text when apply_update's job can no longer be read: the reboot
// it asked for ends the job, so the outcome is read from the version instead.
constexpr const char* kRebootRestartText =
    "Velmora restarted, as expected when apply_update reboots, and {} can no longer be read; the outcome of the "
    "update is not known from this task. Check the running version with system_info and the update state with "
    "update_status";
// Both plans show the running release; without it no plan is made.
constexpr const char* kNoUsableVersion = "system.info returned no usable version";

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The text of an optional argument: absent or null is not given, another
// type is refused, and a blank text counts as not given.
std::optional<std::string> optionalNonEmptyString(const core::Json& args, const char* name) {
  const core::Json* v = member(args, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw core::Error(fmt::format("{} must be a string", name));
  std::string text = trimmed(v->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

struct TrainVersion {
  std::string train;
  std::string version;
  bool given = false;
};

TrainVersion downloadUpdateTrainVersion(const core::Json& args) {
  const std::optional<std::string> train = optionalNonEmptyString(args, "train");
  const std::optional<std::string> version = optionalNonEmptyString(args, "version");
  // The middleware takes the pair or nothing, so half a pair is refused
  // here, before anything is sent.
  if (train.has_value() != version.has_value()) {
    throw core::Error(
        "train and version must both be set, or both omitted (Velmora update.download requires both or neither)");
  }
  if (!train) return {};
  return {*train, *version, true};
}

// The running release; the plans name it and refuse to guess it.
std::string currentVersion(const Env& env) {
  const std::string version = textOrEmpty(systemInfoRecord(env), "version");
  if (version.empty()) throw core::Error(kNoUsableVersion);
  return version;
}

// The update.status reply: an object, or null when the middleware said null.
core::Json parseUpdateStatus(const std::string& raw) {
  core::Json status;
  try {
    status = core::Parse(raw);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to parse update status", e);
  }
  // Any other shape would make the checks below read a reply they do not
  // understand as "nothing downloaded".
  if (!status.is_null() && !status.is_object()) {
    throw core::Error(fmt::format("failed to parse update status: reply is {}, not an object", kindName(status)));
  }
  return status;
}

// The version that update.status reports as fully downloaded and that
// matches the request, if any. The train is not compared: a version names
// one build whatever train offers it.
std::optional<std::string> alreadyDownloaded(const core::Json& status, const TrainVersion& requested) {
  const core::Json* progress = mapField(status, "update_download_progress");
  if (progress == nullptr) return std::nullopt;
  const double percent = floatField(*progress, "percent").value_or(0);
  const std::string version = textOrEmpty(*progress, "version");
  // Only a finished download counts as done.
  if (percent != 100 || version.empty()) return std::nullopt;
  if (requested.given && requested.version != version) return std::nullopt;
  return version;
}

// ASCII only: the texts it is used on are this file's own.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

core::Json dryRunProp(const char* description) {
  core::Json p = prop("boolean", description);
  p["default"] = false;
  return p;
}

}  // namespace

writePlan planDownloadUpdate(const Env& env, const core::Json& args) {
  const TrainVersion requested = downloadUpdateTrainVersion(args);
  const std::string current = currentVersion(env);
  // An unreachable update.status does not stop the download; it only leaves
  // the already-downloaded check out.
  std::optional<core::Json> status;
  std::string raw;
  bool read = true;
  try {
    raw = env.caller.Call(env.ctx, "update.status", core::Json::array());
  } catch (const core::Error&) {
    read = false;
  }
  // A reply that arrives but cannot be read still fails the plan: it is
  // a middleware fault, not an absent status.
  if (read) status = parseUpdateStatus(raw);

  core::Json state = {{"current_version", current}};
  if (requested.given) {
    state["requested_train"] = requested.train;
    state["requested_version"] = requested.version;
  }
  if (status) state["update_status"] = *status;

  writePlan plan;
  plan.tool = "download_update";
  plan.method = "update.download";
  if (requested.given) {
    // Only a given pair is sent; with none, update.download takes no
    // parameters and picks the configured train's offer.
    plan.callParams = {requested.train, requested.version};
    plan.paramNames = {"train", "version"};
  }
  plan.currentState = sortedKeys(state);

  PlannedAction action;
  action.step = 1;
  action.operation = "download";
  // An already finished download is reported instead of started again,
  // so a repeated call is harmless.
  if (const std::optional<std::string> done = status ? alreadyDownloaded(*status, requested) : std::nullopt) {
    action.description = fmt::format("Update {} is already downloaded (100%); no download will be started", *done);
    action.target = *done;
    plan.actions = std::vector<PlannedAction>{std::move(action)};
    plan.result = {{"already_downloaded", true},
                   {"download_percent", 100},
                   {"message", fmt::format("Update {} is already downloaded (100%). Ready to apply.", *done)},
                   {"version", *done}};
    return plan;
  }
  const std::string what = requested.given
                               ? fmt::format("Download {} from train {}", requested.version, requested.train)
                               : std::string("Download the update offered by the system's configured update train");
  action.description = "Call update.download to " + lowerFirst(what);
  action.target = requested.given ? requested.version : "configured update train";
  action.details = core::Json{
      {"current_version", current}, {"requested_train", requested.train}, {"requested_version", requested.version}};
  plan.actions = std::vector<PlannedAction>{std::move(action)};
  // The download runs as a middleware job, followed by a task of ours.
  plan.estimatedTime = EstimatedTime{120, 1800, "Time varies based on update size and network speed"};
  return plan;
}

mcp::Reply executeDownloadUpdate(const Env& env, const core::Json& args, const writePlan& plan) {
  // Nothing to fetch: the plan's answer, and no middleware call.
  if (isTrue(plan.result, "already_downloaded")) return mcp::Reply::Sorted(plan.result);
  core::Json taskArgs = args.is_object() ? args : core::Json::object();
  // The task record keeps what was asked, not the approval that came with it.
  for (const char* key : {"dry_run", "confirm", "confirmation_token"}) taskArgs.erase(key);
  // A download that nobody can follow is not started (the job facts say so).
  const StartedJob job = startJob(env, taskArgs, plan);
  core::Json reply = job.members();
  reply["message"] =
      fmt::format("Update download started. Track progress with tasks_get using task_id: {}", job.task->taskId);
  return mcp::Reply::Sorted(reply);
}

// The version update.run would install, blank when none is on offer.
std::string applyUpdateBoundVersion(const core::Json& status) {
  const core::Json* details = mapField(status, "status");
  const core::Json* next = details != nullptr ? mapField(*details, "new_version") : nullptr;
  return next != nullptr ? trimmed(textOrEmpty(*next, "version")) : std::string();
}

std::string applyUpdateStatusErrorReason(const core::Json& status) {
  const core::Json* error = mapField(status, "error");
  if (error == nullptr) return "";
  if (std::string reason = trimmed(textOrEmpty(*error, "reason")); !reason.empty()) return reason;
  return trimmed(textOrEmpty(*error, "errname"));
}

std::vector<std::string> applyUpdateBlockReasons(const core::Json& status) {
  // The first reason found is enough to block: later checks would only
  // repeat it in other words.
  if (textField(status, "code") == "ERROR") {
    const std::string reason = applyUpdateStatusErrorReason(status);
    return {"update.status is ERROR: " + (reason.empty() ? std::string("see error for details") : reason)};
  }
  if (mapField(status, "status") == nullptr) return {"update.status has no status details (status is null)"};
  if (applyUpdateBoundVersion(status).empty()) {
    return {"No update is available to apply (update.status has no new_version)"};
  }
  return {};
}

writePlan planApplyUpdate(const Env& env, const core::Json& args) {
  const core::Json* rebootArg = member(args, "reboot");
  // Anything but an explicit true means no reboot: an unattended reboot
  // is the one thing not to do by mistake.
  const bool reboot = rebootArg != nullptr && rebootArg->is_boolean() && rebootArg->get<bool>();
  const std::string current = currentVersion(env);
  std::string raw;
  try {
    raw = env.caller.Call(env.ctx, "update.status", core::Json::array());
  } catch (const core::Error& e) {
    throw core::Wrap("failed to get update status", e);
  }
  core::Json status = parseUpdateStatus(raw);
  // A null status reads as an empty one, which the block reasons then name.
  if (status.is_null()) status = core::Json::object();
  const std::string next = applyUpdateBoundVersion(status);

  writePlan plan;
  plan.tool = "apply_update";
  plan.method = "update.run";
  plan.callParams = {core::Json{{"reboot", reboot}}};
  plan.paramNames = {"options"};
  plan.currentState = sortedKeys({{"current_version", current}, {"update_status", status}});
  PlannedAction action;
  action.step = 1;
  action.description = "Call update.run to apply the available system update";
  action.operation = "update";
  action.target = "system";
  action.details = core::Json{{"current_version", current}, {"new_version", next}, {"reboot", reboot}};
  plan.actions = std::vector<PlannedAction>{std::move(action)};
  plan.warnings = {"CRITICAL: This operation will update the Velmora system software.",
                   "Services may be interrupted during the update process."};
  if (reboot) {
    plan.warnings.emplace_back("REBOOT ENABLED: System will automatically reboot after update completes.");
    plan.warnings.emplace_back("All connections will be lost during reboot.");
  } else {
    plan.warnings.emplace_back("Manual reboot required after update to complete the process.");
  }
  // A blocked plan can still be previewed; it is only never executed.
  plan.blocked = applyUpdateBlockReasons(status);
  // An approval given while one version was on offer must not install
  // another one.
  if (!next.empty()) plan.bind = core::Json{{"new_version", next}};
  plan.estimatedTime =
      EstimatedTime{180, 900, "Time varies based on system configuration. Add 60-120s for reboot if enabled."};
  plan.targetName = "system";
  // Carried to execute so the reply can warn of the coming reboot.
  plan.result = {{"reboot", reboot}};
  plan.confirmSummary = newConfirmSummary(
      "Apply a system update",
      {confirmFact("current version", current), confirmFact("new version", next), confirmBoolFact("reboot", reboot)});
  return plan;
}

mcp::Reply executeApplyUpdate(const Env& env, const core::Json& args, const writePlan& plan) {
  const StartedJob job = startJob(env, args, plan);
  // Read back from the plan, so the reply speaks of the reboot that was
  // approved, not of the arguments of this call.
  const bool reboot = isTrue(plan.result, "reboot");
  core::Json reply = job.members();
  reply["reboot"] = reboot;
  reply["message"] = fmt::format("Update started. Track progress with tasks_get using task_id: {}", job.task->taskId);
  if (reboot) reply["warning"] = "System will reboot after update completes. Connection will be lost.";
  return mcp::Reply::Sorted(reply);
}

ToolTable updateTools() {
  return {
      {.name = "download_update",
       .safety = kWrite,
       .description =
           "Download Velmora system update. Supports dry-run mode to preview changes. Returns a task ID for tracking "
           "download progress. This is a write operation.",
       .schema = objectSchema(
           {{"train", prop("string",
                           "Optional train name passed to update.download. Must be set together with version, or both "
                           "omitted. When both are omitted, the download uses the update offered by the system's "
                           "configured profile")},
            {"version", prop("string",
                             "Optional version passed to update.download. Must be set together with train, or both "
                             "omitted")}}),
       .dryRun = "Preview changes without executing (default: false)",
       .plan = planDownloadUpdate,
       .execute = executeDownloadUpdate,
       .job = JobFacts{.method = "update.download",
                       .ttl = kUpdateTaskTTL,
                       .checkTool = "update_status",
                       .callError = "failed to start update download",
                       .jobIdError = "failed to parse job ID: missing or invalid job id",
                       .requiresTaskManager = true}},
      {.name = "apply_update",
       .safety = kDestructive,
       .description =
           "Apply a downloaded Velmora system update. System will reboot if reboot parameter is true. Supports dry-run "
           "mode to preview changes. Returns a task ID for tracking update progress. This is a write operation.\n\n"
           "**Best Practice**: After a successful update and reboot, use query_boot_environments to identify old boot "
           "environments, which can be pruned with delete_boot_environment to free space. Keep 2-3 recent boot "
           "environments for rollback.",
       .schema = objectSchema({{"reboot", dryRunProp("Reboot after update completes (default: false for safety)")}}),
       .dryRun = "Preview changes without executing (default: false)",
       .plan = planApplyUpdate,
       .execute = executeApplyUpdate,
       .job = JobFacts{.method = "update.run",
                       .ttl = kUpdateTaskTTL,
                       .checkTool = "system_info and update_status",
                       // The update reboots the appliance on purpose: a lost job is its expected end.
                       .restartText = kRebootRestartText,
                       .callError = "failed to start update",
                       .jobIdError = "failed to parse job ID: missing or invalid job id",
                       .requiresTaskManager = true}},
  };
}

}  // namespace tools

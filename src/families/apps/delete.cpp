#include "families/apps/delete.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "families/apps/apps.h"
#include "internal/core/text.h"
#include "tools/confirm_summary.h"
#include "tools/jobs.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

// Long enough to read the outcome after a slow container shutdown.
constexpr std::chrono::minutes kDeleteTaskTTL{30};

// An empty path names no data, so it is not listed.
std::optional<std::string> nonEmptyText(const core::Json& object, std::string_view key) {
  std::optional<std::string> text = textField(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The host path of one storage object, if it is one.
std::optional<std::string> deleteAppHostPathFromMap(const core::Json& object) {
  const std::string type = textOrEmpty(object, "type");
  // Volumes live in the app's own dataset and go with the app; only host
  // paths outlive it and need naming.
  if (type == "zq_volume") return std::nullopt;
  if (const core::Json* config = mapField(object, "host_path_config")) {
    // With ACLs on, the ACL's path is the one in use.
    if (isTrue(*config, "acl_enable")) {
      if (const core::Json* acl = mapField(*config, "acl")) {
        if (std::optional<std::string> path = nonEmptyText(*acl, "path")) return path;
      }
    }
    return nonEmptyText(*config, "path");
  }
  // Older and custom app configs spell the type and its path member in
  // several ways.
  if (type == "host_path" || type == "hostPath" || type == "hostpath") {
    for (const char* key : {"path", "hostPath", "host_path"}) {
      if (std::optional<std::string> path = nonEmptyText(object, key)) return path;
    }
  }
  return std::nullopt;
}

// A bind volume of a compose-style volumes list: its absolute source.
std::optional<std::string> composeVolumeHostPath(const core::Json& volume) {
  const std::optional<std::string> source = textField(volume, "source");
  if (!source || !source->starts_with("/")) return std::nullopt;
  const std::string type = textOrEmpty(volume, "type");
  const core::Json* target = member(volume, "target");
  // An untyped entry with a source and a target is a bind mount too.
  if (type == "bind" || (type.empty() && target != nullptr && !target->is_null())) return source;
  return std::nullopt;
}

// The short form /host:/container[:mode]: the host part.
std::optional<std::string> composeBindSource(const std::string& volume) {
  if (!volume.starts_with("/")) return std::nullopt;
  const size_t colon = volume.find(':', 1);
  // Without a colon the entry is an anonymous volume, not a bind.
  if (colon == std::string::npos) return std::nullopt;
  return volume.substr(0, colon);
}

void collectDeleteAppHostPaths(const core::Json& object, std::vector<std::string>& out) {
  if (std::optional<std::string> path = deleteAppHostPathFromMap(object)) out.push_back(*path);
  for (auto it = object.begin(); it != object.end(); ++it) {
    const core::Json& value = it.value();
    if (value.is_object()) {
      collectDeleteAppHostPaths(value, out);
      continue;
    }
    if (!value.is_array()) continue;
    // Custom apps carry compose-style volumes, in the short text form or as
    // maps.
    const bool volumes = it.key() == "volumes";
    for (const core::Json& element : value) {
      if (volumes && element.is_string()) {
        if (std::optional<std::string> path = composeBindSource(element.get<std::string>())) out.push_back(*path);
      }
      if (!element.is_object()) continue;
      if (volumes) {
        if (std::optional<std::string> path = composeVolumeHostPath(element)) out.push_back(*path);
      }
      collectDeleteAppHostPaths(element, out);
    }
  }
}

}  // namespace

std::vector<std::string> deleteAppHostPathStoragePaths(const core::Json& config) {
  std::vector<std::string> paths;
  if (config.is_object()) collectDeleteAppHostPaths(config, paths);
  // One path shared by several mounts is named once, in a stable order.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

writePlan planDeleteApp(const Env& env, const core::Json& args) {
  const std::string name = requiredAppName(args);
  const core::Json record = queryApp(env, name);
  const std::string state = appState(record);
  const bool removeImages = isTrue(args, "remove_images");
  // Host paths are listed so the caller knows which data stays behind.
  const std::vector<std::string> paths = deleteAppHostPathStoragePaths(queryAppConfig(env, name));

  writePlan plan;
  plan.tool = "delete_app";
  plan.method = "app.delete";
  // Images stay unless asked for: other apps may share them.
  plan.callParams = {name, {{"remove_images", removeImages}}};
  plan.paramNames = {"app_name", "options"};
  plan.description = "Remove application " + core::Quote(name);
  plan.operation = "delete";
  plan.currentState = {{"app_name", name},
                       {"state", state},
                       {"version", copied(record, "version")},
                       {"storage_paths", core::Json(paths)}};
  plan.warnings = {"IMPORTANT: Host-path datasets will NOT be deleted", "Data will be preserved in original locations",
                   "To remove data, manually delete datasets after app removal"};
  if (!paths.empty()) {
    plan.warnings.emplace_back("The following data paths will be preserved:");
    for (const std::string& path : paths) plan.warnings.push_back("  - " + path);
  }
  plan.estimatedTime = EstimatedTime{10, 60, "Time depends on app shutdown gracefully"};
  plan.targetName = name;
  plan.confirmSummary = newConfirmSummary(
      "Delete an application",
      {confirmFact("app", name), confirmFact("state", state), confirmBoolFact("remove_images", removeImages)});
  return plan;
}

mcp::Reply executeDeleteApp(const Env& env, const core::Json& args, const writePlan& plan) {
  const StartedJob job = startJob(env, args, plan);
  // The reply reports what the confirmed plan sent, not the raw argument.
  const core::Json* options = plan.callParams.size() > 1 ? &plan.callParams[1] : nullptr;
  core::Json reply = job.members();
  reply["app_name"] = plan.targetName;
  reply["remove_images"] = options != nullptr && isTrue(*options, "remove_images");
  reply["message"] = "Deletion started. Track progress with tasks_get using task_id: " + job.task->taskId;
  return mcp::Reply::Sorted(reply);
}

ToolTable deleteAppTools() {
  core::Json removeImages = prop("boolean", "Remove container images (default: false)");
  removeImages["default"] = false;
  return {
      {.name = "delete_app",
       .safety = kDestructiveIdempotent,
       .description = "Remove an installed application. IMPORTANT: Host-path datasets are NOT deleted and must be "
                      "manually removed after app deletion. Data will be preserved in original locations. Use dry-run "
                      "mode to preview what will be deleted.",
       .schema = objectSchema(
           {{"app_name", prop("string", "Installed app instance name to delete")}, {"remove_images", removeImages}},
           {"app_name"}),
       .dryRun = "Preview deletion without executing (default: false)",
       .plan = planDeleteApp,
       .execute = executeDeleteApp,
       .job = appJobFacts("app.delete", kDeleteTaskTTL, "failed to delete app")},
  };
}

}  // namespace tools

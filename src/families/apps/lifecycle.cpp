#include "families/apps/lifecycle.h"

#include <fmt/format.h>

#include <chrono>

#include "families/apps/apps.h"
#include "internal/core/text.h"
#include "tools/confirm_summary.h"
#include "tools/jobs.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

// Starting can include pulling images, so it gets longer than stopping.
constexpr std::chrono::seconds kStartTaskTTL{600};
// Stopping only waits for the containers to exit.
constexpr std::chrono::seconds kStopTaskTTL{300};

// What the start and stop plans share: the named single parameter, the
// current state and the target.
writePlan lifecyclePlan(const std::string& tool, const std::string& method, const std::string& name,
                        const std::string& state) {
  writePlan plan;
  plan.tool = tool;
  plan.method = method;
  plan.jobMethod = method;
  // app.start and app.stop take the bare name, with no options map.
  plan.callParams = {name};
  plan.paramNames = {"app_name"};
  plan.currentState = {{"app_name", name}, {"state", state}};
  plan.targetName = name;
  return plan;
}

std::string lifecycleReply(const StartedJob& job, const writePlan& plan, const char* verb) {
  core::Json reply = job.members();
  reply["app_name"] = plan.targetName;
  reply["message"] =
      fmt::format("App {} initiated. Track progress with tasks_get using task_id: {}", verb, job.task->taskId);
  return marshalSorted(reply);
}

core::Json lifecycleSchema(const char* nameDescription) {
  core::Json props = {{"app_name", prop("string", nameDescription)},
                      {"dry_run", prop("boolean", "Preview the action without executing it (default: false)")}};
  props["dry_run"]["default"] = false;
  return objectSchema(std::move(props), {"app_name"});
}

}  // namespace

mcp::Tool startAppDefinition() {
  return {"start_app",
          "Start a stopped Velmora application. Job-based; use tasks_get with returned task_id to track progress. "
          "Supports dry_run to preview the action without executing it.",
          lifecycleSchema("Name of the application to start"), std::nullopt};
}

mcp::Tool stopAppDefinition() {
  return {"stop_app",
          "Stop a running Velmora application. Job-based; use tasks_get with returned task_id to track progress. "
          "Supports dry_run to preview the action without executing it.",
          lifecycleSchema("Name of the application to stop"), std::nullopt};
}

writePlan planStartApp(const core::Context& ctx, velmora::Caller& client, const core::Json& args) {
  const std::string name = requiredAppName(args);
  const std::string state = appState(queryApp(ctx, client, name));
  writePlan plan = lifecyclePlan("start_app", "app.start", name, state);
  plan.description = "Start application " + core::Quote(name);
  plan.operation = "start";
  plan.estimatedTime = EstimatedTime{5, 120, "Depends on app startup time"};
  // States come upper case from the middleware; compare without case so a
  // change there does not let a start through.
  const std::string lower = core::ToLower(state);
  if (lower == "running") {
    plan.blocked.push_back(
        fmt::format("cannot start app {}: it is already RUNNING; nothing was executed", core::Quote(name)));
    // A start during a transition would race the running job.
  } else if (lower == "stopping" || lower == "deploying") {
    plan.blocked.push_back(
        fmt::format("cannot start app {}: it is currently {}; retry when it settles; nothing was "
                    "executed",
                    core::Quote(name), state));
    // Other states (such as CRASHED) may be started to recover; the plan
    // only points them out.
  } else if (lower != "stopped") {
    plan.warnings.push_back(fmt::format("App is currently in state: {}.", state));
  }
  return plan;
}

writePlan planStopApp(const core::Context& ctx, velmora::Caller& client, const core::Json& args) {
  const std::string name = requiredAppName(args);
  const std::string state = appState(queryApp(ctx, client, name));
  writePlan plan = lifecyclePlan("stop_app", "app.stop", name, state);
  plan.description = "Stop application containers";
  plan.operation = "stop";
  plan.estimatedTime = EstimatedTime{5, 60, "Depends on app shutdown time"};
  // Stopping a stopped app is harmless, so no state blocks it.
  plan.warnings.push_back(fmt::format("App '{}' (currently {}) will become unavailable after stopping.", name, state));
  plan.confirmSummary =
      newConfirmSummary("Stop an application", {confirmFact("app", name), confirmFact("state", state)});
  return plan;
}

std::string executeStartApp(const core::Context& ctx, velmora::Caller& client, tasks::Manager* manager,
                            const core::Json& args, const writePlan& plan) {
  const StartedJob job =
      startAppJob(ctx, client, manager, args, plan, "start_app", kStartTaskTTL, "failed to start app");
  return lifecycleReply(job, plan, "start");
}

std::string executeStopApp(const core::Context& ctx, velmora::Caller& client, tasks::Manager* manager,
                           const core::Json& args, const writePlan& plan) {
  const StartedJob job = startAppJob(ctx, client, manager, args, plan, "stop_app", kStopTaskTTL, "failed to stop app");
  return lifecycleReply(job, plan, "stop");
}

}  // namespace tools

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
  // app.start and app.stop take the bare name, with no options map.
  plan.callParams = {name};
  plan.paramNames = {"app_name"};
  plan.currentState = {{"app_name", name}, {"state", state}};
  plan.targetName = name;
  return plan;
}

mcp::Reply lifecycleReply(const StartedJob& job, const writePlan& plan, const char* verb) {
  core::Json reply = job.members();
  reply["app_name"] = plan.targetName;
  reply["message"] =
      fmt::format("App {} initiated. Track progress with tasks_get using task_id: {}", verb, job.task->taskId);
  return mcp::Reply::Sorted(reply);
}

core::Json lifecycleSchema(const char* nameDescription) {
  return objectSchema({{"app_name", prop("string", nameDescription)}}, {"app_name"});
}

constexpr const char* kLifecycleDryRun = "Preview the action without executing it (default: false)";

}  // namespace

writePlan planStartApp(const Env& env, const core::Json& args) {
  const std::string name = requiredAppName(args);
  const std::string state = appState(queryApp(env, name));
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

writePlan planStopApp(const Env& env, const core::Json& args) {
  const std::string name = requiredAppName(args);
  const std::string state = appState(queryApp(env, name));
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

mcp::Reply executeStartApp(const Env& env, const core::Json& args, const writePlan& plan) {
  return lifecycleReply(startJob(env, args, plan), plan, "start");
}

mcp::Reply executeStopApp(const Env& env, const core::Json& args, const writePlan& plan) {
  return lifecycleReply(startJob(env, args, plan), plan, "stop");
}

ToolTable appLifecycleTools() {
  return {
      {.name = "start_app",
       .safety = kWriteIdempotent,
       .description = "Start a stopped Velmora application. Job-based; use tasks_get with returned task_id to track "
                      "progress. Supports dry_run to preview the action without executing it.",
       .schema = lifecycleSchema("Name of the application to start"),
       .dryRun = kLifecycleDryRun,
       .plan = planStartApp,
       .execute = executeStartApp,
       .job = appJobFacts("app.start", kStartTaskTTL, "failed to start app")},
      {.name = "stop_app",
       .safety = kDestructiveIdempotent,
       .description = "Stop a running Velmora application. Job-based; use tasks_get with returned task_id to track "
                      "progress. Supports dry_run to preview the action without executing it.",
       .schema = lifecycleSchema("Name of the application to stop"),
       .dryRun = kLifecycleDryRun,
       .plan = planStopApp,
       .execute = executeStopApp,
       .job = appJobFacts("app.stop", kStopTaskTTL, "failed to stop app")},
  };
}

}  // namespace tools

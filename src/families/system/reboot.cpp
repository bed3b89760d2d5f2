#include "families/system/reboot.h"

#include <fmt/format.h>

#include <cmath>

#include "families/system/system.h"
#include "tools/confirm_summary.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

// Recorded by the middleware as the reboot's reason, so it names this server.
constexpr const char* kRebootReason = "System reboot requested via MCP";

}  // namespace

// Whole seconds only: a fraction, an infinity or a value past the cap
// is refused rather than rounded into a different delay.
int64_t rebootDelay(const core::Json& args) {
  const core::Json* v = member(args, "delay");
  if (v == nullptr || v->is_null()) return 0;
  if (const std::optional<double> d = core::NumberValue(*v); d && std::isfinite(*d)) {
    if (*d >= 0 && *d <= static_cast<double>(kMaxRebootDelay) && std::trunc(*d) == *d) return static_cast<int64_t>(*d);
  }
  throw core::Error(fmt::format("delay must be an integer number of seconds between 0 and {}", kMaxRebootDelay));
}

writePlan planSystemReboot(const Env& env, const core::Json& args) {
  const int64_t delay = rebootDelay(args);
  // Read first so the preview shows which host is about to go down.
  const core::Json info = systemInfoRecord(env);
  const std::string hostname = textOrEmpty(info, "hostname");

  writePlan plan;
  plan.tool = "system_reboot";
  plan.method = "system.reboot";
  // The delay is a parameter, so an approval of one delay executes no other.
  if (delay == 0) {
    // No options object at all for an immediate reboot, as the middleware expects.
    plan.callParams = {kRebootReason};
    plan.paramNames = {"reason"};
  } else {
    plan.callParams = {kRebootReason, core::Json{{"delay", delay}}};
    plan.paramNames = {"reason", "options"};
  }
  plan.currentState = core::Json{{"hostname", copied(info, "hostname")},
                                 {"uptime_seconds", copied(info, "uptime_seconds")},
                                 {"version", copied(info, "version")}};
  PlannedAction action;
  action.step = 1;
  action.description =
      "Reboot the system " + (delay == 0 ? std::string("immediately") : fmt::format("after {} seconds", delay));
  action.operation = "reboot";
  action.target = "system.reboot";
  action.details = core::Json{{"delay_seconds", delay}};
  plan.actions = std::vector<PlannedAction>{std::move(action)};
  // Both warnings always: a reboot interrupts everything, whatever the delay.
  plan.warnings = {"All services (shares, apps, VMs) will be interrupted and every client connection will be dropped.",
                   "This MCP server will lose its connection until Velmora is back up."};
  plan.estimatedTime = EstimatedTime{120, 600, "Time for the system to come back up"};
  plan.targetName = hostname.empty() ? "system" : hostname;
  // Carried to execute so the reply can say when the reboot will happen.
  plan.result = {{"delay", delay}};
  plan.confirmSummary = newConfirmSummary("Reboot the system", {delay == 0 ? std::string("delay: immediate (0 seconds)")
                                                                           : confirmFact("delay", delay) + " seconds"});
  return plan;
}

mcp::Reply executeSystemReboot(const Env& env, const core::Json&, const writePlan& plan) {
  try {
    // The call's reply carries nothing the caller needs; only a failure matters.
    callPlan(env.ctx, env.caller, plan);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to initiate system reboot", e);
  }
  const core::Json* d = member(plan.result, "delay");
  // A plan without a readable delay is reported as an immediate reboot.
  const int64_t delay = d != nullptr && d->is_number_integer() ? d->get<int64_t>() : 0;
  core::Json reply = {{"status", "reboot_initiated"},
                      {"warning", "Velmora system is rebooting. Wait approximately 2-3 minutes before reconnecting."}};
  if (delay > 0) {
    reply["message"] = fmt::format("System reboot scheduled in {} seconds. All connections will be lost.", delay);
    reply["delay_seconds"] = delay;
  } else {
    reply["message"] = "System reboot initiated. All connections will be lost.";
  }
  return mcp::Reply::Sorted(reply);
}

ToolTable rebootTools() {
  core::Json delay = prop("integer",
                          "Optional: seconds to wait before rebooting, 0-86400 (default: reboot immediately). Cannot "
                          "be cancelled through this server once scheduled.");
  delay["minimum"] = 0;
  // The schema states the same bound rebootDelay enforces.
  delay["maximum"] = kMaxRebootDelay;
  return {{.name = "system_reboot",
           .safety = kDestructive,
           .description =
               "Reboot the Velmora system. This will disconnect all active sessions and services. Use after applying "
               "system updates. Supports dry-run mode and an optional delay of up to 86400 seconds. A pending delayed "
               "reboot cannot be cancelled through this server.",
           .schema = objectSchema({{"delay", delay}}),
           .dryRun = "Preview the reboot without executing (default: false)",
           .plan = planSystemReboot,
           .execute = executeSystemReboot}};
}

}  // namespace tools

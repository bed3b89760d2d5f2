#include "families/system/alerts.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "tools/capped_list.h"
#include "tools/members.h"
#include "tools/output_allowlist.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

// A boolean argument: absent or null is not set; another type is refused.
std::optional<bool> boolArgument(const core::Json& args, const char* name) {
  const core::Json* v = member(args, name);
  // Null is accepted as absent: some clients send every optional member.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) {
    throw core::Error(fmt::format(
        "invalid arguments for tool list_alerts: {} must be a boolean (true or false); nothing was executed", name));
  }
  return v->get<bool>();
}

// What a plan knows of the alert before the call goes out.
struct AlertLookup {
  std::string uuid;
  core::Json currentState;
  std::string warning;  // empty: none
};

// The lookup only informs the preview: a failed list or an unknown uuid
// becomes a warning, since the middleware is the judge of the uuid.
AlertLookup lookupAlert(const core::Context& ctx, velmora::Caller& client, const core::Json& args) {
  AlertLookup out;
  // Checked before any call, so a missing uuid costs no round trip.
  out.uuid = textOrEmpty(args, "uuid");
  if (out.uuid.empty()) throw core::Error("uuid parameter is required");
  // Until the alert is found, the state shown is just the uuid asked for.
  out.currentState = core::Json{{"uuid", out.uuid}};
  std::string raw;
  try {
    raw = client.Call(ctx, "alert.list", core::Json::array());
  } catch (const core::Error& e) {
    out.warning = fmt::format("could not read alert.list ({}); the call will still be sent", e.message());
    return out;
  }
  std::vector<core::Json> alerts;
  try {
    alerts = decodeObjectList(raw);
  } catch (const core::Error& e) {
    out.warning = fmt::format("could not parse alert.list ({}); the call will still be sent", e.message());
    return out;
  }
  for (const core::Json& alert : alerts) {
    if (textField(alert, "uuid") == out.uuid) {
      // Allow-listed fields only, the same shape list_alerts returns.
      out.currentState = simplifyAlert(alert);
      return out;
    }
  }
  out.warning = fmt::format(
      "alert {} is not in alert.list; it may be hidden by a NEVER policy. The call will still be sent.", out.uuid);
  return out;
}

writePlan alertPlan(const core::Context& ctx, velmora::Caller& client, const core::Json& args, const char* tool,
                    const char* method) {
  AlertLookup found = lookupAlert(ctx, client, args);
  writePlan plan;
  plan.tool = tool;
  plan.method = method;
  // The uuid is the only parameter, so an approval covers that one alert.
  plan.callParams = {found.uuid};
  plan.paramNames = {"uuid"};
  plan.targetName = found.uuid;
  plan.currentState = std::move(found.currentState);
  PlannedAction action;
  action.step = 1;
  action.description = fmt::format("Call {} for alert {}", method, found.uuid);
  action.operation = "update";
  action.target = method;
  plan.actions = std::vector<PlannedAction>{std::move(action)};
  if (!found.warning.empty()) plan.warnings.push_back(std::move(found.warning));
  return plan;
}

core::Json alertActionSchema(const char* what) {
  return objectSchema({{"uuid", prop("string", fmt::format("UUID of the alert to {}", what))}}, {"uuid"});
}

}  // namespace

mcp::Reply handleListAlerts(const Env& env, const core::Json& args) {
  const std::optional<bool> dismissed = boolArgument(args, "dismissed");
  const std::optional<bool> includeDismissed = boolArgument(args, "include_dismissed");
  // Two filters that contradict each other are refused rather than one
  // silently winning over the other.
  if (dismissed && includeDismissed && *dismissed != *includeDismissed) {
    throw core::Error(*dismissed ? "invalid arguments for tool list_alerts: dismissed=true lists only dismissed "
                                   "alerts and cannot be combined with include_dismissed=false; nothing was executed"
                                 : "invalid arguments for tool list_alerts: dismissed=false lists only active alerts "
                                   "and cannot be combined with include_dismissed=true; nothing was executed");
  }
  const std::string raw = env.caller.Call(env.ctx, "alert.list", core::Json::array());
  CappedList out;
  // Read an alert at a time, so the reply's alerts are never all in memory;
  // the whole reply is still read, for its faults.
  const auto each = [&](core::Json&& alert, std::string_view) {
    if (!out.open()) return;
    const core::Json* flag = member(alert, "dismissed");
    bool keep = false;
    if (dismissed) {
      // Only alerts that say which they are match an explicit filter.
      keep = flag != nullptr && flag->is_boolean() && flag->get<bool>() == *dismissed;
    } else if (includeDismissed.value_or(false)) {
      keep = true;
    } else {
      // By default, an alert without a readable flag counts as active.
      keep = !isTrue(alert, "dismissed");
    }
    if (keep) out.add(simplifyAlert(alert));
  };
  // simplifyAlert reads only the allow-listed members, the dismissed flag among them.
  forEachObject(raw, kAlertFields, "failed to parse alerts", each);
  return mcp::Reply::Sorted(out.take());
}

writePlan planDismissAlert(const Env& env, const core::Json& args) {
  return alertPlan(env.ctx, env.caller, args, "dismiss_alert", "alert.dismiss");
}

writePlan planRestoreAlert(const Env& env, const core::Json& args) {
  return alertPlan(env.ctx, env.caller, args, "restore_alert", "alert.restore");
}

mcp::Reply executeAlertAction(const Env& env, const writePlan& plan, const std::string& pastParticiple) {
  const std::string raw = callPlan(env.ctx, env.caller, plan);
  // A reply without a result reads as null, as the middleware's null does.
  return fmt::format("Alert {} {} successfully: {}", plan.targetName, pastParticiple, raw.empty() ? "null" : raw);
}

ToolTable alertTools() {
  core::Json includeDismissed =
      prop("boolean",
           "Also list dismissed alerts when dismissed is not set (default: false, dismissed alerts are excluded)");
  includeDismissed["default"] = false;
  return {
      {.name = "list_alerts",
       .safety = kRead,
       .description =
           "List system alerts. By default only active alerts are listed: dismissed alerts are excluded. Set "
           "include_dismissed=true to list all alerts, or dismissed=true to list only dismissed ones. Returns "
           "allow-listed alert fields (uuid, level, text, etc.); the middleware's dedup key is left out because "
           "output redaction would mask it. uuid is the handle for dismiss_alert and restore_alert.",
       .schema = objectSchema({{"dismissed", prop("boolean",
                                                  "Filter by dismissed status (true=dismissed only, false=active "
                                                  "only, omit=active only unless include_dismissed=true)")},
                               {"include_dismissed", includeDismissed}}),
       .handle = handleListAlerts},
      {.name = "dismiss_alert",
       .safety = kWriteIdempotent,
       .description = "Dismiss a system alert by UUID",
       .schema = alertActionSchema("dismiss"),
       .dryRun = "Preview without changing the alert (default: false)",
       .plan = planDismissAlert,
       .execute = [](const Env& env, const core::Json&,
                     const writePlan& plan) { return executeAlertAction(env, plan, "dismissed"); }},
      {.name = "restore_alert",
       .safety = kWriteIdempotent,
       .description = "Restore (un-dismiss) a previously dismissed alert by UUID",
       .schema = alertActionSchema("restore"),
       .dryRun = "Preview without changing the alert (default: false)",
       .plan = planRestoreAlert,
       .execute = [](const Env& env, const core::Json&,
                     const writePlan& plan) { return executeAlertAction(env, plan, "restored"); }},
  };
}

}  // namespace tools

// The alert tools: list_alerts reads alert.list through the alert
// allow-list with its dismissed filters; dismiss_alert and restore_alert
// (write, idempotent) send alert.dismiss or alert.restore for one uuid, and
// their dry run shows the alert as alert.list has it. An alert that
// alert.list does not show is still sent: the middleware decides. Stateless;
// thread-safe.
#pragma once

#include <string>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/plan.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// list_alerts, dismiss_alert and restore_alert.
ToolTable alertTools();

// Throws its refusals ("invalid arguments for tool list_alerts: ...;
// nothing was executed"), the client's error or "failed to parse alerts:
// %w".
mcp::Reply handleListAlerts(const Env& env, const core::Json& args);

// Throw "uuid parameter is required"; an unreadable alert list only adds a
// warning.
writePlan planDismissAlert(const Env& env, const core::Json& args);
writePlan planRestoreAlert(const Env& env, const core::Json& args);
// The plan's call; "Alert %s %s successfully: %s" with the uuid, the past
// participle and the middleware's raw reply. Throws the client's error.
mcp::Reply executeAlertAction(const Env& env, const writePlan& plan, const std::string& pastParticiple);

}  // namespace tools

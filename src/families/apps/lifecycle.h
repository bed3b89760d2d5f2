// start_app (a write tool: its handler plans, refuses or previews, then
// starts the job) and stop_app (destructive, behind the confirmation gate):
// plans that read the application's state, and execute steps that start the
// app.start or app.stop job and follow it as a task. Stateless; thread-safe.
#pragma once

#include <string>

#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "tools/record.h"

namespace tools {

// start_app and stop_app.
ToolTable appLifecycleTools();

// Throw "app_name is required", queryApp's errors or "failed to parse app
// state: expected a string". A start of a RUNNING, STOPPING or DEPLOYING
// app is blocked; a stop never is.
writePlan planStartApp(const Env& env, const core::Json& args);
writePlan planStopApp(const Env& env, const core::Json& args);

// Start the job and its task (startJob with the record's job facts). Throw
// "failed to start app: %w" / "failed to stop app: %w" for a refused call,
// and startJob's errors.
mcp::Reply executeStartApp(const Env& env, const core::Json& args, const writePlan& plan);
mcp::Reply executeStopApp(const Env& env, const core::Json& args, const writePlan& plan);

}  // namespace tools

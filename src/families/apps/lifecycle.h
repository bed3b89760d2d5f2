// start_app (a write tool: its handler plans, refuses or previews, then
// starts the job) and stop_app (destructive, behind the confirmation gate):
// plans that read the application's state, and execute steps that start the
// app.start or app.stop job and follow it as a task. Stateless; thread-safe.
#pragma once

#include <string>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "velmora/caller.h"

namespace tasks {
class Manager;
}

namespace tools {

mcp::Tool startAppDefinition();
mcp::Tool stopAppDefinition();

// Throw "app_name is required", queryApp's errors or "failed to parse app
// state: expected a string". A start of a RUNNING, STOPPING or DEPLOYING
// app is blocked; a stop never is.
writePlan planStartApp(const core::Context& ctx, velmora::Caller& client, const core::Json& args);
writePlan planStopApp(const core::Context& ctx, velmora::Caller& client, const core::Json& args);

// Start the job and its task. Throw "failed to start app: %w" / "failed to
// stop app: %w" for a refused call, and startAppJob's errors.
std::string executeStartApp(const core::Context& ctx, velmora::Caller& client, tasks::Manager* manager,
                            const core::Json& args, const writePlan& plan);
std::string executeStopApp(const core::Context& ctx, velmora::Caller& client, tasks::Manager* manager,
                           const core::Json& args, const writePlan& plan);

}  // namespace tools

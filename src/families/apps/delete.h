// delete_app: a destructive tool that removes one installed application
// through the app.delete job, optionally with its images. The plan reads the
// app and its configuration and lists every host path the configuration
// uses: those stay behind, and the preview and the confirmation say so.
// Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "velmora/caller.h"

namespace tasks {
class Manager;
}

namespace tools {

mcp::Tool deleteAppDefinition();

// Throws "app_name is required", queryApp's and queryAppConfig's errors and
// "failed to parse app state: expected a string".
writePlan planDeleteApp(const core::Context& ctx, velmora::Caller& client, const core::Json& args);
// Throws "failed to delete app: %w" and startAppJob's errors.
std::string executeDeleteApp(const core::Context& ctx, velmora::Caller& client, tasks::Manager* manager,
                             const core::Json& args, const writePlan& plan);

// Every host path a configuration names, sorted, without repeats.
std::vector<std::string> deleteAppHostPathStoragePaths(const core::Json& config);

}  // namespace tools

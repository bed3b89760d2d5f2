// delete_app: a destructive tool that removes one installed application
// through the app.delete job, optionally with its images. The plan reads the
// app and its configuration and lists every host path the configuration
// uses: those stay behind, and the preview and the confirmation say so.
// Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "tools/record.h"

namespace tools {

// delete_app.
ToolTable deleteAppTools();

// Throws "app_name is required", queryApp's and queryAppConfig's errors and
// "failed to parse app state: expected a string".
writePlan planDeleteApp(const Env& env, const core::Json& args);
// Throws "failed to delete app: %w" and startJob's errors.
mcp::Reply executeDeleteApp(const Env& env, const core::Json& args, const writePlan& plan);

// Every host path a configuration names, sorted, without repeats.
std::vector<std::string> deleteAppHostPathStoragePaths(const core::Json& config);

}  // namespace tools

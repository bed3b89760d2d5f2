// install_app: a write tool that creates an application instance from the
// catalog through the app.create job. The plan settles the train, checks the
// instance name, refuses values that still hold a redaction marker, loads
// the catalog schema and enforces the host-path storage rules (hostpath.h),
// and refuses while a dataset is missing or the instance exists; the handler
// previews or starts the job and its task at once. Stateless; thread-safe.
#pragma once

#include <string>

#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "tools/record.h"

namespace tools {

// install_app.
ToolTable installAppTools();

// Throws the refusals of the plan ("app_name is required", "invalid
// app_name: %v", the marker refusal, "storage validation failed: %v", the
// missing-dataset refusal, "app instance %q already exists", ...).
writePlan planInstallApp(const Env& env, const core::Json& args);
// Throws "failed to install app: %v" and startJob's errors.
mcp::Reply executeInstallApp(const Env& env, const core::Json& args, const writePlan& plan);

// Throws "app name must be 1-40 characters, got %d" or the lowercase rule.
void validateAppName(const std::string& name);
// The arguments through the JSON redaction, for the task record.
core::Json maskInstallAppArgs(const core::Json& args);

}  // namespace tools

// The boot-environment tools: query_boot_environments lists the bootable
// system images with filters and sorting, get_current_boot_environment names
// the running one and the one that boots next, and delete_boot_environment
// (destructive, behind the confirmation gate) deletes one by name unless it
// is active, activated or protected. Stateless; thread-safe. Replies are
// redacted by the server on their way out.
#pragma once

#include <string>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/plan.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// query_boot_environments, delete_boot_environment and
// get_current_boot_environment.
ToolTable bootTools();

// Each throws "failed to query boot environments: %w" or "failed to parse
// boot environments: %w".
mcp::Reply handleQueryBootEnvironments(const Env& env, const core::Json& args);
mcp::Reply handleGetCurrentBootEnvironment(const Env& env, const core::Json& args);
// Also throws "id parameter is required" and "boot environment '%s' not
// found"; a protected, active or activated environment gives a blocked plan.
writePlan planDeleteBootEnvironment(const Env& env, const core::Json& args);
// Runs after the framework refused a blocked plan; throws "failed to delete
// boot environment: %w".
mcp::Reply executeDeleteBootEnvironment(const Env& env, const core::Json& args, const writePlan& plan);

// The reply form of a boot environment record.
core::Json simplifyBootEnvironment(const core::Json& record);

}  // namespace tools

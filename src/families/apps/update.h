// update_app: a destructive tool that changes an installed application's
// configuration values through the app.update job. The plan restores the
// values the client sent back as "[REDACTED]" from the stored ones (under
// the kept-value guards), runs the storage pass of catalog apps, and shows
// masked previews and confirmation facts; the execute step refuses while a
// dataset is missing, then starts the job and its task. Stateless;
// thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "tools/record.h"

namespace tools {

// update_app.
ToolTable updateAppTools();

// Throws "app_name is required", "values is required and must be an
// object", the look-up, restore, storage ("storage validation failed: %v")
// and guard errors.
writePlan planUpdateApp(const Env& env, const core::Json& args);
// Throws the datasets-must-exist refusal, "failed to update app: %w" and
// startJob's errors.
mcp::Reply executeUpdateApp(const Env& env, const core::Json& args, const writePlan& plan);

// The confirmation facts of an update, from masked values.
std::vector<std::string> updateAppSummaryFacts(const std::string& name, const core::Json& current,
                                               const core::Json& next, const std::vector<std::string>& kept);

}  // namespace tools

// upgrade_app: a destructive tool that moves one installed application to a
// newer catalog version, or redeploys it with updated images, through the
// app.upgrade job. The plan reads the app and its upgrade summary and tells
// a version upgrade from an image-only redeploy; the execute step starts the
// job and a task that completes only once the app reports RUNNING again
// within the health time-out. In read-only mode the framework allows its dry
// run only. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "tools/record.h"

namespace tools {

// upgrade_app.
ToolTable upgradeAppTools();

// Throws "app_name is required", the health time-out error, "failed to
// query app: %w", "failed to parse app query: %w", "app %s not found", the
// no-upgrade error or "failed to get upgrade summary: %w".
writePlan planUpgradeApp(const Env& env, const core::Json& args);
// Throws the no-upgrade error, "failed to upgrade app: %w" and startJob's
// errors.
mcp::Reply executeUpgradeApp(const Env& env, const core::Json& args, const writePlan& plan);

// The parts of the plan, for tests.
// 60 s when absent; throws "health_timeout_seconds must be an integer from 0
// to 600 (got %v)" for anything but a whole number in range.
std::chrono::seconds upgradeHealthTimeout(const core::Json& args);
EstimatedTime upgradeEstimatedTime(std::chrono::seconds health);
// The reason an upgrade is image-only, or none.
std::optional<std::string> upgradeIsImageOnly(const core::Json& record, const core::Json& summary);
std::string upgradeTargetDescription(const std::string& version, const core::Json& summary);
std::string upgradeBoundVersion(const core::Json& summary);
core::Json normalizeUpgradeSummary(const core::Json& value);
bool isNoUpgradeAvailable(const core::Error& err);
core::Error noUpgradeAvailableError(const std::string& name, const std::string& version, const core::Json* record);

}  // namespace tools

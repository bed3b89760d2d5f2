// The update tools: download_update (write) fetches the update on offer, or
// a named train and version, through the update.download job unless it is
// already fully downloaded; apply_update (destructive, behind the
// confirmation gate) installs it through the update.run job and is refused
// while update.status reports an error or offers no new version. Both jobs
// become tasks of the task manager. Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/plan.h"
#include "tools/record.h"

namespace tools {

// download_update and apply_update.
ToolTable updateTools();

// Throws "train and version must both be set, or both omitted ...", "%s must
// be a string", or the system.info and update.status errors.
writePlan planDownloadUpdate(const Env& env, const core::Json& args);
// Throws the errors of startJob (tools/jobs.h); without a task manager
// nothing is started.
mcp::Reply executeDownloadUpdate(const Env& env, const core::Json& args, const writePlan& plan);

// Throws the system.info and update.status errors; a blocked plan is
// returned whole.
writePlan planApplyUpdate(const Env& env, const core::Json& args);
mcp::Reply executeApplyUpdate(const Env& env, const core::Json& args, const writePlan& plan);

// Readings of an update.status object.
std::string applyUpdateBoundVersion(const core::Json& status);               // status.new_version.version, trimmed
std::string applyUpdateStatusErrorReason(const core::Json& status);          // error.reason, else error.errname
std::vector<std::string> applyUpdateBlockReasons(const core::Json& status);  // at most one

}  // namespace tools

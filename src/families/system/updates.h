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
#include "velmora/caller.h"

namespace tasks {
class Manager;
}

namespace tools {

class Registry;

void registerDownloadUpdate(Registry& registry, tasks::Manager* manager);
void registerApplyUpdate(Registry& registry, tasks::Manager* manager);

// Throws "train and version must both be set, or both omitted ...", "%s must
// be a string", or the system.info and update.status errors.
writePlan planDownloadUpdate(const core::Context& ctx, velmora::Caller& client, const core::Json& args);
// Without a task manager throws "failed to create task: no task manager;
// nothing was started"; else the errors of startJob (tools/jobs.h).
std::string executeDownloadUpdate(const core::Context& ctx, velmora::Caller& client, tasks::Manager* manager,
                                  const core::Json& args, const writePlan& plan);

// Throws the system.info and update.status errors; a blocked plan is
// returned whole.
writePlan planApplyUpdate(const core::Context& ctx, velmora::Caller& client, const core::Json& args);
std::string executeApplyUpdate(const core::Context& ctx, velmora::Caller& client, tasks::Manager* manager,
                               const core::Json& args, const writePlan& plan);

// Readings of an update.status object.
std::string applyUpdateBoundVersion(const core::Json& status);               // status.new_version.version, trimmed
std::string applyUpdateStatusErrorReason(const core::Json& status);          // error.reason, else error.errname
std::vector<std::string> applyUpdateBlockReasons(const core::Json& status);  // at most one

}  // namespace tools

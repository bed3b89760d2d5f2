// The leave_directory_service tool: takes the appliance out of its Active
// Directory or IPA domain through the job directoryservices.leave, with a
// KERBEROS_USER credential that is sent once and shown nowhere (previews,
// prompts and the stored task hold it masked). Destructive: the framework
// confirms before the execute step runs. Stateless; thread-safe.
#pragma once

#include <string>

#include "families/sharing/directory_services.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "tools/record.h"

namespace tools {

// leave_directory_service (part of directoryServiceTools()).
ToolTable directoryLeaveTools();
// Throws the payload, marker, status or leave-precondition refusal.
writePlan planLeaveDirectoryService(const Env& env, const core::Json& args);
// Throws "failed to leave %s: %w", or "directoryservices.leave was submitted
// as job %d but task creation failed: %w". A reply without a job id is a
// success with a warning and no task.
mcp::Reply executeLeaveDirectoryService(const Env& env, const core::Json& args, const writePlan& plan);
// The record's status text, or "".
std::string directoryStatusLabel(const DirectoryServiceStatus& status);

}  // namespace tools

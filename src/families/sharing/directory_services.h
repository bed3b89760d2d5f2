// The directory-service status record that the whole family and the share
// tools read, the notices the share tools add to their warnings, and the
// read tools get_directory_service_status, query_directory_services and
// list_directory_certificates. Every status is read afresh; nothing is
// cached. Stateless; thread-safe. Replies are redacted by the server on
// their way out, which is what hides the secrets nested in a configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tasks/manager.h"
#include "tools/plan.h"
#include "velmora/caller.h"

namespace tools {

class Registry;

// The configured directory service as the tools see it.
struct DirectoryServiceStatus {
  std::string type = "none";  // ACTIVEDIRECTORY, IPA, LDAP; "none" when nothing is configured
  bool enabled = false;
  bool healthy = false;
  core::Json configuration;  // never filled
  core::Json status;         // {status, status_msg}
};
// The record in field order, configuration left out when empty.
core::Json ToJson(const DirectoryServiceStatus& s);

// Throws "failed to query directory service status: %w" or "failed to parse
// status: %w".
DirectoryServiceStatus getDirectoryServiceStatus(const core::Context& ctx, velmora::Caller& client);
// The NOTICE lines for a share preview; empty when the status cannot be
// read. Never throws core::Error.
std::vector<std::string> checkDirectoryServiceForShareWarnings(const core::Context& ctx, velmora::Caller& client);

// The read tools, refresh_directory_cache, configure_directory_service
// (directory_configure.h) and leave_directory_service (directory_leave.h),
// and the flat-argument hint of the registry. The job-starting execute steps
// follow their jobs with the registry's task manager.
void registerDirectoryServiceTools(Registry& registry);

// Each throws its step's error with the message named in its definition.
std::string handleGetDirectoryServiceStatus(const core::Context& ctx, velmora::Caller& client, const core::Json& args);
std::string handleQueryDirectoryServices(const core::Context& ctx, velmora::Caller& client, const core::Json& args);
std::string handleListDirectoryCertificates(const core::Context& ctx, velmora::Caller& client, const core::Json& args);

// refresh_directory_cache. The plan throws the status error, "no directory
// service is configured" or "%s is not enabled".
writePlan planRefreshDirectoryCache(const core::Context& ctx, velmora::Caller& client, const core::Json& args);
// Throws "failed to refresh cache: %w", or "directoryservices.cache_refresh
// was submitted as job %d but task creation failed: %w". A reply without a
// job id is a success with a warning and no task.
std::string executeRefreshDirectoryCache(const core::Context& ctx, velmora::Caller& client, tasks::Manager* manager,
                                         const core::Json& args, const writePlan& plan);

// The plan of a directory-service job that sends one payload: tool, the
// method as call and job method, the payload as its one named parameter,
// and the target.
writePlan directoryJobPlan(std::string tool, std::string method, core::Json payload, std::string target);

// The job-starting step of the directory-service tools: calls the plan's
// method; reply gains job_id and, with a manager, the task that follows the
// job (900 seconds, expecting the plan's job method, holding taskArgs and
// naming checkTool, empty for query_jobs, as the state check), or the
// no-job-id warning when the reply has none (a success: the job was
// submitted). Throws "callError: %w", or "METHOD was submitted as job %d but
// task creation failed: %w".
std::optional<tasks::Task> submitDirectoryJob(const core::Context& ctx, velmora::Caller& client,
                                              tasks::Manager* manager, const std::string& tool,
                                              const core::Json& taskArgs, const writePlan& plan,
                                              const std::string& callError, const std::string& checkTool,
                                              core::Json& reply);

// The configuration with its top-level bindpw, password and secret masked as
// "***MASKED***" (dropped when null or empty); nested members are untouched.
core::Json maskDirectoryConfig(const core::Json& config);

}  // namespace tools

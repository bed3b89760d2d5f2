// The directory-service status record that the whole family and the share
// tools read, the notices the share tools add to their warnings, the read
// tools get_directory_service_status, query_directory_services and
// list_directory_certificates, refresh_directory_cache, and the job facts
// and reply members that the three directory jobs share. Every status is
// read afresh; nothing is cached. Stateless; thread-safe. Replies are redacted by the server on
// their way out, which is what hides the secrets nested in a configuration.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/jobs.h"
#include "tools/plan.h"
#include "tools/record.h"

namespace tools {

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
DirectoryServiceStatus getDirectoryServiceStatus(const Env& env);
// The NOTICE lines for a share preview; empty when the status cannot be
// read. Never throws core::Error.
std::vector<std::string> checkDirectoryServiceForShareWarnings(const Env& env);

// get_directory_service_status, query_directory_services,
// list_directory_certificates, refresh_directory_cache,
// configure_directory_service (directory_configure.h) and
// leave_directory_service (directory_leave.h), in that order. Builds the
// payload field tables (directory_payloads.h) on its first call. The
// registry's argument-error hint of the family is withMigrationHint
// (directory_payloads.h).
ToolTable directoryServiceTools();

// Each throws its step's error with the message named in its definition.
mcp::Reply handleGetDirectoryServiceStatus(const Env& env, const core::Json& args);
mcp::Reply handleQueryDirectoryServices(const Env& env, const core::Json& args);
mcp::Reply handleListDirectoryCertificates(const Env& env, const core::Json& args);

// refresh_directory_cache. The plan throws the status error, "no directory
// service is configured" or "%s is not enabled".
writePlan planRefreshDirectoryCache(const Env& env, const core::Json& args);
// Throws "failed to refresh cache: %w", or "directoryservices.cache_refresh
// was submitted as job %d but task creation failed: %w". A reply without a
// job id is a success with a warning and no task.
mcp::Reply executeRefreshDirectoryCache(const Env& env, const core::Json& args, const writePlan& plan);

// The plan of a directory-service job that sends one payload: tool, the
// method, the payload as its one named parameter, and the target.
writePlan directoryJobPlan(std::string tool, std::string method, core::Json payload, std::string target);

// A leave or cache refresh waits on domain controllers; fifteen minutes
// covers a slow one with room to spare.
inline constexpr std::chrono::seconds kDirectoryTaskTTL{900};

// The job facts of a directory-service job: method, a task of
// kDirectoryTaskTTL naming checkTool (empty: query_jobs) as its state check,
// callError as the prefix of a failed call ("{target}" there is the call's
// target: directoryJobFacts), a reply without a job id answered as a success
// with a warning and no task (the job was submitted), and "METHOD was
// submitted as job N but task creation failed: %w" when its task cannot be
// made.
JobFacts directoryJobFacts(std::string method, std::string checkTool, std::string callError);
// The facts with "{target}" of their callError replaced by target.
JobFacts directoryJobFacts(const JobFacts& facts, std::string_view target);
// What a directory job adds to its reply: the warning of a reply without a
// job id; else job_id and, with a task, task_id (and, when pollHints, the
// task's status and poll interval).
void addDirectoryJob(core::Json& reply, const StartedJob& job, bool pollHints);

// The configuration with its top-level bindpw, password and secret masked as
// "***MASKED***" (dropped when null or empty); nested members are untouched.
core::Json maskDirectoryConfig(const core::Json& config);

}  // namespace tools

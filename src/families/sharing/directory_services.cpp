#include "families/sharing/directory_services.h"

#include <fmt/format.h>

#include <array>

#include "families/sharing/directory_configure.h"
#include "families/sharing/directory_leave.h"
#include "families/sharing/directory_payloads.h"
#include "families/sharing/directory_secrets.h"
#include "internal/core/text.h"
#include "tools/calls.h"
#include "tools/capped_list.h"
#include "tools/members.h"
#include "tools/plan.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

// Top-level secrets are shown as set or unset, never by value.
constexpr std::string_view kMasked = "***MASKED***";

std::string statusMessage(const DirectoryServiceStatus& s) {
  if (s.type == "none") return "No directory service configured";
  if (s.healthy) return fmt::format("{} is enabled and healthy", s.type);
  if (s.enabled) return fmt::format("{} is enabled but not healthy", s.type);
  // A stored configuration whose service is switched off: never call it
  // enabled.
  return fmt::format("{} is configured but disabled", s.type);
}

}  // namespace

core::Json ToJson(const DirectoryServiceStatus& s) {
  core::Json out = {{"type", s.type}, {"enabled", s.enabled}, {"healthy", s.healthy}};
  // Empty sections are left out so a reply without a service stays short.
  if (s.configuration.is_object() && !s.configuration.empty()) out["configuration"] = s.configuration;
  if (s.status.is_object() && !s.status.empty()) out["status"] = s.status;
  return out;
}

DirectoryServiceStatus getDirectoryServiceStatus(const Env& env) {
  const core::Json reply = callObject(env, "directoryservices.status", core::Json::array(),
                                      "failed to query directory service status", "failed to parse status");
  DirectoryServiceStatus s;
  // An empty or absent type keeps the default "none".
  if (const auto type = textField(reply, "type"); type && !type->empty()) s.type = *type;
  // An absent status is read as disabled, so an odd reply never counts as
  // a working service.
  std::string state = "DISABLED";
  if (const auto st = textField(reply, "status"); st && !st->empty()) state = *st;
  // Any state other than DISABLED (joining, faulted, leaving) means the
  // service is switched on, even if it is not usable yet.
  s.enabled = state != "DISABLED" && s.type != "none";
  s.healthy = state == "HEALTHY";
  s.status = {{"status", state}, {"status_msg", textOrEmpty(reply, "status_msg")}};
  return s;
}

std::vector<std::string> checkDirectoryServiceForShareWarnings(const Env& env) {
  DirectoryServiceStatus s;
  try {
    s = getDirectoryServiceStatus(env);
  } catch (const core::Error&) {
    // A share preview never fails because of the directory service.
    return {};
  }
  std::vector<std::string> notices;
  // A disabled service does not affect who can reach a new share.
  if (!s.enabled) return notices;
  if (!s.healthy) {
    notices.push_back(
        fmt::format("NOTICE: {} is enabled but not healthy - users may not authenticate properly", s.type));
  }
  // Matched case-blind so the notice does not hang on the type's spelling.
  const std::string type = core::ToLower(s.type);
  if (type == "activedirectory") {
    notices.emplace_back("NOTICE: Active Directory is enabled - ensure ACLs are configured for domain users/groups");
  } else if (type == "ldap") {
    notices.emplace_back("NOTICE: LDAP is enabled - ensure POSIX attributes are configured for LDAP users");
  } else if (type == "ipa") {
    notices.emplace_back("NOTICE: IPA is enabled - ensure permissions are configured for IPA users/groups");
  }
  return notices;
}

mcp::Reply handleGetDirectoryServiceStatus(const Env& env, const core::Json&) {
  const DirectoryServiceStatus s = getDirectoryServiceStatus(env);
  return mcp::Reply::Ordered({{"directory_service", ToJson(s)}, {"message", statusMessage(s)}});
}

core::Json maskDirectoryConfig(const core::Json& config) {
  core::Json out = core::Json::object();
  for (const auto& [key, value] : config.items()) {
    if (key == "bindpw" || key == "password" || key == "secret") {
      // An unset secret is dropped rather than masked, so the reply does not
      // suggest that one is stored.
      if (value.is_null() || value == "") continue;
      out[key] = kMasked;
    } else {
      out[key] = value;
    }
  }
  return out;
}

mcp::Reply handleQueryDirectoryServices(const Env& env, const core::Json&) {
  // The status is read separately: the configuration alone does not say
  // whether the service is running or healthy.
  const core::Json config = callObject(env, "directoryservices.config", core::Json::array(),
                                       "failed to query directory service config", "failed to parse config");
  const DirectoryServiceStatus s = getDirectoryServiceStatus(env);
  // The nested secrets (credential, ID maps, trusted domains) reach the
  // client as "[REDACTED]" through the server's reply redaction, the marker
  // the configuring tool accepts back as a kept secret.
  return mcp::Reply::Ordered({{"configuration", maskDirectoryConfig(config)},
                              {"current_service", s.type},
                              {"enabled", s.enabled},
                              {"healthy", s.healthy},
                              {"status", s.status}});
}

mcp::Reply handleListDirectoryCertificates(const Env& env, const core::Json&) {
  // Only these members are read: a certificate record also holds its private key.
  static constexpr std::array<std::string_view, 5> kFields = {"from", "id", "issuer", "name", "until"};
  const std::vector<core::Json> rows =
      callRows(env, "certificate.query", core::Json::array(), "failed to query certificates",
               "failed to parse certificates", kFields);
  CappedList certificates;
  for (const core::Json& row : rows) {
    if (!certificates.open()) break;
    certificates.add({{"id", truncatedInt(copied(row, "id")).value_or(0)},
                      {"name", textOrEmpty(row, "name")},
                      {"from", textOrEmpty(row, "from")},
                      {"until", textOrEmpty(row, "until")},
                      {"issuer", textOrEmpty(row, "issuer")}});
  }
  const size_t count = rows.size();
  return mcp::Reply::Ordered({{"certificates", certificates.take()}, {"count", count}});
}

writePlan planRefreshDirectoryCache(const Env& env, const core::Json&) {
  const DirectoryServiceStatus s = getDirectoryServiceStatus(env);
  // Refused before any job starts: a refresh needs an enabled service to
  // read users and groups from.
  if (s.type == "none") throw core::Error("no directory service is configured");
  if (!s.enabled) throw core::Error(fmt::format("{} is not enabled", s.type));
  writePlan plan;
  plan.tool = "refresh_directory_cache";
  plan.method = "directoryservices.cache_refresh";
  plan.targetName = s.type;
  plan.currentState = ToJson(s);
  PlannedAction action;
  action.step = 1;
  action.description = "Refresh cached directory users and groups";
  action.operation = "refresh";
  action.target = "directoryservices.cache_refresh";
  plan.actions = std::vector<PlannedAction>{std::move(action)};
  return plan;
}

writePlan directoryJobPlan(std::string tool, std::string method, core::Json payload, std::string target) {
  writePlan plan;
  plan.tool = std::move(tool);
  plan.method = std::move(method);
  plan.callParams = {std::move(payload)};
  plan.paramNames = {"payload"};
  plan.targetName = std::move(target);
  return plan;
}

JobFacts directoryJobFacts(std::string method, std::string checkTool, std::string callError) {
  return {.method = std::move(method),
          .ttl = kDirectoryTaskTTL,
          .checkTool = std::move(checkTool),
          .callError = std::move(callError),
          // The job was submitted all the same; only its progress is unknown.
          .noJobIdWarning =
              "Velmora did not return a job ID, so progress cannot be tracked; check get_directory_service_status.",
          // The job already runs on the appliance, so the error names its id: a
          // retry would start a second one.
          .taskFailedText = "{method} was submitted as job {job} but task creation failed: {error}"};
}

JobFacts directoryJobFacts(const JobFacts& facts, std::string_view target) {
  JobFacts out = facts;
  out.callError = fmt::format(fmt::runtime(facts.callError), fmt::arg("target", target));
  return out;
}

void addDirectoryJob(core::Json& reply, const StartedJob& job, bool pollHints) {
  if (!job.warning.empty()) {
    reply["warning"] = job.warning;
    return;
  }
  reply["job_id"] = job.jobId;
  // Without a task manager the job id in the reply is all the caller gets.
  if (!job.task) return;
  reply["task_id"] = job.task->taskId;
  if (!pollHints) return;
  // The first poll hints are returned so the caller need not ask at once.
  reply["task_status"] = std::string(tasks::ToString(job.task->status));
  reply["poll_interval"] = job.task->pollInterval;
}

mcp::Reply executeRefreshDirectoryCache(const Env& env, const core::Json& args, const writePlan& plan) {
  core::Json reply = {
      {"status", "submitted"},
      {"directory_type", plan.targetName},
      {"message",
       fmt::format("{} cache refresh was submitted to Velmora; track the task for the result.", plan.targetName)}};
  // The arguments hold nothing secret; the task keeps them as they are.
  addDirectoryJob(reply, startJob(env, args, plan), true);
  return mcp::Reply::Sorted(reply);
}

ToolTable directoryServiceTools() {
  // The field tables are built here, at start-up, and only read afterwards.
  dsServiceFields();
  dsCredentialFields();
  dsUpdateTopLevelFields();
  dsLegacyArgumentNames();
  dsTLSDefaults();
  ToolTable table = {
      {.name = "get_directory_service_status",
       .safety = kRead,
       .description = "Get current directory service status and health. Returns service type (ACTIVEDIRECTORY, IPA, "
                      "LDAP), status (DISABLED, HEALTHY, FAULTED, JOINING, LEAVING), and error messages if any. Use "
                      "for quick health checks.",
       .schema = objectSchema(core::Json::object()),
       .handle = handleGetDirectoryServiceStatus},
      {.name = "query_directory_services",
       .safety = kRead,
       .description = "Query full directory service configuration. Returns service type, enabled status, credentials "
                      "(masked for security), and service-specific settings. All passwords and keytabs are masked in "
                      "output.",
       .schema = objectSchema(core::Json::object()),
       .handle = handleQueryDirectoryServices},
      {.name = "list_directory_certificates",
       .safety = kRead,
       .description = "List available certificates for LDAP MTLS authentication. Returns certificate IDs and names "
                      "that can be used with LDAP_MTLS credential type.",
       .schema = objectSchema(core::Json::object()),
       .handle = handleListDirectoryCertificates},
      {.name = "refresh_directory_cache",
       .safety = kWriteIdempotent,
       .description = "Refresh cached user and group data from the directory service. Use after making changes in "
                      "Active Directory, LDAP, or IPA that need to be reflected immediately in Velmora. Supports "
                      "dry-run mode.",
       .schema = objectSchema(core::Json::object()),
       .dryRun = "Preview without refreshing (default: false)",
       .plan = planRefreshDirectoryCache,
       .execute = executeRefreshDirectoryCache,
       .job = directoryJobFacts("directoryservices.cache_refresh", "", "failed to refresh cache")},
  };
  // The job-starting destructive tools follow, each declared beside its steps.
  for (ToolRecord& record : directoryConfigureTools()) table.push_back(std::move(record));
  for (ToolRecord& record : directoryLeaveTools()) table.push_back(std::move(record));
  return table;
}

}  // namespace tools

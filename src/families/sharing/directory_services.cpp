#include "families/sharing/directory_services.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "families/sharing/directory_configure.h"
#include "families/sharing/directory_leave.h"
#include "families/sharing/directory_payloads.h"
#include "families/sharing/directory_secrets.h"
#include "internal/core/text.h"
#include "tools/capped_list.h"
#include "tools/jobs.h"
#include "tools/members.h"
#include "tools/plan.h"
#include "tools/registry.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

// Top-level secrets are shown as set or unset, never by value.
constexpr std::string_view kMasked = "***MASKED***";

// Every directory query takes no parameters; a failure reads "prefix: cause".
std::string callOrWrap(const core::Context& ctx, velmora::Caller& client, const std::string& method,
                       std::string_view prefix) {
  try {
    return client.Call(ctx, method, core::Json::array());
  } catch (const core::Error& e) {
    throw core::Wrap(prefix, e);
  }
}

// A reply that is not a JSON object is a middleware fault, reported
// under the caller's prefix like a failed call.
core::Json objectOrWrap(std::string_view raw, std::string_view prefix) {
  try {
    return decodeObject(raw);
  } catch (const core::Error& e) {
    throw core::Wrap(prefix, e);
  }
}

std::string statusMessage(const DirectoryServiceStatus& s) {
  if (s.type == "none") return "No directory service configured";
  if (s.healthy) return fmt::format("{} is enabled and healthy", s.type);
  if (s.enabled) return fmt::format("{} is enabled but not healthy", s.type);
  // A stored configuration whose service is switched off: never call it
  // enabled.
  return fmt::format("{} is configured but disabled", s.type);
}

// A leave or cache refresh waits on domain controllers; fifteen minutes
// covers a slow one with room to spare.
constexpr auto kDirectoryTaskTTL = std::chrono::seconds(900);

mcp::Tool refreshDirectoryCacheDefinition() {
  core::Json dryRun = prop("boolean", "Preview without refreshing (default: false)");
  dryRun["default"] = false;
  return {"refresh_directory_cache",
          "Refresh cached user and group data from the directory service. Use after making changes in Active "
          "Directory, LDAP, or IPA that need to be reflected immediately in Velmora. Supports dry-run mode.",
          objectSchema({{"dry_run", std::move(dryRun)}}), std::nullopt};
}

mcp::Tool noArgumentTool(std::string name, std::string description) {
  return {std::move(name), std::move(description), objectSchema(core::Json::object()), std::nullopt};
}

}  // namespace

core::Json ToJson(const DirectoryServiceStatus& s) {
  core::Json out = {{"type", s.type}, {"enabled", s.enabled}, {"healthy", s.healthy}};
  // Empty sections are left out so a reply without a service stays short.
  if (s.configuration.is_object() && !s.configuration.empty()) out["configuration"] = s.configuration;
  if (s.status.is_object() && !s.status.empty()) out["status"] = s.status;
  return out;
}

DirectoryServiceStatus getDirectoryServiceStatus(const core::Context& ctx, velmora::Caller& client) {
  const std::string raw =
      callOrWrap(ctx, client, "directoryservices.status", "failed to query directory service status");
  const core::Json reply = objectOrWrap(raw, "failed to parse status");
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

std::vector<std::string> checkDirectoryServiceForShareWarnings(const core::Context& ctx, velmora::Caller& client) {
  DirectoryServiceStatus s;
  try {
    s = getDirectoryServiceStatus(ctx, client);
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

std::string handleGetDirectoryServiceStatus(const core::Context& ctx, velmora::Caller& client, const core::Json&) {
  const DirectoryServiceStatus s = getDirectoryServiceStatus(ctx, client);
  return marshalJSON({{"directory_service", ToJson(s)}, {"message", statusMessage(s)}});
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

std::string handleQueryDirectoryServices(const core::Context& ctx, velmora::Caller& client, const core::Json&) {
  const std::string raw =
      callOrWrap(ctx, client, "directoryservices.config", "failed to query directory service config");
  // The status is read separately: the configuration alone does not say
  // whether the service is running or healthy.
  const core::Json config = objectOrWrap(raw, "failed to parse config");
  const DirectoryServiceStatus s = getDirectoryServiceStatus(ctx, client);
  // The nested secrets (credential, ID maps, trusted domains) reach the
  // client as "[REDACTED]" through the server's reply redaction, the marker
  // the configuring tool accepts back as a kept secret.
  return marshalJSON({{"configuration", maskDirectoryConfig(config)},
                      {"current_service", s.type},
                      {"enabled", s.enabled},
                      {"healthy", s.healthy},
                      {"status", s.status}});
}

std::string handleListDirectoryCertificates(const core::Context& ctx, velmora::Caller& client, const core::Json&) {
  // Only these members are read: a certificate record also holds its private key.
  static constexpr std::array<std::string_view, 5> kFields = {"from", "id", "issuer", "name", "until"};
  std::vector<core::Json> rows;
  {
    // The reply's text is dropped once it is read.
    const std::string raw = callOrWrap(ctx, client, "certificate.query", "failed to query certificates");
    try {
      rows = decodeObjectList(raw, kFields);
    } catch (const core::Error& e) {
      throw core::Wrap("failed to parse certificates", e);
    }
  }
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
  return marshalJSON({{"certificates", certificates.take()}, {"count", count}});
}

writePlan planRefreshDirectoryCache(const core::Context& ctx, velmora::Caller& client, const core::Json&) {
  const DirectoryServiceStatus s = getDirectoryServiceStatus(ctx, client);
  // Refused before any job starts: a refresh needs an enabled service to
  // read users and groups from.
  if (s.type == "none") throw core::Error("no directory service is configured");
  if (!s.enabled) throw core::Error(fmt::format("{} is not enabled", s.type));
  writePlan plan;
  plan.tool = "refresh_directory_cache";
  plan.method = "directoryservices.cache_refresh";
  plan.jobMethod = plan.method;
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
  // These methods run as middleware jobs; the task follows the job's id.
  plan.jobMethod = plan.method;
  plan.callParams = {std::move(payload)};
  plan.paramNames = {"payload"};
  plan.targetName = std::move(target);
  return plan;
}

std::optional<tasks::Task> submitDirectoryJob(const core::Context& ctx, velmora::Caller& client,
                                              tasks::Manager* manager, const std::string& tool,
                                              const core::Json& taskArgs, const writePlan& plan,
                                              const std::string& callError, const std::string& checkTool,
                                              core::Json& reply) {
  std::string raw;
  try {
    raw = callPlan(ctx, client, plan);
  } catch (const core::Error& e) {
    throw core::Wrap(callError, e);
  }
  int64_t jobId = 0;
  try {
    jobId = parseJobID(raw);
  } catch (const core::Error&) {
    // The job was submitted all the same; only its progress is unknown.
    reply["warning"] =
        "Velmora did not return a job ID, so progress cannot be tracked; check get_directory_service_status.";
    return std::nullopt;
  }
  reply["job_id"] = jobId;
  // Without a task manager the job id in the reply is all the caller gets.
  if (manager == nullptr) return std::nullopt;
  try {
    tasks::Task task = manager->CreateJobTask(
        ctx, tool, taskArgs, jobId, kDirectoryTaskTTL,
        {tasks::WithExpectedMethod(plan.jobMethod), jobSecrets(plan, taskArgs), tasks::WithStateCheck(checkTool)});
    reply["task_id"] = task.taskId;
    return task;
  } catch (const core::Error& e) {
    throw core::Error(
        // The job already runs on the appliance, so the error names its id: a
        // retry would start a second one.
        fmt::format("{} was submitted as job {} but task creation failed: {}", plan.method, jobId, e.message()), e);
  }
}

std::string executeRefreshDirectoryCache(const core::Context& ctx, velmora::Caller& client, tasks::Manager* manager,
                                         const core::Json& args, const writePlan& plan) {
  core::Json reply = {
      {"status", "submitted"},
      {"directory_type", plan.targetName},
      {"message",
       fmt::format("{} cache refresh was submitted to Velmora; track the task for the result.", plan.targetName)}};
  // The arguments hold nothing secret; the task keeps them as they are.
  const std::optional<tasks::Task> task = submitDirectoryJob(ctx, client, manager, "refresh_directory_cache", args,
                                                             plan, "failed to refresh cache", "", reply);
  if (task) {
    // The first poll hints are returned so the caller need not ask at once.
    reply["task_status"] = std::string(tasks::ToString(task->status));
    reply["poll_interval"] = task->pollInterval;
  }
  return marshalSorted(reply);
}

void registerDirectoryServiceTools(Registry& registry) {
  registry.addRead(noArgumentTool("get_directory_service_status",
                                  "Get current directory service status and health. Returns service type "
                                  "(ACTIVEDIRECTORY, IPA, LDAP), status (DISABLED, HEALTHY, FAULTED, JOINING, "
                                  "LEAVING), and error messages if any. Use for quick health checks."),
                   handleGetDirectoryServiceStatus);
  registry.addRead(noArgumentTool("query_directory_services",
                                  "Query full directory service configuration. Returns service type, enabled status, "
                                  "credentials (masked for security), and service-specific settings. All passwords "
                                  "and keytabs are masked in output."),
                   handleQueryDirectoryServices);
  registry.addRead(noArgumentTool("list_directory_certificates",
                                  "List available certificates for LDAP MTLS authentication. Returns certificate IDs "
                                  "and names that can be used with LDAP_MTLS credential type."),
                   handleListDirectoryCertificates);
  // The field tables are built here, at start-up, and only read afterwards.
  dsServiceFields();
  dsCredentialFields();
  dsUpdateTopLevelFields();
  dsLegacyArgumentNames();
  dsTLSDefaults();
  // Refusals of configure_directory_service's argument names point to its
  // retired flat form.
  registry.setArgumentErrorHint(withMigrationHint);
  // The write tools submit middleware jobs and hand them to the task manager.
  tasks::Manager* manager = registry.taskManager();
  registry.addPlanned(
      refreshDirectoryCacheDefinition(), planRefreshDirectoryCache,
      [manager](const core::Context& ctx, velmora::Caller& client, const core::Json& args, const writePlan& plan) {
        return executeRefreshDirectoryCache(ctx, client, manager, args, plan);
      });
  registry.addPlanned(
      configureDirectoryServiceDefinition(), planConfigureDirectoryService,
      [manager](const core::Context& ctx, velmora::Caller& client, const core::Json& args, const writePlan& plan) {
        return executeConfigureDirectoryService(ctx, client, manager, args, plan);
      });
  registry.addPlanned(
      leaveDirectoryServiceDefinition(), planLeaveDirectoryService,
      [manager](const core::Context& ctx, velmora::Caller& client, const core::Json& args, const writePlan& plan) {
        return executeLeaveDirectoryService(ctx, client, manager, args, plan);
      });
}

}  // namespace tools

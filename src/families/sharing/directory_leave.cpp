#include "families/sharing/directory_leave.h"

#include <fmt/format.h>

#include "families/common/kept_values.h"
#include "families/sharing/directory_payloads.h"
#include "families/sharing/directory_services.h"
#include "tools/confirm_summary.h"
#include "tools/jobs.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

const char* const kLeaveDescription =
    "Leave the Active Directory or IPA domain that Velmora has joined, with Velmora directoryservices.leave "
    "(Velmora 25.10 or later). Velmora removes its computer account from the domain with the given credential, "
    "then resets its local directory service configuration and disables the service. LDAP cannot be left; use "
    "configure_directory_service with enable=false to disable it.\n\n"
    "**Credential (required):** a KERBEROS_USER credential, for example {\"credential_type\": \"KERBEROS_USER\", "
    "\"username\": \"Administrator\", \"password\": \"tulk\"}, for an account with the administrative privileges "
    "needed to remove the computer account. It is used for this operation only and never shown: the password is "
    "masked in the dry run and in stored task data. A password that is or contains [REDACTED] is refused.\n\n"
    "**WARNING - destructive operation:**\n"
    "- Removes Velmora from the domain\n"
    "- Clears all cached user/group data\n"
    "- All domain user authentication stops working\n"
    "- SMB/NFS shares configured with domain users become inaccessible\n\n"
    "**Alternative:** configure_directory_service with enable=false disables the service temporarily without "
    "leaving the domain.\n\n"
    "**Returns:** a task_id for tracking the leave job (30 seconds to 5 minutes typical).";

core::Json leaveSchema() {
  core::Json type = prop("string", "Must be KERBEROS_USER, the only credential type directoryservices.leave accepts");
  // The middleware takes no other credential for a leave, so the schema
  // refuses anything else before a call is made.
  type["enum"] = {"KERBEROS_USER"};
  core::Json credential = objectSchema(
      {{"credential_type", std::move(type)},
       {"username", prop("string", "Account used to obtain a Kerberos ticket; it must exist on the domain controller")},
       {"password", prop("string", "Password of that account")}},
      {"credential_type", "username", "password"});
  credential["description"] = "KERBEROS_USER credential used to remove the computer account from the domain";
  // A stray field would be passed to the middleware inside the credential.
  credential["additionalProperties"] = false;
  return objectSchema({{"credential", sortedKeys(credential)}}, {"credential"});
}

}  // namespace

// The confirm summary shows an absent status as empty rather than failing.
std::string directoryStatusLabel(const DirectoryServiceStatus& status) { return textOrEmpty(status.status, "status"); }

writePlan planLeaveDirectoryService(const Env& env, const core::Json& args) {
  const core::Json payload = buildDirectoryServiceLeavePayload(args);
  // Nothing is stored to keep behind a marker: the password must be real.
  if (const std::optional<kept::ValuePath> marker = kept::findRedactionMarker(payload)) {
    throw core::Error(
        fmt::format("{} is or contains the redaction marker [REDACTED]; leave_directory_service has no "
                    "stored credential to keep, so send the real password",
                    marker->String()));
  }
  // The payload check guarantees a non-empty username string here.
  const std::string user = payload["credential"]["username"].get<std::string>();
  // The payload is checked before the status query, so a bad credential
  // is refused without a round trip.
  const DirectoryServiceStatus status = getDirectoryServiceStatus(env);
  // Refuse before the preview: a leave of nothing, of a disabled service or
  // of LDAP would only fail later inside the job.
  checkDirectoryServiceCanLeave(status);
  const std::string& type = status.type;

  writePlan plan = directoryJobPlan("leave_directory_service", "directoryservices.leave", payload, type);
  // The username is quoted as JSON so odd characters cannot blur the warning.
  plan.warnings = {fmt::format("System will leave the {} domain/server", type),
                   "Domain users will no longer be able to authenticate",
                   "Shares with domain ACLs may become inaccessible",
                   "This operation cannot be undone automatically - rejoin will be required",
                   fmt::format("The KERBEROS_USER credential for {} is sent to directoryservices.leave; the password "
                               "is masked in this preview",
                               core::Json(user).dump())};
  PlannedAction leave;
  leave.step = 1;
  leave.description = fmt::format("Call directoryservices.leave to leave the {} domain", type);
  leave.operation = "leave";
  leave.target = type;
  // The preview shows the payload as it will be sent, password masked.
  leave.details = {{"method", "directoryservices.leave"}, {"payload", maskDirectoryServicePayload(payload)}};
  // The disable is done by the middleware itself after the leave; it is listed
  // so the preview shows the whole effect, not called separately.
  PlannedAction disable;
  disable.step = 2;
  disable.description = fmt::format("Velmora then resets its local {} configuration and disables the service", type);
  disable.operation = "disable";
  disable.target = type;
  plan.actions = std::vector<PlannedAction>{std::move(leave), std::move(disable)};
  Requirements requirements;
  requirements.conditions = {
      fmt::format("Connectivity to {} servers", type), "Proper DNS configuration",
      "A KERBEROS_USER credential with the administrative privileges needed to remove the computer account"};
  plan.requirements = std::move(requirements);
  // The domain controller sets the pace; the range only sets expectations.
  plan.estimatedTime = EstimatedTime{5, 60, "Time varies based on network and domain controller response"};
  plan.currentState = {{"directory_type", type}, {"enabled", status.enabled}, {"healthy", status.healthy}};
  plan.confirmSummary = newConfirmSummary(
      "Leave a directory service", {confirmFact("service_type", type), confirmBoolFact("enabled", status.enabled),
                                    confirmFact("status", directoryStatusLabel(status))});
  // Execute reads the type from here rather than asking the middleware again.
  plan.result = {{"directory_type", type}};
  return plan;
}

mcp::Reply executeLeaveDirectoryService(const Env& env, const core::Json& args, const writePlan& plan) {
  const std::string type = textOrEmpty(plan.result, "directory_type");
  core::Json reply = {
      {"status", "submitted"},
      {"directory_type", type},
      {"message", fmt::format("Leaving {} was submitted to Velmora; track the task for the result.", type)}};
  // The task keeps the arguments; the password goes in masked.
  const JobFacts facts = directoryJobFacts(*env.job, type);
  const StartedJob job = startJob(Env{env.ctx, env.caller, env.tasks, &facts}, maskDirectoryServicePayload(args), plan);
  addDirectoryJob(reply, job, false);
  return mcp::Reply::Sorted(reply);
}

ToolTable directoryLeaveTools() {
  return {
      {.name = "leave_directory_service",
       .safety = kDestructiveIdempotent,
       .description = kLeaveDescription,
       .schema = leaveSchema(),
       .dryRun = "Preview operation without executing (default: false, STRONGLY RECOMMENDED to use dry_run first)",
       .plan = planLeaveDirectoryService,
       .execute = executeLeaveDirectoryService,
       .job = directoryJobFacts("directoryservices.leave", "get_directory_service_status", "failed to leave {target}")},
  };
}

}  // namespace tools

/*
 * Turns the arguments of a directory service change into a reviewable plan, then submits that plan
 * as a middleware job. The plan step checks the arguments, puts stored secrets back, and from then
 * on carries two copies of the payload: the real one for the call and a masked one for whatever is
 * displayed. It reads the current status once and derives the warnings, actions, requirements and
 * confirmation facts from it. The execute step asks the middleware for no status of its own; it
 * takes service, enabled and label from plan.result, so the two steps must agree on those keys.
 * The schema and the long description tell the client beforehand what the payload check will
 * accept.
 */
#include "families/sharing/directory_configure.h"

#include <fmt/format.h>

#include "families/common/kept_values.h"
#include "families/sharing/directory_payloads.h"
#include "families/sharing/directory_secrets.h"
#include "families/sharing/directory_services.h"
#include "internal/core/text.h"
#include "tools/confirm_summary.h"
#include "tools/jobs.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

// Stands in for a service name where none is known. It is lower case because it is placed in the
// middle of sentences, as in "Disabling the configured directory service was submitted".
constexpr std::string_view kConfiguredService = "the configured directory service";

// This text carries what the schema leaves open, namely which configuration fields each
// service_type requires, so a field added or renamed in configureSchema has to be changed here
// too. The pieces join into one literal with nothing between them, which is why a piece that
// breaks inside a sentence ends in a space.
const char* const kConfigureDescription =
    "Configure and join a directory service (Active Directory, LDAP, or IPA) with Velmora directoryservices.update "
    "(Velmora 25.10 or later). Setting enable=true joins the domain automatically the first time. The arguments are "
    "the fields of that API call; omitted optional fields keep their current value. A secret sent as [REDACTED] (as "
    "query_directory_services shows it) keeps its stored value only when its account, server and directory are "
    "unchanged; otherwise the call is refused.\n"
    "\n"
    "**To enable or change a service, service_type, credential, configuration and enable are all required, and "
    "configuration must match service_type. The old flat arguments (type, server, bindname, netbiosname, ssl, domain, "
    "...) no longer exist: they belong in credential and configuration.**\n"
    "\n"
    "**To disable the configured service, send only enable=false (no service_type, credential or configuration). The "
    "settings are kept and domain authentication stops until it is enabled again. When service_type is sent with "
    "enable=false, a KERBEROS_USER credential is rejected for ACTIVEDIRECTORY and IPA (Velmora does not store it); use "
    "KERBEROS_PRINCIPAL.**\n"
    "\n"
    "**Credential (credential_type and its fields):**\n"
    "- ACTIVEDIRECTORY and IPA use Kerberos only; the first join needs KERBEROS_USER with domain admin rights:\n"
    "  {\"credential_type\": \"KERBEROS_USER\", \"username\": \"Administrator\", \"password\": \"tulk\"}\n"
    "  {\"credential_type\": \"KERBEROS_PRINCIPAL\", \"principal\": \"nas01$@CORP.EXAMPLE.COM\"} (the principal must "
    "already be in a keytab on Velmora)\n"
    "- LDAP also accepts the Kerberos types, which need kerberos_realm, and:\n"
    "  {\"credential_type\": \"LDAP_PLAIN\", \"binddn\": \"cn=velmora,ou=services,dc=example,dc=org\", \"bindpw\": "
    "\"tulk\"}\n"
    "  {\"credential_type\": \"LDAP_ANONYMOUS\"}\n"
    "  {\"credential_type\": \"LDAP_MTLS\", \"client_certificate\": \"ldap-client\"} (the name of a certificate on "
    "Velmora)\n"
    "\n"
    "**Configuration (fields per service_type; * = required):**\n"
    "- ACTIVEDIRECTORY: hostname*, domain*, site, computer_account_ou, use_default_domain, enable_trusted_domains, "
    "idmap, trusted_domains. Example: {\"hostname\": \"NAS01\", \"domain\": \"corp.example.com\"}\n"
    "- IPA: target_server*, hostname*, domain*, basedn*, smb_domain, validate_certificates. Example: "
    "{\"target_server\": \"ipa.example.net\", \"hostname\": \"nas01\", \"domain\": \"example.net\", \"basedn\": "
    "\"dc=example,dc=net\"}\n"
    "- LDAP: server_urls* (ldap:// or ldaps:// URIs), basedn*, starttls, validate_certificates, search_bases, "
    "attribute_maps, auxiliary_parameters, schema (RFC2307 or RFC2307BIS). Example: {\"server_urls\": "
    "[\"ldaps://ldap1.example.org\"], \"basedn\": \"dc=example,dc=org\"}\n"
    "idmap, trusted_domains, smb_domain, search_bases and attribute_maps are passed to Velmora unchanged; see the "
    "Velmora API documentation of directoryservices.update for their fields.\n"
    "\n"
    "**Security:** credentials are stored in the Velmora configuration. Kerberos principals with keytabs are "
    "recommended over passwords for production. The dry run shows the exact payload with every secret value masked "
    "(password, bindpw, ldap_user_dn_password in idmap and trusted_domains, ...), while credential_type and username "
    "stay visible.\n"
    "\n"
    "**Returns:** a task_id for tracking the long-running domain join job (2-10 minutes typical).";

// Takes the property by value and returns it, so it can wrap a prop() result or a bare braced
// object inside a larger initializer. For example {{"type", "string"}} with the values RFC2307 and
// RFC2307BIS becomes {"type": "string", "enum": ["RFC2307", "RFC2307BIS"]}.
core::Json withEnum(core::Json property, std::vector<std::string> values) {
  property["enum"] = std::move(values);
  return property;
}

// The schema repeats the payload tables as far as a schema can; the rules
// between fields (which belong to which type, what is required) are the
// payload builder's.
core::Json configureSchema() {
  // Only credential_type is required, because the other fields depend on its value: LDAP_ANONYMOUS
  // takes none of them, while KERBEROS_USER takes username and password. Listing more here would
  // make the schema reject valid credentials.
  core::Json credential =
      objectSchema({{"credential_type", withEnum({{"type", "string"}}, {"KERBEROS_USER", "KERBEROS_PRINCIPAL",
                                                                        "LDAP_PLAIN", "LDAP_ANONYMOUS", "LDAP_MTLS"})},
                    {"username", prop("string", "KERBEROS_USER: account used to obtain a Kerberos ticket")},
                    {"password", prop("string", "KERBEROS_USER: password of that account")},
                    {"principal", prop("string", "KERBEROS_PRINCIPAL: principal present in a keytab on Velmora")},
                    {"binddn", prop("string", "LDAP_PLAIN: distinguished name to bind as")},
                    {"bindpw", prop("string", "LDAP_PLAIN: password of the bind DN")},
                    {"client_certificate", prop("string", "LDAP_MTLS: name of the client certificate on Velmora")}},
                   {"credential_type"});
  credential["description"] =
      "Credential used to bind to the directory service. credential_type selects the other fields: KERBEROS_USER "
      "(username, password), KERBEROS_PRINCIPAL (principal), LDAP_PLAIN (binddn, bindpw), LDAP_ANONYMOUS (none), "
      "LDAP_MTLS (client_certificate). LDAP_* types are only valid for service_type LDAP.";
  // A stray member would be refused by the payload check anyway; the schema
  // says so up front.
  credential["additionalProperties"] = false;

  // prop() is given only a type and a text, so the element type of an array is added afterwards.
  // The local is moved into configuration below and must not be used after that.
  core::Json serverUrls = prop("array", "LDAP: server URIs beginning with ldap:// or ldaps:// (required)");
  serverUrls["items"] = {{"type", "string"}};
  // The entries are declared as objects without naming their fields, since their content goes to
  // the middleware unchanged.
  core::Json trustedDomains = prop("array", "ACTIVEDIRECTORY: idmap configuration for each trusted domain");
  trustedDomains["items"] = {{"type", "object"}};
  // No required list is passed, because the required set differs by service_type: basedn is needed
  // for IPA and LDAP but does not belong to ACTIVEDIRECTORY. The word "(required)" in a field's
  // text therefore informs the client but is not enforced by the schema.
  core::Json configuration = objectSchema(
      {{"hostname", prop("string", "ACTIVEDIRECTORY, IPA: hostname Velmora registers in the domain (required)")},
       {"domain", prop("string", "ACTIVEDIRECTORY, IPA: DNS domain name (required)")},
       {"target_server", prop("string", "IPA: name of the IPA server used when joining or leaving (required)")},
       {"basedn", prop("string", "IPA, LDAP: base DN for LDAP operations (required)")},
       {"server_urls", std::move(serverUrls)},
       {"site", prop("string", "ACTIVEDIRECTORY: Active Directory site (detected automatically when omitted)")},
       {"computer_account_ou",
        prop("string", "ACTIVEDIRECTORY: OU in which the computer account is created on first join")},
       {"use_default_domain", prop("boolean", "ACTIVEDIRECTORY: drop the domain prefix from user and group names")},
       {"enable_trusted_domains",
        prop("boolean", "ACTIVEDIRECTORY: support trusted domains (set trusted_domains too)")},
       {"trusted_domains", std::move(trustedDomains)},
       {"idmap",
        prop("object", "ACTIVEDIRECTORY: idmap settings (builtin and idmap_domain), passed to Velmora unchanged")},
       {"smb_domain", prop("object", "IPA: SMB domain settings, passed to Velmora unchanged")},
       {"validate_certificates",
        prop("boolean", "IPA, LDAP: validate the directory server's certificates (Velmora default: true)")},
       {"starttls", prop("boolean", "LDAP: use StartTLS")},
       {"schema", withEnum(prop("string", "LDAP: attribute schema of the server"), {"RFC2307", "RFC2307BIS"})},
       {"search_bases",
        prop("object", "LDAP: base_user, base_group and base_netgroup search bases, passed to Velmora unchanged")},
       {"attribute_maps",
        prop("object", "LDAP: attribute mappings for non-standard servers, passed to Velmora unchanged")},
       {"auxiliary_parameters", prop("string", "LDAP: extra SSSD parameters (not validated by Velmora)")}});
  configuration["description"] =
      "service_type specific configuration; see the tool description for the fields of each service type and which "
      "are required";
  // This closes only the top level of configuration. Members inside idmap, smb_domain,
  // search_bases or attribute_maps are not restricted by it.
  configuration["additionalProperties"] = false;

  // Both bounds are inclusive: 5 and 60 pass the schema, 4 and 61 do not.
  core::Json timeout = prop("integer", "DNS query and LDAP request timeout in seconds (5-60; Velmora default: 10)");
  timeout["minimum"] = 5;
  timeout["maximum"] = 60;
  // enable is the only required argument, so that {"enable": false} alone is a valid call that
  // disables whatever is configured. Requiring service_type, credential or configuration here
  // would rule that form out.
  return objectSchema(
      {{"service_type", withEnum(prop("string", "Directory service type. Selects which configuration fields apply."),
                                 {"ACTIVEDIRECTORY", "LDAP", "IPA"})},
       {"enable", prop("boolean",
                       "Enable the service (true joins the domain the first time; false disables it but keeps the "
                       "settings)")},
       {"credential", std::move(credential)},
       {"configuration", std::move(configuration)},
       {"enable_account_cache",
        prop("boolean", "Cache user and group lists (Velmora default: true; omit to keep the current value)")},
       {"enable_dns_updates",
        prop("boolean", "Automatic DNS updates via nsupdate (Velmora default: true; omit to keep the current value)")},
       {"timeout", std::move(timeout)},
       {"kerberos_realm",
        prop("string",
             "Kerberos realm used to authenticate to the directory service. Required for Kerberos credentials with "
             "service_type LDAP; detected automatically when first joining AD or IPA.")},
       {"force", prop("boolean",
                      "Skip the check for an existing server registered with the same hostname in the domain. Can "
                      "replace that server; do not use casually.")}},
      {"enable"});
}

// Builds the preview's warnings from values the plan has already worked out and makes no call
// itself. The checks are independent, so several can apply at once, and the order of the blocks is
// the order of the list. service and credentialType are empty when the payload names none, and the
// tests below rely on that.
std::vector<std::string> configureWarnings(bool nothingConfigured, const std::string& service, bool enable,
                                           const std::string& credentialType, bool force, const std::string& target,
                                           const DirectoryServiceStatus& status, const std::vector<std::string>& kept) {
  std::vector<std::string> warnings;
  if (nothingConfigured)
    warnings.emplace_back("No directory service is currently configured; there is nothing to disable");
  // Raised only when a different service is really in place. With LDAP stored and ACTIVEDIRECTORY
  // sent, the text reads "CONFLICT: LDAP is currently configured and will be replaced by
  // ACTIVEDIRECTORY"; with the same type on both sides, or "none" stored, nothing is added. The
  // enable flag plays no part in this test.
  if (!service.empty() && status.type != "none" && status.type != service) {
    warnings.push_back(
        fmt::format("CONFLICT: {} is currently configured and will be replaced by {}", status.type, service));
  }
  // The status is not consulted on whether the domain is already joined, so these lines appear on
  // every enabling call and are worded conditionally.
  if (enable) {
    warnings.push_back(
        fmt::format("Directory service will be enabled; if Velmora has not joined this {} domain/server yet it will "
                    "attempt to join",
                    service));
    warnings.emplace_back("Network connectivity to domain controllers/LDAP servers is required");
    warnings.emplace_back("DNS must be properly configured to resolve domain/LDAP servers");
    // A principal cannot create the computer account: the first join of a
    // domain needs a user with the rights to do so.
    if (service != "LDAP" && credentialType != "KERBEROS_USER") {
      warnings.emplace_back(
          "The first join of an Active Directory or IPA domain requires a KERBEROS_USER credential with administrator "
          "privileges");
    }
  }
  if (force) {
    warnings.emplace_back(
        "force=true bypasses the check for an existing server with this hostname registered in the domain; it can "
        "replace that server");
  }
  // Uses target rather than service, because the short disable form leaves service empty while
  // target then holds the stored type. When nothing is configured there is no authentication to
  // stop, and the first warning has already said so.
  if (!enable && !nothingConfigured) {
    warnings.push_back(fmt::format(
        "Disabling {} stops domain/directory authentication: its users and groups stop resolving, and SMB/NFS access "
        "that depends on them fails until the service is enabled again",
        target));
    warnings.emplace_back(
        "The settings are kept and the computer account is not removed from the domain; use leave_directory_service "
        "to leave an Active Directory or IPA domain");
  }
  // Empty when the payload has no credential, as with enable=false alone; the preview then makes
  // no claim about a credential being sent.
  if (!credentialType.empty()) {
    warnings.push_back(
        fmt::format("Credential type {} will be sent; secret values are masked in this preview", credentialType));
  }
  // Names the places whose secrets were taken from storage, never the values, so the user can see
  // that the marker text itself is not what will be sent.
  if (!kept.empty()) {
    warnings.push_back("Secret values sent as [REDACTED] are kept at their stored value (not shown) for: " +
                       core::Join(kept, ", "));
  }
  return warnings;
}

}  // namespace

// Walks a fixed list of keys, so the facts come out in that order whatever the order in the
// payload. An LDAP configuration with server_urls and basedn yields one fact, for server_urls,
// because basedn is not in the list.
std::vector<std::string> directoryServiceTargetFacts(const core::Json& payload) {
  std::vector<std::string> facts;
  const core::Json* configuration = mapField(payload, "configuration");
  // A payload without a configuration object, such as the short disable form, names no server and
  // gives an empty list rather than an error.
  if (configuration == nullptr) return facts;
  for (const char* key : {"domain", "hostname", "target_server", "server_urls"}) {
    const core::Json* value = member(*configuration, key);
    // The order of the tests matters: get_ref to a string throws on any other JSON type, so
    // is_string has to come first. server_urls is an array, fails that test and goes on to
    // confirmFact whole.
    if (value == nullptr || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty())) {
      continue;
    }
    facts.push_back(confirmFact(key, *value));
  }
  return facts;
}

// The order of the steps is fixed by what each one needs: the check comes first, the secrets are
// restored into the checked payload, and masking needs the list of restored places. The status
// comes last because target, the warnings and currentState depend on it.
writePlan planConfigureDirectoryService(const Env& env, const core::Json& args) {
  // Every refusal comes before the status read, so a bad payload or an
  // unkeepable secret costs no more round trips than needed.
  const core::Json checked = buildDirectoryServiceUpdatePayload(args);
  // Returns the payload to send together with the places that were filled from storage. The two
  // belong together: the same list drives the masking below, and a place missing from it would not
  // be masked as a kept value.
  RestoredDirectoryPayload restored = restoreDirectoryServiceSecrets(env, checked);
  // A reference into restored, not a copy, so restored has to stay alive and unchanged until the
  // plan is complete.
  const core::Json& payload = restored.payload;
  // The variable has the same name as the namespace. C++ ignores variables when it looks up a name
  // in front of "::", so kept:: still means the namespace here and in the calls further down.
  const std::vector<std::string> kept = kept::valuePathNames(restored.kept);
  // Kept secrets are masked by place, every other secret by the redaction.
  const core::Json masked = maskDirectoryServicePayload(kept::maskValuePaths(payload, restored.kept));

  // Read from the checked and restored payload, not from args, so the preview describes what will
  // be sent. An empty service marks the short disable form, and several choices below depend on
  // it.
  const std::string service = textOrEmpty(payload, "service_type");
  const bool enable = isTrue(payload, "enable");
  // Null when the payload has no credential; credentialType is then empty instead of the lookup
  // failing.
  const core::Json* credential = mapField(payload, "credential");
  const std::string credentialType = credential != nullptr ? textOrEmpty(*credential, "credential_type") : "";
  // Absent reads as false: the summary always says whether force is on.
  const bool force = isTrue(payload, "force");

  // One read serves the conflict warning, the target name and currentState, so these parts of the
  // preview cannot contradict each other.
  const DirectoryServiceStatus status = getDirectoryServiceStatus(env);
  // The disable form names no service: the preview names the stored one,
  // while the reply, written after the change, names it generically.
  const bool nothingConfigured = service.empty() && status.type == "none";
  // With IPA sent, target and label are both "IPA". With only enable=false and LDAP stored, target
  // is "LDAP" while label is the generic phrase. With only enable=false and nothing stored, both
  // are the generic phrase.
  std::string target = service.empty() ? status.type : service;
  // Replaces the status word "none", which would otherwise produce a step such as "Call
  // directoryservices.update to disable none".
  if (nothingConfigured) target = kConfiguredService;
  // The explicit std::string is needed because a string_view does not convert to std::string
  // implicitly.
  const std::string label = service.empty() ? std::string(kConfiguredService) : service;

  // The real secrets go to the middleware; everything shown uses masked.
  // The confirmation binds these parameters, so a stored secret that
  // changes between preview and execution voids the confirmation.
  writePlan plan = directoryJobPlan("configure_directory_service", "directoryservices.update", payload, target);
  plan.warnings = configureWarnings(nothingConfigured, service, enable, credentialType, force, target, status, kept);

  PlannedAction update;
  update.step = 1;
  update.description = fmt::format("Call directoryservices.update to {} {}", enable ? "configure" : "disable", target);
  update.operation = enable ? "configure" : "disable";
  update.target = target;
  // The details are displayed, so they take masked and never payload. kept holds only the names of
  // the kept places and becomes an empty list when there are none.
  update.details = {
      {"method", "directoryservices.update"}, {"enabled", enable}, {"payload", masked}, {"kept_values", kept}};
  // update is moved from here and must be complete by this point; later changes to it would not
  // reach the plan.
  std::vector<PlannedAction> actions{std::move(update)};
  if (enable) {
    // The join happens inside the update job; it is listed so the preview
    // shows the whole effect.
    PlannedAction join;
    // Numbered after the update although no separate call is made for it; a disable has step 1
    // only.
    join.step = 2;
    join.description = fmt::format("Join {} domain/server if not already joined", service);
    join.operation = "join";
    join.target = service;
    actions.push_back(std::move(join));
  }
  plan.actions = std::move(actions);

  // The conditions differ by direction: enabling needs the network, DNS and a working credential,
  // for example "Valid KERBEROS_USER credentials", whereas disabling only needs something to be
  // configured.
  Requirements requirements;
  if (enable) {
    requirements.conditions = {fmt::format("Connectivity to {} servers", service), "Proper DNS configuration",
                               "Firewall rules allowing directory service traffic",
                               fmt::format("Valid {} credentials", credentialType)};
  } else {
    requirements.conditions = {"A directory service is configured on Velmora"};
  }
  plan.requirements = std::move(requirements);
  plan.estimatedTime = EstimatedTime{10, 120, "Time varies based on network and domain controller response"};
  // Records the state before the change, so the preview can be compared with what is requested.
  plan.currentState = {
      {"current_service", status.type}, {"current_enabled", status.enabled}, {"current_healthy", status.healthy}};

  // The facts come from the masked payload: a prompt never shows a secret.
  std::vector<std::string> facts = {confirmFact("service_type", target), confirmBoolFact("enable", enable),
                                    confirmBoolFact("force", force)};
  // The temporary vector lives until the loop ends, so its strings can be moved out instead of
  // copied.
  for (std::string& fact : directoryServiceTargetFacts(masked)) facts.push_back(std::move(fact));
  for (std::string& fact : kept::keptValuesFacts(kept)) facts.push_back(std::move(fact));
  plan.confirmSummary = newConfirmSummary("Configure a directory service", std::move(facts));
  // The hand-over to the execute step. service stays empty here for the short disable form, which
  // is how the reply later knows to leave out directory_type; renaming a key means changing both
  // functions.
  plan.result = {{"service_type", service}, {"enabled", enable}, {"label", label}};
  return plan;
}

// Everything said in the reply comes from plan.result, so it matches the plan that was confirmed.
// args is used only for the masked copy kept with the task.
mcp::Reply executeConfigureDirectoryService(const Env& env, const core::Json& args, const writePlan& plan) {
  // The gate refuses a blocked plan already; this guards direct callers.
  blockedReply(&plan);
  const std::string service = textOrEmpty(plan.result, "service_type");
  const bool enabled = isTrue(plan.result, "enabled");
  std::string label = textOrEmpty(plan.result, "label");
  // Covers a plan whose result carries no label, so that neither the message nor the job's error
  // text has a gap where the name belongs.
  if (label.empty()) label = kConfiguredService;

  core::Json reply = {{"status", "submitted"}, {"enabled", enabled}};
  // Left out rather than sent as an empty string when the caller named no service.
  if (!service.empty()) reply["directory_type"] = service;
  // The enabled text uses service, while the disabled one uses label, because service may be empty
  // there and label has a fallback.
  reply["message"] = enabled
                         ? fmt::format(
                               "{} configuration was submitted to Velmora. Enabling it for the first time joins the "
                               "domain, which may take a few minutes.",
                               service)
                         : fmt::format(
                               "Disabling {} was submitted to Velmora; its settings are kept. Domain authentication "
                               "stops until it is enabled again.",
                               label);
  // The task keeps the arguments as the preview shows them: every secret
  // masked.
  const JobFacts facts = directoryJobFacts(*env.job, label);
  // The Env is rebuilt to point at facts, which carries this call's label; facts is a local and
  // outlives the startJob call. The masked args go in as the task's record, while the plan
  // supplies the call with the real secrets. A value sent as [REDACTED] is still the marker in
  // args, because the stored secret was put only into the plan's payload.
  const StartedJob job = startJob(Env{env.ctx, env.caller, env.tasks, &facts}, maskDirectoryServicePayload(args), plan);
  // Adds the job's outcome to the reply, so it has to run before the reply is sorted and returned.
  addDirectoryJob(reply, job, false);
  return mcp::Reply::Sorted(reply);
}

// Ties the schema, the plan step and the execute step to one tool name. The {target} in the job's
// failure text is a placeholder for the name of the service, for which the execute step supplies
// its label.
ToolTable directoryConfigureTools() {
  return {
      {.name = "configure_directory_service",
       .safety = kDestructiveIdempotent,
       .description = kConfigureDescription,
       .schema = configureSchema(),
       .dryRun = "Preview configuration without executing (default: false)",
       .plan = planConfigureDirectoryService,
       .execute = executeConfigureDirectoryService,
       .job = directoryJobFacts("directoryservices.update", "get_directory_service_status",
                                "failed to configure {target}")},
  };
}

}  // namespace tools

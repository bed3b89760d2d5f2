// configure_directory_service through CallTool against the simulated
// appliance: the preview (warnings, actions, facts) of each form, the
// guards that keep a secret sent back as "[REDACTED]" only for the account,
// directory and TLS settings it was stored for (the request record shows
// what was sent), the confirmed update with its task, and no planted secret
// in any output, debug logging on.
#include "families/sharing/directory_configure.h"

#include <gtest/gtest.h>

#include "families/sharing/directory_secrets.h"
#include "redact/redact.h"
#include "sharing_fixture.h"
#include "support/error_of.h"

namespace sharingtest {
namespace {

// Stands for a stored secret in both directions: outputs show it in place of the value, and an
// argument equal to it asks to keep what is stored.
const std::string kMarker = "[REDACTED]";
// Has to equal the bind DN of the simulated LDAP preset. The guards compare the two, and a
// difference would refuse the kept password in tests that expect it to be accepted.
const std::string kBindDN = "cn=velmora,ou=services,dc=example,dc=org";
// The bind password as the LDAP preset holds it. Tests look for it in the request that was sent
// and check that it is absent from the outputs.
const std::string kStoredBindpw = "Sim-LDAP-Bind-Secret-42";

// The stored LDAP preset sent back as query_directory_services shows it.
Json ldapArgs(const std::string& bindpw = kMarker) {
  // With the marker as password, the account, directory and TLS fields must agree with the stored
  // preset, because the guards compare them. A test can then change one field and know that it
  // caused the refusal. A real password as the argument turns this into a fresh configuration with
  // nothing to keep.
  return {{"service_type", "LDAP"},
          {"enable", true},
          {"credential", {{"credential_type", "LDAP_PLAIN"}, {"binddn", kBindDN}, {"bindpw", bindpw}}},
          {"configuration",
           {{"server_urls", {"ldaps://ldap1.example.org", "ldaps://ldap2.example.org"}},
            {"basedn", "dc=example,dc=org"},
            {"starttls", false},
            {"validate_certificates", true},
            {"schema", "RFC2307"}}}};
}

// The arguments are taken by value, so the caller's copy stays without dry_run and can be used for
// the real call afterwards.
Json dry(Json args) {
  args["dry_run"] = true;
  return args;
}

// Adds the two-step confirmation to the shared fixture. Tests that expect success use confirmed(),
// and tests that expect the plan to be refused use refusedBoth().
class ConfigureDirectory : public SharingTools {
 protected:
  // The token the unconfirmed call hands out, then the confirmed call.
  Json confirmed(const Json& args) {
    // The count is compared with its earlier value instead of zero, so the helper also works in a
    // test that has already sent an update.
    const size_t before = sim_.RequestsFor("directoryservices.update").size();
    const Json asked = callJson("configure_directory_service", args);
    // EXPECT is used because gtest's ASSERT macros need a function that returns void, and this one
    // returns the reply.
    EXPECT_TRUE(asked["confirmation_token"].is_string()) << asked.dump();
    EXPECT_EQ(sim_.RequestsFor("directoryservices.update").size(), before);
    // The second call repeats the same arguments and adds just the token.
    Json withToken = args;
    withToken["confirmation_token"] = asked["confirmation_token"];
    return callJson("configure_directory_service", withToken);
  }
  std::string refusedBoth(const Json& args) { return planRefusal("configure_directory_service", args); }
};

// Sending enable=false alone is the short form for switching the service off. The type shown in
// the texts comes from the appliance's current state, since the arguments do not name one.
TEST_F(ConfigureDirectory, DisableAloneKeepsTheSettings) {
  const Json preview = callJson("configure_directory_service", dry({{"enable", false}}));
  EXPECT_EQ(preview["warnings"],
            Json({"Disabling ACTIVEDIRECTORY stops domain/directory authentication: its users and groups stop "
                  "resolving, and SMB/NFS access that depends on them fails until the service is enabled again",
                  "The settings are kept and the computer account is not removed from the domain; use "
                  "leave_directory_service to leave an Active Directory or IPA domain"}));
  ASSERT_EQ(preview["planned_actions"].size(), 1u);
  const Json& action = preview["planned_actions"][0];
  EXPECT_EQ(action["description"], "Call directoryservices.update to disable ACTIVEDIRECTORY");
  EXPECT_EQ(action["operation"], "disable");
  // The payload holds enable and nothing else, and that is how the stored settings survive the
  // update. kept_values is present but empty, because no marker was sent.
  EXPECT_TRUE(SameJson(action["details"], {{"method", "directoryservices.update"},
                                           {"enabled", false},
                                           {"payload", {{"enable", false}}},
                                           {"kept_values", Json::array()}}));
  EXPECT_EQ(preview["requirements"]["conditions"], Json({"A directory service is configured on Velmora"}));
  EXPECT_EQ(preview["confirm_summary"]["headline"], "Configure a directory service");
  EXPECT_EQ(preview["confirm_summary"]["facts"],
            Json({"service_type: \"ACTIVEDIRECTORY\"", "enable: false", "force: false"}));
  EXPECT_TRUE(SameJson(preview["current_state"],
                       {{"current_service", "ACTIVEDIRECTORY"}, {"current_enabled", true}, {"current_healthy", true}}));
  // No marker: the stored config is not read.
  EXPECT_TRUE(sim_.RequestsFor("directoryservices.config").empty());

  const Json reply = confirmed({{"enable", false}});
  EXPECT_EQ(reply["status"], "submitted");
  EXPECT_EQ(reply["enabled"], false);
  // The reply leaves the type out, as the caller gave none, and its message speaks of the
  // configured directory service.
  EXPECT_FALSE(reply.contains("directory_type"));
  EXPECT_EQ(reply["message"],
            "Disabling the configured directory service was submitted to Velmora; its settings are kept. Domain "
            "authentication stops until it is enabled again.");
  // One confirmed call must lead to exactly one update. Its parameters are a list with a single
  // object, the same payload that the preview showed.
  const std::vector<sim::Request> sent = sim_.RequestsFor("directoryservices.update");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(SameJson(sent[0].params, Json::array({{{"enable", false}}})));
  // The reply links to a task that follows the middleware job: the job id must agree in both, and
  // the task records the method it expects that job to have.
  const tasks::Task task = manager_->Get(reply["task_id"].get<std::string>());
  EXPECT_EQ(task.jobId, reply["job_id"].get<int64_t>());
  EXPECT_EQ(task.expectedMethod, "directoryservices.update");
  EXPECT_EQ(callJson("get_directory_service_status")["message"], "ACTIVEDIRECTORY is configured but disabled");
  // The stored settings stay: the domain is still there.
  EXPECT_EQ(sharing_->directory.Current().config["configuration"]["domain"], "corp.example.com");
}

// With nothing configured there is no type to name, so the texts fall back to a general wording.
// The call is still planned, and one warning saying that there is nothing to disable replaces the
// usual two.
TEST_F(ConfigureDirectory, DisableWithNothingConfigured) {
  sharing_->directory.Use(sim::NoDirectoryService());
  const Json preview = callJson("configure_directory_service", dry({{"enable", false}}));
  EXPECT_EQ(preview["warnings"], Json({"No directory service is currently configured; there is nothing to disable"}));
  EXPECT_EQ(preview["planned_actions"][0]["target"], "the configured directory service");
  EXPECT_EQ(preview["planned_actions"][0]["description"],
            "Call directoryservices.update to disable the configured directory service");
}

// The simulated appliance starts with ACTIVEDIRECTORY configured, so enabling another type brings
// the conflict warning first. The previews differ in service and credential type to show which
// warnings depend on which.
TEST_F(ConfigureDirectory, EnableWarnings) {
  // A principal, unlike a user with a password, does not meet the rule for a first join, so this
  // credential must bring up that warning.
  const Json principal = {{"credential_type", "KERBEROS_PRINCIPAL"}, {"principal", "nas01$@IPA.EXAMPLE.NET"}};
  const Json user = {{"credential_type", "KERBEROS_USER"}, {"username", "admin"}, {"password", "Enable-Pw-1"}};
  const Json ipa = {{"service_type", "IPA"},
                    {"enable", true},
                    {"force", true},
                    {"credential", principal},
                    {"configuration",
                     {{"target_server", "ipa.example.net"},
                      {"hostname", "nas01"},
                      {"domain", "example.net"},
                      {"basedn", "dc=example,dc=net"}}}};
  // Held in a variable because the text is expected in one preview and must be absent from the
  // other two; a change of wording then cannot make the absence checks pass by accident.
  const std::string firstJoin =
      "The first join of an Active Directory or IPA domain requires a KERBEROS_USER credential with administrator "
      "privileges";
  const Json preview = callJson("configure_directory_service", dry(ipa));
  EXPECT_EQ(preview["warnings"],
            Json({"CONFLICT: ACTIVEDIRECTORY is currently configured and will be replaced by IPA",
                  "Directory service will be enabled; if Velmora has not joined this IPA domain/server yet it will "
                  "attempt to join",
                  "Network connectivity to domain controllers/LDAP servers is required",
                  "DNS must be properly configured to resolve domain/LDAP servers", firstJoin,
                  "force=true bypasses the check for an existing server with this hostname registered in the domain; "
                  "it can replace that server",
                  "Credential type KERBEROS_PRINCIPAL will be sent; secret values are masked in this preview"}));
  // Entry 0 is the update call with its payload and entry 1 is the join that may follow from it.
  EXPECT_EQ(preview["planned_actions"][1]["description"], "Join IPA domain/server if not already joined");
  EXPECT_EQ(preview["requirements"]["conditions"],
            Json({"Connectivity to IPA servers", "Proper DNS configuration",
                  "Firewall rules allowing directory service traffic", "Valid KERBEROS_PRINCIPAL credentials"}));
  EXPECT_EQ(preview["confirm_summary"]["facts"],
            Json({"service_type: \"IPA\"", "enable: true", "force: true", "domain: \"example.net\"",
                  "hostname: \"nas01\"", "target_server: \"ipa.example.net\""}));

  Json withUser = ipa;
  withUser["credential"] = user;
  const Json userPreview = callJson("configure_directory_service", dry(withUser));
  // With a KERBEROS_USER credential the requirement may be met, so the first-join warning has to
  // go while the rest of the request stays the same.
  for (const Json& w : userPreview["warnings"]) EXPECT_NE(w, firstJoin);
  // Masking works on single fields: the password is replaced by the marker, and the username stays
  // readable so that the person confirming can see which account is used.
  EXPECT_EQ(userPreview["planned_actions"][0]["details"]["payload"]["credential"]["password"], kMarker);
  EXPECT_EQ(userPreview["planned_actions"][0]["details"]["payload"]["credential"]["username"], "admin");
  const Json ldapPreview = callJson("configure_directory_service", dry(ldapArgs("Fresh-Bind-Pw")));
  // LDAP has no domain to join, so the first-join warning must not appear, though its credential
  // is not KERBEROS_USER either.
  for (const Json& w : ldapPreview["warnings"]) EXPECT_NE(w, firstJoin);
  EXPECT_EQ(ldapPreview["warnings"][0],
            "CONFLICT: ACTIVEDIRECTORY is currently configured and will be replaced by LDAP");
  // The first three facts are service_type, enable and force, as in the IPA preview, so index 3 is
  // the first one taken from the configuration. A list is printed as compact JSON.
  EXPECT_EQ(ldapPreview["confirm_summary"]["facts"][3],
            "server_urls: [\"ldaps://ldap1.example.org\",\"ldaps://ldap2.example.org\"]");
  EXPECT_TRUE(sim_.RequestsFor("directoryservices.update").empty());
}

// What the schema cannot say is refused by the payload rules, before any
// middleware call: fields of another type, missing ones, rules between them.
TEST_F(ConfigureDirectory, PayloadRefusalsThroughCallTool) {
  // Each set of arguments starts from a valid form and breaks one rule: a required field removed,
  // a field of another credential type, a credential type of another service, or a field of
  // another service's configuration.
  Json noBindpw = ldapArgs();
  noBindpw["credential"].erase("bindpw");
  Json userInPlain = ldapArgs("pw");
  userInPlain["credential"]["username"] = "a";
  Json mtlsForAD = {{"service_type", "ACTIVEDIRECTORY"},
                    {"enable", true},
                    {"credential", {{"credential_type", "LDAP_MTLS"}, {"client_certificate", "c"}}},
                    {"configuration", {{"hostname", "NAS01"}, {"domain", "corp.example.com"}}}};
  Json siteForLDAP = ldapArgs("pw");
  siteForLDAP["configuration"]["site"] = "HQ";
  // The refusal texts are compared in full. They name the section and type concerned, and for an
  // unknown field they list the allowed names in alphabetical order, so a field added to a type
  // changes these texts too.
  const struct {
    Json args;
    std::string refusal;
  } cases[] = {
      {{{"enable", true}}, "service_type is required to enable a directory service: one of ACTIVEDIRECTORY, IPA, LDAP"},
      {{{"enable", false}, {"configuration", {{"domain", "x"}}}},
       "configuration needs service_type; to disable the configured directory service omit service_type, credential "
       "and configuration and send only enable=false"},
      {noBindpw, "bindpw is required in credential (LDAP_PLAIN)"},
      {userInPlain,
       "unknown field \"username\" in credential (LDAP_PLAIN); allowed fields: binddn, bindpw, credential_type"},
      {mtlsForAD,
       "credential type LDAP_MTLS is only supported for service_type LDAP; use KERBEROS_USER or KERBEROS_PRINCIPAL "
       "for ACTIVEDIRECTORY"},
      {siteForLDAP,
       "unknown field \"site\" in configuration (LDAP); allowed fields: attribute_maps, auxiliary_parameters, "
       "basedn, schema, search_bases, server_urls, starttls, validate_certificates"},
  };
  for (const auto& c : cases) {
    // The cases share the same check, so the expected text is attached to a failure to show which
    // case it was.
    SCOPED_TRACE(c.refusal);
    EXPECT_EQ(refusedBoth(c.args), c.refusal);
  }
  EXPECT_TRUE(sim_.RequestsFor("directoryservices.update").empty());
  EXPECT_TRUE(sim_.RequestsFor("directoryservices.status").empty());
}

// The round trip of a kept secret: the marker comes in, the preview still shows the marker, the
// update carries the stored password, and the task record goes back to the marker.
TEST_F(ConfigureDirectory, KeptBindPasswordIsSentAsStored) {
  sharing_->directory.Use(sim::LdapWithBindCredentials());
  // Changing one field that says nothing about where the secret goes.
  Json args = ldapArgs();
  args["timeout"] = 20;
  // The preview has to say that a stored value will be used without showing it. The path
  // credential.bindpw therefore appears in kept_values, in the last warning and in the last fact.
  const Json preview = callJson("configure_directory_service", dry(args));
  const Json& details = preview["planned_actions"][0]["details"];
  EXPECT_EQ(details["kept_values"], Json({"credential.bindpw"}));
  EXPECT_EQ(details["payload"]["credential"]["bindpw"], kMarker);
  EXPECT_EQ(preview["warnings"].back(),
            "Secret values sent as [REDACTED] are kept at their stored value (not shown) for: credential.bindpw");
  EXPECT_EQ(preview["confirm_summary"]["facts"].back(), "kept at stored value (not shown) for: credential.bindpw");
  // Searching the whole preview also covers fields that the checks above do not look at.
  EXPECT_EQ(preview.dump().find(kStoredBindpw), std::string::npos);

  const Json reply = confirmed(args);
  EXPECT_EQ(reply["directory_type"], "LDAP");
  EXPECT_EQ(reply["message"],
            "LDAP configuration was submitted to Velmora. Enabling it for the first time joins the domain, which may "
            "take a few minutes.");
  const std::vector<sim::Request> sent = sim_.RequestsFor("directoryservices.update");
  ASSERT_EQ(sent.size(), 1u);
  // The marker must have been replaced by the stored value by now; sent as it is, it would become
  // the new bind password.
  EXPECT_EQ(sent[0].params[0]["credential"]["bindpw"], kStoredBindpw);
  EXPECT_EQ(sent[0].params[0]["timeout"], 20);
  const tasks::Task task = manager_->Get(reply["task_id"].get<std::string>());
  // Task arguments can be read back later through tasks_get, so the record must hold the masked
  // form and not the payload that was sent.
  EXPECT_EQ(task.arguments["credential"]["bindpw"], kMarker);
  EXPECT_EQ(task.arguments.dump().find(kStoredBindpw), std::string::npos);
}

// A marker may be replaced by the stored secret only where the secret would still go to the same
// account and directory with the same TLS protection. The cases cover each of these conditions,
// and also markers that have no matching stored value or are not exact.
TEST_F(ConfigureDirectory, KeptSecretGuards) {
  // StartTLS is on in this stored config, so a request can lose it in two ways: by sending false
  // or by leaving the field out. Each way has its own refusal text.
  sim::DirectoryService tls = sim::LdapWithBindCredentials();
  tls.config["configuration"]["starttls"] = true;
  // Auxiliary parameters are free text that can alter the connection, as this TLS option does, so
  // they count among the settings that must match the stored config.
  sim::DirectoryService aux = sim::LdapWithBindCredentials();
  aux.config["configuration"]["auxiliary_parameters"] = "ldap_id_use_start_tls = true";
  const std::string keepHint = "; send the real value instead";
  // The change is applied to arguments that would be accepted as they stand, so a refusal can be
  // traced to that one difference.
  struct Case {
    sim::DirectoryService stored;
    std::function<void(Json&)> change;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {sim::LdapWithBindCredentials(), [](Json& a) { a["credential"]["binddn"] = "cn=other,dc=example,dc=org"; },
       "credential.bindpw is the redaction marker [REDACTED], but credential.binddn changes, so the stored secret is "
       "not kept for a different account or server" +
           keepHint},
      {sim::LdapWithBindCredentials(),
       [](Json& a) { a["configuration"]["server_urls"] = {"ldaps://ldap.attacker.example"}; },
       "credential.bindpw is the redaction marker [REDACTED], but configuration.server_urls differs from the stored "
       "directory service config, so the stored secret is not sent to a different directory" +
           keepHint},
      {sim::LdapWithBindCredentials(),
       [](Json& a) {
         // The stored credential is of type LDAP_PLAIN and has no principal, so there is nothing
         // to keep. The realm differs as well, which a later case shows is refused by itself; the
         // expected text proves that the missing stored value is reported first.
         a["credential"] = {{"credential_type", "KERBEROS_PRINCIPAL"}, {"principal", kMarker}};
         a["kerberos_realm"] = "EXAMPLE.ORG";
       },
       "credential.principal is the redaction marker [REDACTED], but the stored directory service config has no "
       "non-empty text value at that path to keep; send the real value instead (omitting it may clear it)"},
      {sim::LdapWithBindCredentials(), [](Json& a) { a["credential"]["bindpw"] = "x" + kMarker; },
       "credential.bindpw contains the redaction marker [REDACTED] inside a longer value; only a value that is "
       "exactly the marker can be kept at its stored value, so send the full real value instead"},
      {sim::LdapWithBindCredentials(), [](Json& a) { a["kerberos_realm"] = "EXAMPLE.ORG"; },
       "credential.bindpw is the redaction marker [REDACTED], but kerberos_realm differs from the stored directory "
       "service config, so the stored secret is not sent to a different directory" +
           keepHint},
      // A binddn shown as it is may not be sent back as the marker.
      {sim::LdapWithBindCredentials(), [](Json& a) { a["credential"]["binddn"] = kMarker; },
       "credential.binddn is the redaction marker [REDACTED], but query_directory_services does not redact the "
       "stored value at that path, so it cannot be kept" +
           keepHint},
      {tls, [](Json& a) { a["configuration"].erase("starttls"); },
       "credential.bindpw is the redaction marker [REDACTED], but configuration.starttls is omitted while the stored "
       "config has it on; the middleware would reset it to false, so the stored secret is not kept. Send starttls: "
       "true, or send the real value instead"},
      {tls, [](Json& a) { a["configuration"]["starttls"] = false; },
       "credential.bindpw is the redaction marker [REDACTED], but configuration.starttls turns off a TLS protection "
       "the stored config has, so the stored secret is not kept; send the real value instead, or leave starttls on"},
      {tls, [](Json& a) { a["configuration"]["starttls"] = true; }, ""},
      // validate_certificates defaults to on, so omitting it keeps it on.
      {sim::LdapWithBindCredentials(), [](Json& a) { a["configuration"].erase("validate_certificates"); }, ""},
      {sim::LdapWithBindCredentials(), [](Json& a) { a["configuration"]["validate_certificates"] = false; },
       "credential.bindpw is the redaction marker [REDACTED], but configuration.validate_certificates turns off a TLS "
       "protection the stored config has, so the stored secret is not kept; send the real value instead, or leave "
       "validate_certificates on"},
      // Omitted from a configuration that is given, the parameters are reset.
      {aux, [](Json&) {},
       "credential.bindpw is the redaction marker [REDACTED], but configuration.auxiliary_parameters differs from "
       "the stored directory service config, so the stored secret is not sent to a different directory" +
           keepHint},
      {aux, [](Json& a) { a["configuration"]["auxiliary_parameters"] = "ldap_id_use_start_tls = true"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    // The stored config and the arguments are set anew for each case, so a change made by one case
    // cannot carry over to the next.
    sharing_->directory.Use(c.stored);
    Json args = ldapArgs();
    c.change(args);
    // Clearing the record ties the check for sent updates to the current case.
    sim_.ClearRequests();
    // An accepted case is previewed and must list the bind password as kept. That shows the marker
    // was recognised, not just that no error came up.
    if (c.refusal.empty()) {
      EXPECT_EQ(callJson("configure_directory_service", dry(args))["planned_actions"][0]["details"]["kept_values"],
                Json({"credential.bindpw"}));
      continue;
    }
    EXPECT_EQ(refusedBoth(args), c.refusal);
    // Refused in the plan: nothing was sent, the stored secret least of all.
    EXPECT_TRUE(sim_.RequestsFor("directoryservices.update").empty());
  }
}

// Guards on payloads the tool's schema cannot produce, and two kept paths.
TEST(DirectorySecrets, GuardsOnHandMadeConfigs) {
  using kept::ValuePath;
  // Two secrets at different depths: the password beside a username in the credential, and the
  // ID-map password beside a server URL inside the configuration. One payload can therefore test
  // the account rule on both.
  const Json stored = {
      {"service_type", "ACTIVEDIRECTORY"},
      {"credential", {{"credential_type", "KERBEROS_USER"}, {"username", "svc"}, {"password", "Stored-1"}}},
      {"configuration",
       {{"domain", "corp.example.com"},
        {"hostname", "NAS01"},
        {"starttls", true},
        {"idmap",
         {{"idmap", {{"ldap_url", "ldaps://dc1"}, {"ldap_user_dn_password", "Stored-2"}, {"range_low", 1}}}}}}}};
  // Calls the check directly with the two kept paths and returns its error text, or an empty
  // string when the payload is accepted.
  auto keep = [&](const Json& next) {
    return testsupport::errorOf([&] {
      tools::checkDirectoryServiceKept(
          {ValuePath().append("configuration").append("idmap").append("idmap").append("ldap_user_dn_password"),
           ValuePath().append("credential").append("password")},
          stored, next);
    });
  };
  // The baseline has both secrets replaced by the marker and is otherwise equal to the stored
  // config, so it must pass. The variants below copy it and change one field.
  Json same = stored;
  same["credential"]["password"] = kMarker;
  same["configuration"]["idmap"]["idmap"]["ldap_user_dn_password"] = kMarker;
  EXPECT_EQ(keep(same), "");
  // A number beside the secret is no identity; a new server URL is.
  Json ranges = same;
  // range_low goes from 1 to 5 and the secret may still be kept, because the number does not say
  // whose secret it is or where it is sent.
  ranges["configuration"]["idmap"]["idmap"]["range_low"] = 5;
  EXPECT_EQ(keep(ranges), "");
  Json moved = same;
  // The URL sits next to the ID-map password and decides which server receives it. The refusal
  // names both paths, so the caller sees which change led to it.
  moved["configuration"]["idmap"]["idmap"]["ldap_url"] = "ldaps://elsewhere";
  EXPECT_EQ(keep(moved),
            "configuration.idmap.idmap.ldap_user_dn_password is the redaction marker [REDACTED], but "
            "configuration.idmap.idmap.ldap_url changes, so the stored secret is not kept for a different account or "
            "server; send the real value instead");
  Json otherUser = same;
  // The same rule in the credential section: the stored password belongs to svc and must not be
  // sent for another username.
  otherUser["credential"]["username"] = "root";
  EXPECT_NE(keep(otherUser).find("credential.username changes"), std::string::npos);
  // A scope field that the payload leaves out of its configuration: the
  // domain is reset, so it no longer matches; an omitted section keeps it.
  Json noDomain = same;
  // The section is still given and lacks just the domain. That counts as a change, because an
  // update replaces the section as given.
  noDomain["configuration"].erase("domain");
  EXPECT_NE(keep(noDomain).find("configuration.domain differs"), std::string::npos);
  Json noService = same;
  // Leaving out the type counts as a difference from the stored type too, instead of being taken
  // as unchanged.
  noService.erase("service_type");
  EXPECT_NE(keep(noService).find("but service_type differs"), std::string::npos);
  // The TLS refusal names the first kept path in text order.
  Json tlsOff = same;
  tlsOff["configuration"]["starttls"] = false;
  // rfind with position 0 can match only at the start of the text, so a result of 0 means that the
  // message begins with this path. "configuration" sorts before "credential", so the ID-map
  // password is the one named.
  EXPECT_EQ(keep(tlsOff).rfind("configuration.idmap.idmap.ldap_user_dn_password is the redaction marker", 0), 0u);
  EXPECT_NE(keep(tlsOff).find("configuration.starttls turns off"), std::string::npos);

  // Only the stored section is there to lose a protection: the scope check
  // passes over what the payload does not give at all.
  EXPECT_NO_THROW(tools::checkDSScope(ValuePath().append("kerberos_realm"), {{"kerberos_realm", "R"}},
                                      {{"service_type", nullptr}}));
  // The stored starttls is true, yet this payload passes because it has no configuration section
  // at all. Giving the section without starttls is the case that would reset it.
  EXPECT_NO_THROW(tools::checkDSTLSOmitted(ValuePath().append("x"), stored, {{"credential", Json::object()}}));
}

// A marker cannot be resolved without the stored config. The plan must then be refused, as going
// on would leave the marker text itself as the password.
TEST_F(ConfigureDirectory, StoredConfigThatCannotBeRead) {
  sharing_->directory.Use(sim::LdapWithBindCredentials());
  // First the read itself fails. The refusal is compared up to its colon, since what follows is
  // the detail of the underlying error.
  sim_.SetHandler("directoryservices.config",
                  [](const Json&, uint64_t) -> Json { throw sim::MethodError(22, "config unavailable"); });
  EXPECT_EQ(refusedBoth(ldapArgs())
                .rfind("a value is the redaction marker [REDACTED], but the stored directory "
                       "service config could not be read to keep it: ",
                       0),
            0u);
  // Now the read succeeds but returns a list where an object is needed, and the wording changes
  // from "read" to "parsed".
  sim_.SetHandler("directoryservices.config", [](const Json&, uint64_t) { return Json::array({1}); });
  EXPECT_EQ(refusedBoth(ldapArgs())
                .rfind("a value is the redaction marker [REDACTED], but the stored directory "
                       "service config could not be parsed: ",
                       0),
            0u);
  // Without a marker the stored config is never needed.
  EXPECT_NO_THROW(call("configure_directory_service", dry(ldapArgs("Fresh-Bind-Pw"))));
  // This covers the two refusals and the accepted preview alike.
  EXPECT_TRUE(sim_.RequestsFor("directoryservices.update").empty());
}

// The update was accepted even though its reply is not a job number, so the status stays
// submitted. Without a job there is nothing to follow: the reply has no task_id and a warning
// points to the status tool instead.
TEST_F(ConfigureDirectory, ReplyWithoutJobID) {
  sim_.SetHandler("directoryservices.update", [](const Json&, uint64_t) { return Json("done"); });
  const Json reply = confirmed({{"enable", false}});
  EXPECT_EQ(reply["status"], "submitted");
  EXPECT_EQ(reply["warning"],
            "Velmora did not return a job ID, so progress cannot be tracked; check get_directory_service_status.");
  EXPECT_FALSE(reply.contains("task_id"));
  sim_.SetHandler("directoryservices.update",
                  [](const Json&, uint64_t) -> Json { throw sim::MethodError(22, "update refused"); });
  Json args = {{"enable", false}};
  // The token is fetched by hand here because confirmed() parses a successful reply, while this
  // confirmed call has to end in a refusal. Planning still works, as the failing handler is
  // reached only by the update itself.
  const Json asked = callJson("configure_directory_service", args);
  args["confirmation_token"] = asked["confirmation_token"];
  EXPECT_EQ(
      refusal("configure_directory_service", args).rfind("failed to configure the configured directory service: ", 0),
      0u);
}

// Arguments in the older flat form get a hint about the new structure added to the refusal.
TEST_F(ConfigureDirectory, FlatArgumentsGetTheHint) {
  // The names are listed in key order, so "server, type" comes out although type was given first.
  const std::string refusalText =
      refusal("configure_directory_service", {{"enable", true}, {"type", "LDAP"}, {"server", "a"}});
  EXPECT_NE(refusalText.find("configure_directory_service changed: server, type are no longer top-level arguments. Use "
                             "service_type + credential + configuration (see the tool description)"),
            std::string::npos)
      << refusalText;
  // A misspelt name is not one of the flat arguments, so the hint would mislead and must be left
  // out.
  const std::string typo = refusal("configure_directory_service", {{"enable", true}, {"servcie_type", "LDAP"}});
  EXPECT_EQ(typo.find("no longer top-level"), std::string::npos) << typo;
  // Other tools keep the framework's refusal alone.
  const std::string other = refusal("refresh_directory_cache", {{"server", "a"}});
  EXPECT_EQ(other.find("no longer top-level"), std::string::npos) << other;
}

// Gathers the outputs of two flows, a kept secret and a password given in the clear, together with
// the debug log, and searches them for the planted secrets at the end. A new kind of output from
// this tool should be added to the list, because only what is collected here is checked.
TEST_F(ConfigureDirectory, NoSecretInAnyOutput) {
  familytest::LogRecord log;
  // Recording starts before the first call, so that the lines of all the calls below are caught.
  log.recordLog();
  // This is a static setting of the client and not part of the fixture, so it has to be switched
  // off again below or it would carry over into later tests.
  velmora::Client::SetDebugLogging(true);
  const std::string freshPassword = "Fresh-Join-Pa55-Here";
  std::vector<std::string> outputs;

  // A kept bind password, a kept ID-map secret of the same config, then a
  // join with a password given in the clear.
  sharing_->directory.Use(sim::LdapWithBindCredentials());
  // The read tool's reply is redacted by the server on its way out, as here.
  outputs.push_back(redact::ToolOutput(call("query_directory_services")));
  Json kept = ldapArgs();
  outputs.push_back(call("configure_directory_service", dry(kept)));
  // Without a token this call submits nothing; its output is the text that asks for confirmation.
  outputs.push_back(call("configure_directory_service", kept));
  // A client that supports forms gets the confirmation as a prompt instead of a token, which is
  // another way for text to reach the user and so is checked too.
  mcp::Elicitation form;
  form.supportsForm = true;
  const mcp::ElicitResult elicited =
      registry_->CallToolElicit(core::Context::Background(), "configure_directory_service", kept, form);
  // ASSERT stops the test here if there is no prompt, because the next line reads through the
  // optional.
  ASSERT_TRUE(elicited.prompt.has_value());
  outputs.push_back(elicited.prompt->message);
  const Json reply = confirmed(kept);
  outputs.push_back(reply.dump());
  // The stored task is read through its tool, which would show any secret kept in the task's
  // arguments.
  outputs.push_back(call("tasks_get", {{"task_id", reply["task_id"]}}));

  // The second flow goes back to the Active Directory preset. Its password is typed by the caller,
  // so it is not in the stored config and must be masked from the arguments alone.
  sharing_->directory.Use(sim::ActiveDirectoryJoined());
  const Json join = {
      {"service_type", "ACTIVEDIRECTORY"},
      {"enable", true},
      {"credential", {{"credential_type", "KERBEROS_USER"}, {"username", "svc-velmora"}, {"password", freshPassword}}},
      {"configuration", {{"hostname", "NAS01"}, {"domain", "corp.example.com"}}}};
  outputs.push_back(call("configure_directory_service", dry(join)));
  const Json joined = confirmed(join);
  outputs.push_back(joined.dump());
  // Here the arguments are taken straight from the task manager, so the check does not depend on
  // masking done by a tool on the way out.
  outputs.push_back(manager_->Get(joined["task_id"].get<std::string>()).arguments.dump());
  outputs.push_back(redact::ToolOutput(call("query_directory_services")));

  velmora::Client::SetDebugLogging(false);
  // Recording ends before the lines are read, which leaves the log fixed during the search.
  log.stopRecording();
  // The simulator supplies the secrets it planted. The password of the join is made up in this
  // test, so it has to be added by hand.
  std::vector<std::string> secrets = sim::PlantedDirectorySecrets();
  secrets.push_back(freshPassword);
  const std::vector<std::string> logLines = log.logLines();
  // An empty log would pass the search below without proving anything, so the test first makes
  // sure that lines were recorded.
  EXPECT_FALSE(logLines.empty());
  // Each secret is searched for in each output and each log line, and a failure prints the secret
  // and the text that held it.
  for (const std::string& secret : secrets) {
    for (const std::string& text : outputs) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    for (const std::string& line : logLines)
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
  // Both secrets did reach the middleware.
  const std::vector<sim::Request> sent = sim_.RequestsFor("directoryservices.update");
  // This gives the absence checks their meaning: had the secrets been dropped early, the outputs
  // would be free of them as well. Exactly two updates also shows that the previews, the call
  // without a token and the form prompt sent none.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].params[0]["credential"]["bindpw"], kStoredBindpw);
  EXPECT_EQ(sent[1].params[0]["credential"]["password"], freshPassword);
}

}  // namespace
}  // namespace sharingtest

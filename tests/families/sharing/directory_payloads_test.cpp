// The payload of directoryservices.update as the field tables shape it: the
// accepted forms, every refusal in the order the checks run, and the hint
// that names the retired flat arguments.
#include "families/sharing/directory_payloads.h"

#include <gtest/gtest.h>

#include "sharing_fixture.h"
#include "support/error_of.h"

namespace sharingtest {
namespace {

using testsupport::errorOf;

Json kerberosUser() { return {{"credential_type", "KERBEROS_USER"}, {"username", "admin"}, {"password", "pw"}}; }
// Accepted as it stands for ACTIVEDIRECTORY. The IPA refusals reuse it merely to have a
// configuration present; they stop at the missing credential.
Json adConfiguration() { return {{"hostname", "NAS01"}, {"domain", "corp.example.com"}}; }
// Both members are needed: the refusals below drop basedn or empty server_urls, and each change
// alone is enough to be refused.
Json ldapConfiguration() { return {{"server_urls", {"ldaps://ldap1.example.org"}}, {"basedn", "dc=example,dc=org"}}; }
Json ldapPlain() { return {{"credential_type", "LDAP_PLAIN"}, {"binddn", "cn=a"}, {"bindpw", "pw"}}; }

// Replaces whole top-level values on a copy of base; nothing is merged deeper. Passing a
// credential that holds only "username" therefore also drops the type and password, and cases that
// change one nested field must wrap the nested object in its own with(). Keys cannot be removed,
// so cases with a missing top-level key spell out their arguments in full.
Json with(Json base, const Json& changes) {
  for (const auto& [k, v] : changes.items()) base[k] = v;
  return base;
}
// A complete set of arguments that the builder accepts, so a case built on it is refused for the
// change it passes in and not for something left out.
Json ad(const Json& changes = Json::object()) {
  return with({{"service_type", "ACTIVEDIRECTORY"},
               {"enable", true},
               {"credential", kerberosUser()},
               {"configuration", adConfiguration()}},
              changes);
}
// The LDAP counterpart, with a bind credential. Its Kerberos cases must also pass kerberos_realm,
// which this base does not contain.
Json ldap(const Json& changes = Json::object()) {
  return with(
      {{"service_type", "LDAP"}, {"enable", true}, {"credential", ldapPlain()}, {"configuration", ldapConfiguration()}},
      changes);
}

TEST(UpdatePayload, AcceptedForms) {
  struct Case {
    Json args;
    // Written without the framework arguments: dry_run and confirmation_token may appear in args
    // but must be gone from here.
    Json payload;
  } cases[] = {
      // The disable form sends only what was given.
      {{{"enable", false}}, {{"enable", false}}},
      {{{"enable", false}, {"timeout", 10}, {"dry_run", true}}, {{"enable", false}, {"timeout", 10}}},
      {ad({{"confirmation_token", "t"}}), ad()},
      // An empty trusted-domain list is a list of objects.
      {ad({{"configuration", with(adConfiguration(), {{"trusted_domains", Json::array()}})}}),
       ad({{"configuration", with(adConfiguration(), {{"trusted_domains", Json::array()}})}})},
      {ldap({{"credential", {{"credential_type", "KERBEROS_PRINCIPAL"}, {"principal", "nas$@EX"}}},
             {"kerberos_realm", "EX"}}),
       ldap({{"credential", {{"credential_type", "KERBEROS_PRINCIPAL"}, {"principal", "nas$@EX"}}},
             {"kerberos_realm", "EX"}})},
      // LDAP may keep a user credential while disabled; a whole-valued
      // timeout goes out as an integer.
      {ldap({{"enable", false}, {"credential", kerberosUser()}, {"kerberos_realm", "EX"}, {"timeout", 20.0}}),
       ldap({{"enable", false}, {"credential", kerberosUser()}, {"kerberos_realm", "EX"}, {"timeout", 20}})},
      {ldap({{"credential", {{"credential_type", "LDAP_ANONYMOUS"}}}}),
       ldap({{"credential", {{"credential_type", "LDAP_ANONYMOUS"}}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const Json payload = tools::buildDirectoryServiceUpdatePayload(c.args);
    EXPECT_TRUE(SameJson(payload, c.payload));
    // Checks the number type separately, because 20 and 20.0 can compare equal as JSON values. The
    // 20.0 case must leave as an integer; payloads without a timeout pass through the first half
    // of the condition.
    EXPECT_TRUE(!payload.contains("timeout") || payload.at("timeout").is_number_integer());
  }
}

// Cases with several faults fix which one is reported. With enable=false and no service_type,
// credential is named before configuration when both are present. A configuration of 1 is refused
// for its type before the missing service_type is noticed, and an unknown credential field comes
// before a missing basedn. Reordering the checks in the builder changes these messages even if the
// same inputs are still refused.
TEST(UpdatePayload, RefusalsInOrder) {
  // Shared tail of several messages. An unknown non-empty string such as "ldap" is quoted back
  // after it, while an empty string or a number gets the list alone.
  const std::string types = "ACTIVEDIRECTORY, IPA, LDAP";
  struct Case {
    // Timeout is probed just outside its range of 5 to 60, with 4 and 61, and with 10.5, which is
    // no whole number; 20.0 passes in the accepted forms. Some rules depend on the service: a
    // KERBEROS_USER credential is refused for a disabled ACTIVEDIRECTORY but accepted for a
    // disabled LDAP, and KERBEROS_PRINCIPAL needs kerberos_realm with LDAP.
    Json args;
    std::string refusal;
  } cases[] = {
      {{{"enable", true}}, "service_type is required to enable a directory service: one of " + types},
      {{{"enable", false}, {"configuration", adConfiguration()}},
       "configuration needs service_type; to disable the configured directory service omit service_type, credential "
       "and configuration and send only enable=false"},
      {{{"enable", false}, {"configuration", adConfiguration()}, {"credential", kerberosUser()}},
       "credential needs service_type; to disable the configured directory service omit service_type, credential and "
       "configuration and send only enable=false"},
      {ad({{"service_type", "ldap"}}), "service_type must be one of " + types + ", got \"ldap\""},
      {ad({{"service_type", ""}}), "service_type must be one of " + types},
      {ad({{"service_type", 3}}), "service_type must be one of " + types},
      // Within one object: members in key order, then the required ones.
      {{{"configuration", 1}}, "arguments.configuration must be an object"},
      {{{"service_type", "LDAP"}, {"credential", ldapPlain()}, {"configuration", ldapConfiguration()}},
       "enable is required in arguments"},
      {ad({{"colour", true}}),
       "unknown field \"colour\" in arguments; allowed fields: configuration, credential, enable, "
       "enable_account_cache, "
       "enable_dns_updates, force, kerberos_realm, service_type, timeout"},
      {ad({{"timeout", 4}}), "arguments.timeout must be an integer from 5 to 60"},
      {ad({{"timeout", 61}}), "arguments.timeout must be an integer from 5 to 60"},
      {ad({{"timeout", 10.5}}), "arguments.timeout must be an integer from 5 to 60"},
      {ad({{"force", "yes"}}), "arguments.force must be a boolean"},
      {{{"service_type", "IPA"}, {"enable", true}, {"configuration", adConfiguration()}},
       "credential is required in arguments when service_type is given"},
      {{{"service_type", "IPA"}, {"enable", true}, {"credential", kerberosUser()}},
       "configuration is required in arguments when service_type is given"},
      {ad({{"credential", {{"username", "a"}}}}),
       "credential.credential_type is required: one of KERBEROS_PRINCIPAL, KERBEROS_USER, LDAP_ANONYMOUS, LDAP_MTLS, "
       "LDAP_PLAIN"},
      {ldap({{"credential", {{"credential_type", "LDAP_PLAIN"}, {"binddn", "cn=a"}}}}),
       "bindpw is required in credential (LDAP_PLAIN)"},
      {ldap({{"credential", with(ldapPlain(), {{"username", "a"}})}}),
       "unknown field \"username\" in credential (LDAP_PLAIN); allowed fields: binddn, bindpw, credential_type"},
      // An unknown credential field comes before a missing configuration field.
      {ldap({{"credential", with(ldapPlain(), {{"username", "a"}})}, {"configuration", {{"basedn", "x"}}}}),
       "unknown field \"username\" in credential (LDAP_PLAIN); allowed fields: binddn, bindpw, credential_type"},
      {ad({{"credential", {{"credential_type", "LDAP_MTLS"}, {"client_certificate", "c"}}}}),
       "credential type LDAP_MTLS is only supported for service_type LDAP; use KERBEROS_USER or KERBEROS_PRINCIPAL "
       "for ACTIVEDIRECTORY"},
      {ldap({{"credential", {{"credential_type", "KERBEROS_PRINCIPAL"}, {"principal", "p"}}}}),
       "kerberos_realm is required to use KERBEROS_PRINCIPAL credentials with service_type LDAP"},
      {ad({{"enable", false}}),
       "KERBEROS_USER credentials may not be stored for a disabled ACTIVEDIRECTORY service; use a KERBEROS_PRINCIPAL "
       "credential, or omit service_type, credential and configuration to disable the configured service"},
      {ldap({{"configuration", with(ldapConfiguration(), {{"site", "x"}})}}),
       "unknown field \"site\" in configuration (LDAP); allowed fields: attribute_maps, auxiliary_parameters, basedn, "
       "schema, search_bases, server_urls, starttls, validate_certificates"},
      {ldap({{"configuration", with(ldapConfiguration(), {{"server_urls", Json::array()}})}}),
       "configuration (LDAP).server_urls must be a non-empty array of strings"},
      {ldap({{"configuration", with(ldapConfiguration(), {{"server_urls", {"", "ldap://b"}}})}}),
       "configuration (LDAP).server_urls[0] must be a non-empty string"},
      {ldap({{"configuration", with(ldapConfiguration(), {{"schema", "AD"}})}}),
       "configuration (LDAP).schema must be one of RFC2307, RFC2307BIS"},
      {ldap({{"configuration", {{"server_urls", {"ldap://a"}}}}}), "basedn is required in configuration (LDAP)"},
      {ad({{"configuration", with(adConfiguration(), {{"trusted_domains", {Json::object(), 2}}})}}),
       "configuration (ACTIVEDIRECTORY).trusted_domains[1] must be an object"},
      {ad({{"configuration", with(adConfiguration(), {{"idmap", "x"}})}}),
       "configuration (ACTIVEDIRECTORY).idmap must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The full text is compared, including the sorted list of allowed fields, so adding a field to
    // a table means updating the messages here.
    EXPECT_EQ(errorOf([&] { tools::buildDirectoryServiceUpdatePayload(c.args); }, "accepted"), c.refusal);
  }
}

TEST(UpdatePayload, FlatArgumentHint) {
  // Takes the names already joined by commas. The text is appended to the original refusal, hence
  // the leading semicolon.
  const auto hint = [](const std::string& names) {
    return "; the arguments of configure_directory_service changed: " + names +
           " are no longer top-level arguments. Use service_type + credential + configuration (see the tool "
           "description)";
  };
  // Old names, service fields and credential fields count; framework
  // arguments, allowed names and names no table knows do not.
  EXPECT_EQ(tools::flatArgumentNames({{"type", 1},
                                      {"server", 1},
                                      {"password", 1},
                                      {"server_urls", 1},
                                      {"enable", 1},
                                      {"dry_run", 1},
                                      {"credential_type", 1},
                                      {"servre", 1}},
                                     tools::dsUpdateTopLevelFields()),
            (std::vector<std::string>{"password", "server", "server_urls", "type"}));

  try {
    // Two retired names at once: the refusal stops at "server", the first in key order, while the
    // hint must list both "server" and "type".
    tools::buildDirectoryServiceUpdatePayload({{"enable", true}, {"type", "LDAP"}, {"server", "ldap1"}});
    // Without this line the test would pass if the builder threw nothing, since the other checks
    // sit in the catch block.
    ADD_FAILURE() << "accepted";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.message(),
              "unknown field \"server\" in arguments; allowed fields: configuration, credential, enable, "
              "enable_account_cache, enable_dns_updates, force, kerberos_realm, service_type, timeout" +
                  hint("server, type"));
    // The refusal itself stays attached as the cause.
    ASSERT_NE(e.cause(), nullptr);
    // A result of 0 from rfind starting at position 0 means the text begins with the refusal, so
    // the cause keeps its own wording without the hint being put in front.
    EXPECT_EQ(e.cause()->message().rfind("unknown field \"server\"", 0), 0u);
  }

  const core::Error plain("refused");
  // "ssl" does earn a hint for configure_directory_service, as the last check shows, so the
  // unchanged message here is due to the tool name alone.
  EXPECT_EQ(tools::withMigrationHint("create_smb_share", {{"ssl", true}}, plain).message(), "refused");
  // A misspelt name that no table knows must not bring up the hint, or an ordinary typo would be
  // reported as a changed interface.
  EXPECT_EQ(tools::withMigrationHint("configure_directory_service", {{"servre", true}}, plain).message(), "refused");
  // With one retired and one unknown name the hint appears but lists only "ssl".
  EXPECT_EQ(tools::withMigrationHint("configure_directory_service", {{"ssl", true}, {"servre", 1}}, plain).message(),
            "refused" + hint("ssl"));
}

}  // namespace
}  // namespace sharingtest

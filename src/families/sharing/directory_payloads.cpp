#include "families/sharing/directory_payloads.h"

#include <fmt/format.h>

#include <set>

#include "internal/core/text.h"
#include "redact/redact.h"
#include "tools/members.h"
#include "tools/output_allowlist.h"

namespace tools {
namespace {

// An empty string is refused like a missing one: neither names anything
// the middleware could use.
bool nonEmptyText(const core::Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

dsField fieldOf(dsFieldKind kind, bool required = false) {
  dsField f;
  f.kind = kind;
  f.required = required;
  return f;
}

dsField requiredText() { return fieldOf(dsFieldKind::kText, true); }

}  // namespace

core::Json checkDSValue(std::string_view name, const dsField& rule, const core::Json& value) {
  switch (rule.kind) {
    case dsFieldKind::kText: {
      if (!nonEmptyText(value)) throw core::Error(fmt::format("{} must be a non-empty string", name));
      const std::string& text = value.get_ref<const std::string&>();
      if (!rule.enumValues.empty() &&
          std::find(rule.enumValues.begin(), rule.enumValues.end(), text) == rule.enumValues.end()) {
        throw core::Error(fmt::format("{} must be one of {}", name, core::Join(rule.enumValues, ", ")));
      }
      return value;
    }
    case dsFieldKind::kBool:
      if (!value.is_boolean()) throw core::Error(fmt::format("{} must be a boolean", name));
      return value;
    case dsFieldKind::kTextList:
      // A list given at all must name something; an empty one is a mistake.
      if (!value.is_array() || value.empty()) {
        throw core::Error(fmt::format("{} must be a non-empty array of strings", name));
      }
      for (size_t i = 0; i < value.size(); ++i) {
        if (!nonEmptyText(value[i])) throw core::Error(fmt::format("{}[{}] must be a non-empty string", name, i));
      }
      return value;
    case dsFieldKind::kObject:
      if (!value.is_object()) throw core::Error(fmt::format("{} must be an object", name));
      return value;
    case dsFieldKind::kObjectList:
      if (!value.is_array()) throw core::Error(fmt::format("{} must be an array of objects", name));
      for (size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_object()) throw core::Error(fmt::format("{}[{}] must be an object", name, i));
      }
      return value;
    case dsFieldKind::kInt: {
      // toInt also takes whole-valued doubles, which some clients send for integers.
      const std::optional<int64_t> n = toInt(value);
      if (!n || *n < rule.min || *n > rule.max) {
        throw core::Error(fmt::format("{} must be an integer from {} to {}", name, rule.min, rule.max));
      }
      // The normalised integer is returned so a 5.0 reaches the middleware as 5.
      return *n;
    }
  }
  // Reached only if a new field kind is added without a case above.
  throw core::Error(fmt::format("{}: unsupported field kind", name));
}

core::Json checkDSFields(std::string_view objectName, const dsFields& rules, const core::Json& given,
                         const std::function<bool(std::string_view)>& skip) {
  core::Json result = core::Json::object();
  // Fields are checked in sorted order so the first error reported does
  // not depend on the order the client wrote them in.
  std::set<std::string> names;
  // A non-object leaves every field missing, and the required check says so.
  if (given.is_object()) {
    for (const auto& [key, value] : given.items()) names.insert(key);
  }
  for (const std::string& name : names) {
    if (skip && skip(name)) continue;
    const auto rule = rules.find(name);
    // Unknown fields are refused, not dropped: a misspelt field would
    // otherwise be silently ignored and the caller would think it applied.
    if (rule == rules.end()) {
      std::vector<std::string> allowed;
      for (const auto& [field, r] : rules) allowed.push_back(field);
      throw core::Error(fmt::format("unknown field {} in {}; allowed fields: {}", core::Quote(name), objectName,
                                    core::Join(allowed, ", ")));
    }
    result[name] = checkDSValue(fmt::format("{}.{}", objectName, name), rule->second, given[name]);
  }
  for (const auto& [field, rule] : rules) {
    // Required fields are checked last, so a misspelt one is reported as
    // unknown rather than as missing.
    if (rule.required && !result.contains(field)) {
      throw core::Error(fmt::format("{} is required in {}", field, objectName));
    }
  }
  return result;
}

// Control arguments of the tool itself, never part of a middleware payload.
bool dsSkippedArgument(std::string_view name) { return name == "dry_run" || name == "confirmation_token"; }

namespace {

constexpr std::string_view kServiceTypes = "ACTIVEDIRECTORY, IPA, LDAP";

// The credential rules of one type: its credential_type and every field of
// its row, all required texts.
dsFields credentialRules(const std::vector<std::string>& fields) {
  dsFields rules = {{"credential_type", requiredText()}};
  for (const std::string& f : fields) rules[f] = requiredText();
  return rules;
}

std::string hinted(const core::Error& err, const std::vector<std::string>& names) {
  return fmt::format(
      "{}; the arguments of configure_directory_service changed: {} are no longer top-level arguments. Use "
      "service_type + credential + configuration (see the tool description)",
      err.message(), core::Join(names, ", "));
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

const std::map<std::string, dsFields, std::less<>>& dsServiceFields() {
  using K = dsFieldKind;
  static const std::map<std::string, dsFields, std::less<>> table = [] {
    dsField schema = fieldOf(K::kText);
    schema.enumValues = {"RFC2307", "RFC2307BIS"};
    return std::map<std::string, dsFields, std::less<>>{
        {"ACTIVEDIRECTORY",
         {{"hostname", fieldOf(K::kText, true)},
          {"domain", fieldOf(K::kText, true)},
          {"site", fieldOf(K::kText)},
          {"computer_account_ou", fieldOf(K::kText)},
          {"use_default_domain", fieldOf(K::kBool)},
          {"enable_trusted_domains", fieldOf(K::kBool)},
          {"idmap", fieldOf(K::kObject)},
          {"trusted_domains", fieldOf(K::kObjectList)}}},
        {"IPA",
         {{"target_server", fieldOf(K::kText, true)},
          {"hostname", fieldOf(K::kText, true)},
          {"domain", fieldOf(K::kText, true)},
          {"basedn", fieldOf(K::kText, true)},
          {"smb_domain", fieldOf(K::kObject)},
          {"validate_certificates", fieldOf(K::kBool)}}},
        {"LDAP",
         {{"server_urls", fieldOf(K::kTextList, true)},
          {"basedn", fieldOf(K::kText, true)},
          {"starttls", fieldOf(K::kBool)},
          {"validate_certificates", fieldOf(K::kBool)},
          {"search_bases", fieldOf(K::kObject)},
          {"attribute_maps", fieldOf(K::kObject)},
          {"auxiliary_parameters", fieldOf(K::kText)},
          {"schema", schema}}},
    };
  }();
  return table;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& dsCredentialFields() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"KERBEROS_USER", {"username", "password"}}, {"KERBEROS_PRINCIPAL", {"principal"}},
      {"LDAP_PLAIN", {"binddn", "bindpw"}},        {"LDAP_ANONYMOUS", {}},
      {"LDAP_MTLS", {"client_certificate"}},
  };
  return table;
}

const dsFields& dsUpdateBaseFields() {
  static const dsFields table = [] {
    dsField timeout = fieldOf(dsFieldKind::kInt);
    timeout.min = 5;
    timeout.max = 60;
    return dsFields{{"enable", fieldOf(dsFieldKind::kBool, true)},
                    {"enable_account_cache", fieldOf(dsFieldKind::kBool)},
                    {"enable_dns_updates", fieldOf(dsFieldKind::kBool)},
                    {"kerberos_realm", fieldOf(dsFieldKind::kText)},
                    {"force", fieldOf(dsFieldKind::kBool)},
                    {"timeout", timeout}};
  }();
  return table;
}

const dsFields& dsUpdateTopLevelFields() {
  static const dsFields table = [] {
    // A copy: the base table stays as it is for whoever reads it.
    dsFields fields = dsUpdateBaseFields();
    fields["service_type"] = fieldOf(dsFieldKind::kText);
    fields["credential"] = fieldOf(dsFieldKind::kObject);
    fields["configuration"] = fieldOf(dsFieldKind::kObject);
    return fields;
  }();
  return table;
}

const std::vector<std::string>& dsLegacyArgumentNames() {
  static const std::vector<std::string> names = {"type",     "server",
                                                 "servers",  "host",
                                                 "port",     "bindname",
                                                 "bindpw",   "binddn",
                                                 "basedn",   "netbiosname",
                                                 "ssl",      "domain",
                                                 "hostname", "username",
                                                 "password", "certificate",
                                                 "cert_id",  "kerberos_principal",
                                                 "starttls", "validate_certificates"};
  return names;
}

core::Json buildDirectoryServiceUpdatePayloadChecked(const core::Json& args) {
  std::string serviceType;
  if (const core::Json* given = member(args, "service_type")) {
    const bool text = given->is_string();
    if (text && dsServiceFields().count(given->get_ref<const std::string&>()) > 0) {
      serviceType = given->get<std::string>();
    } else if (nonEmptyText(*given)) {
      throw core::Error(fmt::format("service_type must be one of {}, got {}", kServiceTypes,
                                    core::Quote(given->get_ref<const std::string&>())));
    } else {
      throw core::Error(fmt::format("service_type must be one of {}", kServiceTypes));
    }
  }
  core::Json payload = checkDSFields("arguments", dsUpdateTopLevelFields(), args, dsSkippedArgument);
  // checkDSFields made enable a required boolean.
  const bool enable = payload["enable"].get<bool>();

  if (serviceType.empty()) {
    if (enable) {
      throw core::Error(
          fmt::format("service_type is required to enable a directory service: one of {}", kServiceTypes));
    }
    // The disable form: the stored settings stay, so nothing may be given
    // that would only apply to a chosen service.
    for (const char* part : {"credential", "configuration"}) {
      if (payload.contains(part)) {
        throw core::Error(fmt::format(
            "{} needs service_type; to disable the configured directory service omit service_type, credential and "
            "configuration and send only enable=false",
            part));
      }
    }
    return payload;
  }

  for (const char* part : {"credential", "configuration"}) {
    if (!payload.contains(part)) {
      throw core::Error(fmt::format("{} is required in arguments when service_type is given", part));
    }
  }
  // The type picks the credential's rules, so it is checked on its own first.
  const std::string credentialType = textOrEmpty(payload["credential"], "credential_type");
  const auto row = dsCredentialFields().find(credentialType);
  if (row == dsCredentialFields().end()) {
    std::vector<std::string> types;
    for (const auto& [type, fields] : dsCredentialFields()) types.push_back(type);
    throw core::Error(fmt::format("credential.credential_type is required: one of {}", core::Join(types, ", ")));
  }
  payload["credential"] = checkDSFields(fmt::format("credential ({})", credentialType), credentialRules(row->second),
                                        payload["credential"]);
  // Domain services bind with Kerberos only; LDAP takes both kinds.
  if (startsWith(credentialType, "LDAP") && serviceType != "LDAP") {
    throw core::Error(fmt::format(
        "credential type {} is only supported for service_type LDAP; use KERBEROS_USER or KERBEROS_PRINCIPAL for {}",
        credentialType, serviceType));
  }
  if (serviceType == "LDAP" && startsWith(credentialType, "KERBEROS") && !payload.contains("kerberos_realm")) {
    throw core::Error(
        fmt::format("kerberos_realm is required to use {} credentials with service_type LDAP", credentialType));
  }
  // The middleware keeps no user password for a disabled domain service.
  if (!enable && credentialType == "KERBEROS_USER" && serviceType != "LDAP") {
    throw core::Error(fmt::format(
        "KERBEROS_USER credentials may not be stored for a disabled {} service; use a KERBEROS_PRINCIPAL credential, "
        "or omit service_type, credential and configuration to disable the configured service",
        serviceType));
  }
  payload["configuration"] = checkDSFields(fmt::format("configuration ({})", serviceType),
                                           dsServiceFields().at(serviceType), payload["configuration"]);
  return payload;
}

core::Json buildDirectoryServiceUpdatePayload(const core::Json& args) {
  try {
    return buildDirectoryServiceUpdatePayloadChecked(args);
  } catch (const core::Error& e) {
    throw withMigrationHint("configure_directory_service", args, e);
  }
}

std::vector<std::string> flatArgumentNames(const core::Json& args, const dsFields& allowed) {
  static const std::set<std::string, std::less<>> known = [] {
    std::set<std::string, std::less<>> names(dsLegacyArgumentNames().begin(), dsLegacyArgumentNames().end());
    for (const auto& [type, rules] : dsServiceFields()) {
      for (const auto& [field, rule] : rules) names.insert(field);
    }
    for (const auto& [type, fields] : dsCredentialFields()) names.insert(fields.begin(), fields.end());
    return names;
  }();
  std::set<std::string> out;
  if (!args.is_object()) return {};
  for (const auto& [name, value] : args.items()) {
    if (allowed.count(name) > 0 || dsSkippedArgument(name) || known.count(name) == 0) continue;
    out.insert(name);
  }
  return {out.begin(), out.end()};
}

core::Error withMigrationHint(std::string_view tool, const core::Json& args, const core::Error& err) {
  if (tool != "configure_directory_service") return err;
  const std::vector<std::string> names = flatArgumentNames(args, dsUpdateTopLevelFields());
  // A name no table knows (a typo) gets the plain refusal: the hint would
  // only mislead.
  if (names.empty()) return err;
  return core::Error(hinted(err, names), err);
}

core::Json buildDirectoryServiceLeavePayload(const core::Json& args) {
  dsField credential;
  credential.kind = dsFieldKind::kObject;
  credential.required = true;
  const core::Json top = checkDSFields("arguments", {{"credential", credential}}, args, dsSkippedArgument);
  const core::Json& given = top["credential"];
  // The type is checked first, with its own message, since it decides
  // which other credential fields are allowed.
  if (textOrEmpty(given, "credential_type") != "KERBEROS_USER") {
    throw core::Error(
        "credential.credential_type is required and must be KERBEROS_USER, the only credential "
        "directoryservices.leave accepts");
  }
  return {{"credential", checkDSFields("credential (KERBEROS_USER)",
                                       credentialRules(dsCredentialFields().at("KERBEROS_USER")), given)}};
}

void checkDirectoryServiceCanLeave(const DirectoryServiceStatus& status) {
  // Order matters for the message: nothing configured, then disabled, then
  // a type (LDAP) that has no domain membership to leave.
  if (status.type == "none") throw core::Error("no directory service is currently configured");
  if (!status.enabled) throw core::Error(fmt::format("{} is configured but not enabled", status.type));
  if (status.type != "ACTIVEDIRECTORY" && status.type != "IPA") {
    throw core::Error(
        fmt::format("{} does not support leave operations (only ACTIVEDIRECTORY and IPA do); use "
                    "configure_directory_service with enable=false to disable it",
                    status.type));
  }
}

core::Json maskDirectoryServicePayload(const core::Json& payload) {
  // A payload that is not an object cannot be masked field by field, so it
  // is replaced whole rather than risk showing a secret.
  core::Json masked = redact::Value(payload);
  if (!masked.is_object()) return {{"payload", std::string(redact::kRedacted)}};
  return masked;
}

}  // namespace tools

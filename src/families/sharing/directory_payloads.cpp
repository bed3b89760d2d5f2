#include "families/sharing/directory_payloads.h"

#include <fmt/format.h>

#include <set>

#include "redact/redact.h"
#include "tools/members.h"
#include "tools/output_allowlist.h"

namespace tools {
namespace {

// A name as a refusal quotes it: in double quotes, with escapes.
std::string quotedName(std::string_view name) { return core::Json(std::string(name)).dump(); }

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// An empty string is refused like a missing one: neither names anything
// the middleware could use.
bool nonEmptyText(const core::Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

dsField requiredText() {
  dsField f;
  f.required = true;
  return f;
}

}  // namespace

core::Json checkDSValue(std::string_view name, const dsField& rule, const core::Json& value) {
  switch (rule.kind) {
    case dsFieldKind::kText: {
      if (!nonEmptyText(value)) throw core::Error(fmt::format("{} must be a non-empty string", name));
      const std::string& text = value.get_ref<const std::string&>();
      if (!rule.enumValues.empty() &&
          std::find(rule.enumValues.begin(), rule.enumValues.end(), text) == rule.enumValues.end()) {
        throw core::Error(fmt::format("{} must be one of {}", name, joined(rule.enumValues, ", ")));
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
      throw core::Error(
          fmt::format("unknown field {} in {}; allowed fields: {}", quotedName(name), objectName, joined(allowed, ", ")));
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
  const dsFields rules = {
      {"credential_type", requiredText()}, {"username", requiredText()}, {"password", requiredText()}};
  return {{"credential", checkDSFields("credential (KERBEROS_USER)", rules, given)}};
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

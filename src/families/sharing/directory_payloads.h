// The field rules of the directory-service payloads and the checks that turn
// tool arguments into them before anything is sent: one rule per field
// (kind, required, enum, bounds), the check of one object against its
// rules, the payload of directoryservices.leave and its precondition, and
// the masked copy of a payload that previews and stored tasks show. Pure
// functions over values the caller owns; nothing is changed in place.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "families/sharing/directory_services.h"
#include "internal/core/json.h"

namespace tools {

enum class dsFieldKind {
  kText = 0,        // a non-empty text, one of enum when it has entries
  kBool = 1,        // a JSON boolean
  kTextList = 2,    // a non-empty list of non-empty texts
  kObject = 3,      // a JSON object, passed on unchanged
  kObjectList = 4,  // a list, possibly empty, of objects
  kInt = 5,         // an integer from min to max
};

struct dsField {
  dsFieldKind kind = dsFieldKind::kText;
  bool required = false;
  std::vector<std::string> enumValues;
  int64_t min = 0;
  int64_t max = 0;
};
using dsFields = std::map<std::string, dsField, std::less<>>;

// The value to send for name under rule. Throws core::Error with the rule's
// refusal, naming the field by name ("arguments.timeout must be ...").
core::Json checkDSValue(std::string_view name, const dsField& rule, const core::Json& value);
// A new object of the accepted members of given, checked in ascending key
// order, then the required ones; members that skip accepts are passed over.
// Throws core::Error with the first refusal ("unknown field %q in %s;
// allowed fields: %s", a value refusal, "%s is required in %s").
core::Json checkDSFields(std::string_view objectName, const dsFields& rules, const core::Json& given,
                         const std::function<bool(std::string_view)>& skip = nullptr);
// Whether name is one of the framework's arguments (dry_run,
// confirmation_token), which the top-level checks pass over.
bool dsSkippedArgument(std::string_view name);

// The field tables, built once (directoryServiceTools touches them
// at start-up) and only read afterwards.
const std::map<std::string, dsFields, std::less<>>& dsServiceFields();  // service type -> configuration rules
const std::map<std::string, std::vector<std::string>, std::less<>>& dsCredentialFields();  // type -> its fields
const dsFields& dsUpdateBaseFields();                     // enable, timeout and the other top-level settings
const dsFields& dsUpdateTopLevelFields();                 // the base fields, service_type, credential, configuration
const std::vector<std::string>& dsLegacyArgumentNames();  // the retired flat arguments

// The payload of directoryservices.update: the checked top-level settings
// and, with a service type, its checked credential and configuration; or
// the disable form. Throws core::Error with the first refusal.
core::Json buildDirectoryServiceUpdatePayloadChecked(const core::Json& args);
// The same, its refusals followed by the flat-argument hint when the
// arguments use names of the retired flat form.
core::Json buildDirectoryServiceUpdatePayload(const core::Json& args);
// The argument names, sorted, that allowed does not hold, that are not the
// framework's own and that the retired flat form or a service or credential
// table knows.
std::vector<std::string> flatArgumentNames(const core::Json& args, const dsFields& allowed);
// For configure_directory_service, err followed by the flat-argument hint
// when the arguments use retired names; otherwise err unchanged.
core::Error withMigrationHint(std::string_view tool, const core::Json& args, const core::Error& err);

// {credential: the checked KERBEROS_USER credential}. Throws core::Error with
// the first refusal of the arguments or the credential.
core::Json buildDirectoryServiceLeavePayload(const core::Json& args);
// Throws core::Error unless an Active Directory or IPA service is enabled.
void checkDirectoryServiceCanLeave(const DirectoryServiceStatus& status);

// The payload as the secret redaction shows it (credential passwords and
// other secret-named values "[REDACTED]"; types and user names visible), or
// {payload: "[REDACTED]"} when that is no object.
core::Json maskDirectoryServicePayload(const core::Json& payload);

}  // namespace tools

#include "families/sharing/directory_secrets.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "internal/core/errors.h"
#include "redact/redact.h"
#include "tools/calls.h"
#include "tools/members.h"

namespace tools {
namespace {

using kept::ValuePath;

constexpr std::string_view kMarker = redact::kRedacted;
constexpr std::string_view kSource = "the stored directory service config";

// Only texts and lists of texts name an account or a server; numbers,
// booleans and objects around a secret say nothing about where it goes.
bool isDSIdentityValue(const core::Json* v) {
  if (v == nullptr) return false;
  if (v->is_string()) return true;
  return v->is_array() && std::all_of(v->begin(), v->end(), [](const core::Json& e) { return e.is_string(); });
}

ValuePath pathOf(std::initializer_list<const char*> keys) {
  ValuePath p;
  for (const char* k : keys) p = p.append(std::string(k));
  return p;
}

// The places that fix which directory a secret belongs to, in the order
// they are checked.
const std::vector<ValuePath>& dsScopePaths() {
  static const std::vector<ValuePath> paths = {pathOf({"service_type"}),
                                               pathOf({"kerberos_realm"}),
                                               pathOf({"configuration", "domain"}),
                                               pathOf({"configuration", "target_server"}),
                                               pathOf({"configuration", "server_urls"}),
                                               pathOf({"configuration", "auxiliary_parameters"})};
  return paths;
}

const core::Json& objectOrEmpty(const core::Json* v) {
  static const core::Json empty = core::Json::object();
  return v != nullptr && v->is_object() ? *v : empty;
}

// Depth first, object members in byte order and lists by index: visit gets
// every member of an object with its path.
void walkMembers(const core::Json& value, const ValuePath& at,
                 const std::function<void(const std::string&, const core::Json&, const ValuePath&)>& visit) {
  if (value.is_object()) {
    for (const std::string& key : kept::keysInOrder(value)) {
      const ValuePath p = at.append(key);
      visit(key, value[key], p);
      walkMembers(value[key], p, visit);
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) walkMembers(value[i], at.append(static_cast<int64_t>(i)), visit);
  }
}

bool isBool(const core::Json* v, bool want) { return v != nullptr && v->is_boolean() && v->get<bool>() == want; }

// The accounts around a secret nested in the credential or deeper: every
// identity sibling must be the stored one.
void checkDSSiblings(const ValuePath& path, const core::Json& shown, const core::Json& stored, const core::Json& next) {
  const ValuePath parent = path.prefix(path.size() - 1);
  const core::Json& storedParent = objectOrEmpty(kept::getValuePath(stored, parent));
  const core::Json& nextParent = objectOrEmpty(kept::getValuePath(next, parent));
  std::vector<std::string> names = kept::keysInOrder(storedParent);
  for (const std::string& key : kept::keysInOrder(nextParent)) names.push_back(key);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) {
    const ValuePath sibling = parent.append(name);
    // A secret of its own is guarded by its own kept path, or sent as given.
    if (kept::isMarker(kept::getValuePath(shown, sibling))) continue;
    const core::Json* was = member(storedParent, name);
    const core::Json* now = member(nextParent, name);
    if (!isDSIdentityValue(was) && !isDSIdentityValue(now)) continue;
    if (kept::jsonValuesEqual(was, now)) continue;
    throw core::Error(fmt::format(
        "{} is the redaction marker {}, but {} changes, so the stored secret is not kept for a different account or "
        "server; send the real value instead",
        path.String(), kMarker, sibling.String()));
  }
}

}  // namespace

const std::map<std::string, bool, std::less<>>& dsTLSDefaults() {
  static const std::map<std::string, bool, std::less<>> defaults = {{"validate_certificates", true},
                                                                    {"starttls", false}};
  return defaults;
}

void checkDSScope(const ValuePath& kept, const core::Json& stored, const core::Json& next) {
  static const core::Json reset;  // what an omitted member of a given section becomes
  for (const ValuePath& scope : dsScopePaths()) {
    const core::Json* now = kept::getValuePath(next, scope);
    if (now == nullptr && scope.String() != "service_type") {
      // A top-level field the call omits, or a section it omits whole, keeps
      // its stored value. A member omitted from a section the call gives is
      // reset by the middleware, so it is compared as unset.
      const bool sectionGiven = scope.size() > 1 && kept::getValuePath(next, scope.prefix(1)) != nullptr;
      if (!sectionGiven) continue;
      now = &reset;
    }
    if (kept::jsonValuesEqual(kept::getValuePath(stored, scope), now)) continue;
    throw core::Error(fmt::format(
        "{} is the redaction marker {}, but {} differs from the stored directory service config, so the stored "
        "secret is not sent to a different directory; send the real value instead",
        kept.String(), kMarker, scope.String()));
  }
}

void checkDSTLSKept(const ValuePath& kept, const core::Json& stored, const core::Json& next) {
  walkMembers(next, {}, [&](const std::string& name, const core::Json& v, const ValuePath& path) {
    if (dsTLSDefaults().count(name) == 0 || !isBool(&v, false)) return;
    if (!isBool(kept::getValuePath(stored, path), true)) return;
    throw core::Error(fmt::format(
        "{} is the redaction marker {}, but {} turns off a TLS protection the stored config has, so the stored secret "
        "is not kept; send the real value instead, or leave {} on",
        kept.String(), kMarker, path.String(), name));
  });
}

void checkDSTLSOmitted(const ValuePath& kept, const core::Json& stored, const core::Json& next) {
  walkMembers(stored, {}, [&](const std::string& name, const core::Json& v, const ValuePath& path) {
    const auto tls = dsTLSDefaults().find(name);
    // Only a protection that defaults to off is lost by omission.
    if (tls == dsTLSDefaults().end() || tls->second || !isBool(&v, true) || path.size() < 2) return;
    // An omitted section keeps its stored members; only a section that is
    // given and lacks the member resets it.
    if (kept::getValuePath(next, path.prefix(1)) == nullptr || kept::getValuePath(next, path) != nullptr) return;
    throw core::Error(fmt::format(
        "{} is the redaction marker {}, but {} is omitted while the stored config has it on; the middleware would "
        "reset it to false, so the stored secret is not kept. Send {}: true, or send the real value instead",
        kept.String(), kMarker, path.String(), name));
  });
}

void checkDirectoryServiceKept(const std::vector<ValuePath>& kept, const core::Json& stored, const core::Json& next) {
  if (kept.empty()) return;
  kept::checkKeptRedacted(kept, stored, next, "", "query_directory_services");
  const core::Json shown = redact::Value(stored);
  for (const ValuePath& path : kept) {
    const bool topOrConfiguration =
        path.size() == 1 || (path.size() == 2 && std::get_if<std::string>(&path.elements()[0]) != nullptr &&
                             std::get<std::string>(path.elements()[0]) == "configuration");
    // A secret in the credential or nested deeper sits beside the account
    // it authenticates; a top-level or configuration secret has no such
    // entry, and the directory itself is checked below.
    if (!topOrConfiguration) checkDSSiblings(path, shown, stored, next);
    checkDSScope(path, stored, next);
  }
  // The TLS refusals name the first kept path: one is enough to refuse.
  checkDSTLSKept(kept.front(), stored, next);
  checkDSTLSOmitted(kept.front(), stored, next);
}

RestoredDirectoryPayload restoreDirectoryServiceSecrets(const Env& env, const core::Json& payload) {
  // The stored config is read only when something asks to be kept.
  if (!kept::findRedactionMarker(payload)) return {payload, {}};
  const core::Json stored = callObject(
      env, "directoryservices.config", core::Json::array(),
      fmt::format("a value is the redaction marker {}, but {} could not be read to keep it", kMarker, kSource),
      fmt::format("a value is the redaction marker {}, but {} could not be parsed", kMarker, kSource));
  kept::Restored restored = kept::restoreRedactedValuesFrom(payload, &stored, "", std::string(kSource));
  checkDirectoryServiceKept(restored.kept, stored, restored.values);
  return {std::move(restored.values), std::move(restored.kept)};
}

}  // namespace tools

#include "families/common/kept_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "internal/core/errors.h"
#include "internal/core/text.h"
#include "redact/redact.h"
#include "tools/members.h"
#include "tools/reply.h"

namespace kept {
namespace {

constexpr std::string_view kMarker = redact::kRedacted;

// The members that identify the entry around a kept secret.
constexpr std::array<std::string_view, 7> kKeptIdentityFields = {"name",      "key",    "variable",       "username",
                                                                 "principal", "binddn", "credential_type"};
// The members that say where a secret is sent: a stored password must not
// follow a changed one to a host the caller chose.
constexpr std::array<std::string_view, 7> kKeptDestinationFields = {"address", "endpoint", "host", "hostname",
                                                                    "server",  "uri",      "url"};

// A marker inside a longer text is caught too: that value was copied from
// a redacted reply and edited, and cannot be restored.
bool containsMarker(const core::Json& v) {
  return v.is_string() && v.get_ref<const std::string&>().find(kMarker) != std::string::npos;
}

core::Json restoreRedactedValue(const core::Json& provided, const core::Json* stored, bool valid, const ValuePath& path,
                                const std::string& prefix, const std::string& source, std::vector<ValuePath>& kept) {
  if (provided.is_object()) {
    core::Json out = core::Json::object();
    for (const std::string& key : keysInOrder(provided)) {
      // Once a step has no stored counterpart, nothing below it has one either.
      const core::Json* counterpart = valid && stored != nullptr ? tools::member(*stored, key) : nullptr;
      out[key] = restoreRedactedValue(provided[key], counterpart, counterpart != nullptr, path.append(key), prefix,
                                      source, kept);
    }
    return out;
  }
  if (provided.is_array()) {
    // Lists pair by index only when the lengths agree; otherwise an element
    // may have moved and would pick up another element's secret.
    const bool paired = valid && stored != nullptr && stored->is_array() && stored->size() == provided.size();
    core::Json out = core::Json::array();
    for (size_t i = 0; i < provided.size(); ++i) {
      out.push_back(restoreRedactedValue(provided[i], paired ? &(*stored)[i] : nullptr, paired,
                                         path.append(static_cast<int64_t>(i)), prefix, source, kept));
    }
    return out;
  }
  if (!containsMarker(provided)) return provided;
  const std::string& text = provided.get_ref<const std::string&>();
  const bool storedText = valid && stored != nullptr && stored->is_string();
  if (text == kMarker) {
    // Only text secrets are restored; an empty stored value would turn the
    // marker into a cleared secret without the caller knowing.
    if (storedText && !stored->get_ref<const std::string&>().empty()) {
      kept.push_back(path);
      return *stored;
    }
    throw core::Error(fmt::format(
        "{}{} is the redaction marker {}, but {} has no non-empty text value at that path to keep; send the real "
        "value instead (omitting it may clear it)",
        prefix, path.String(), kMarker, source));
  }
  // The same text as stored, marker and all: an unchanged value, sent as is.
  if (storedText && stored->get_ref<const std::string&>() == text) return provided;
  throw core::Error(fmt::format(
      "{}{} contains the redaction marker {} inside a longer value; only a value that is exactly the marker can be "
      "kept at its stored value, so send the full real value instead",
      prefix, path.String(), kMarker));
}

// The ancestors of a path below the top, nearest first.
std::vector<ValuePath> ancestors(const ValuePath& path) {
  std::vector<ValuePath> out;
  // The top-level values map is not an entry, so it is left out.
  for (size_t n = path.size(); n-- > 1;) out.push_back(path.prefix(n));
  return out;
}

const core::Json* objectAt(const core::Json& value, const ValuePath& path) {
  const core::Json* v = getValuePath(value, path);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// Whether a member differs between two entries: present on one side only,
// or present on both with unequal values.
bool memberChanged(const core::Json* a, const core::Json* b, std::string_view key) {
  const core::Json* va = a != nullptr ? tools::member(*a, key) : nullptr;
  const core::Json* vb = b != nullptr ? tools::member(*b, key) : nullptr;
  // Adding or dropping an identity member counts as a change.
  if ((va == nullptr) != (vb == nullptr)) return true;
  return va != nullptr && !jsonValuesEqual(va, vb);
}

// The members of a storage config that say where it connects, in the order
// a location text names them.
constexpr std::array<std::string_view, 10> kStorageLocationFields = {
    "server", "host", "hostname", "address", "endpoint", "url", "uri", "share", "path", "export"};

// One location member as it reads in a location text: a text as it is, any
// other value as compact JSON; "" when it is absent, null or empty.
std::string locationValue(const core::Json& config, std::string_view field) {
  const core::Json* v = tools::member(config, field);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  try {
    return core::Encode(*v);
  } catch (const core::Error&) {
    // A value that cannot be written still differs from no value.
    return "?";
  }
}

// The location of a share-like entry: every member of its config that says
// where it connects, so that a kept secret never follows a changed one.
// NFS and CIFS name server:path first, as they always have.
std::string shareLocation(const core::Json& entry, const std::string& type) {
  const core::Json* config = tools::mapField(entry, type + "_config");
  if (config == nullptr) return type;
  std::string out = type;
  const bool serverPath = type == "nfs" || type == "cifs";
  if (serverPath) {
    const std::string server = locationValue(*config, "server");
    const std::string path = locationValue(*config, "path");
    if (!server.empty() || !path.empty()) out += fmt::format(" {}:{}", server, path);
  }
  for (std::string_view field : kStorageLocationFields) {
    if (serverPath && (field == "server" || field == "path")) continue;
    if (std::string v = locationValue(*config, field); !v.empty()) out += fmt::format(" {}={}", field, v);
  }
  return out;
}

}  // namespace

bool isMarker(const core::Json* v) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == kMarker;
}

std::vector<std::string> keysInOrder(const core::Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

ValuePath ValuePath::append(Element e) const {
  ValuePath p = *this;
  p.elements_.push_back(std::move(e));
  return p;
}

ValuePath ValuePath::prefix(size_t n) const {
  ValuePath p;
  // A prefix longer than the path is the path itself.
  p.elements_.assign(elements_.begin(), elements_.begin() + static_cast<std::ptrdiff_t>(std::min(n, size())));
  return p;
}

// Keys dotted and indexes in brackets, as locations read in error texts.
std::string ValuePath::String() const {
  std::string out;
  for (const Element& e : elements_) {
    if (const auto* key = std::get_if<std::string>(&e)) {
      if (!out.empty()) out += ".";
      out += *key;
    } else {
      out += "[" + std::to_string(std::get<int64_t>(e)) + "]";
    }
  }
  return out;
}

std::vector<std::string> valuePathNames(const std::vector<ValuePath>& paths) {
  std::vector<std::string> out;
  for (const ValuePath& p : paths) out.push_back(p.String());
  return out;
}

const core::Json* getValuePath(const core::Json& value, const ValuePath& path) {
  const core::Json* v = &value;
  for (const ValuePath::Element& e : path.elements()) {
    if (const auto* key = std::get_if<std::string>(&e)) {
      v = tools::member(*v, *key);
      if (v == nullptr) return nullptr;
    } else {
      const int64_t i = std::get<int64_t>(e);
      if (!v->is_array() || i < 0 || static_cast<size_t>(i) >= v->size()) return nullptr;
      v = &(*v)[static_cast<size_t>(i)];
    }
  }
  return v;
}

void setValuePath(core::Json& value, const ValuePath& path) {
  // Masking never creates a member, so a masked copy shows only what exists;
  // the whole value is never replaced.
  if (path.size() == 0 || getValuePath(value, path) == nullptr) return;
  core::Json* v = &value;
  for (const ValuePath::Element& e : path.elements()) {
    if (const auto* key = std::get_if<std::string>(&e)) {
      // Indexing cannot create members here: the lookup above found every step.
      v = &(*v)[*key];
    } else {
      v = &(*v)[static_cast<size_t>(std::get<int64_t>(e))];
    }
  }
  *v = std::string(kMarker);
}

core::Json maskValuePaths(const core::Json& object, const std::vector<ValuePath>& paths) {
  core::Json copy = object;
  for (const ValuePath& p : paths) setValuePath(copy, p);
  return copy;
}

std::optional<ValuePath> findRedactionMarker(const core::Json& value, const ValuePath& start) {
  if (value.is_object()) {
    for (const std::string& key : keysInOrder(value)) {
      if (auto found = findRedactionMarker(value[key], start.append(key))) return found;
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto found = findRedactionMarker(value[i], start.append(static_cast<int64_t>(i)))) return found;
    }
    return std::nullopt;
  }
  if (containsMarker(value)) return start;
  return std::nullopt;
}

Restored restoreRedactedValuesFrom(const core::Json& provided, const core::Json* stored, const std::string& prefix,
                                   const std::string& source) {
  Restored out;
  // A null stored side has nothing to keep; every marker then fails with its
  // path.
  out.values = restoreRedactedValue(provided, stored, stored != nullptr && !stored->is_null(), ValuePath{}, prefix,
                                    source, out.kept);
  // Sorted by text so the kept list reads the same in plan and summary.
  std::sort(out.kept.begin(), out.kept.end(),
            [](const ValuePath& a, const ValuePath& b) { return a.String() < b.String(); });
  return out;
}

Restored restoreRedactedValues(const core::Json& provided, const core::Json* current) {
  return restoreRedactedValuesFrom(provided, current, "values.", "the current app config");
}

void checkKeptRedacted(const std::vector<ValuePath>& kept, const core::Json& stored, const core::Json& next,
                       const std::string& prefix, const std::string& tool) {
  if (kept.empty()) return;
  const core::Json storedShown = redact::Value(stored);
  const core::Json nextShown = redact::Value(next);
  for (const ValuePath& path : kept) {
    // Only values the read tool hides may be kept: otherwise the caller saw
    // the real value and the marker is a value of its own.
    if (!isMarker(getValuePath(storedShown, path))) {
      throw core::Error(fmt::format(
          "{}{} is the redaction marker {}, but {} does not redact the stored value at that path, so it cannot be "
          "kept; send the real value instead",
          prefix, path.String(), kMarker, tool));
    }
    // The restored secret would show in the preview if the new values no
    // longer redact at this path.
    if (!isMarker(getValuePath(nextShown, path))) {
      throw core::Error(fmt::format(
          "{}{} is the redaction marker {}, but keeping the stored value there would leave it unredacted because the "
          "fields around it changed (for example a renamed or reordered entry); send the real value instead, or keep "
          "the surrounding fields unchanged",
          prefix, path.String(), kMarker));
    }
  }
}

void checkKeptIdentity(const ValuePath& path, const core::Json& stored, const core::Json& next,
                       const std::string& prefix) {
  const std::vector<ValuePath> around = ancestors(path);
  // Inside an application storage entry a moved location has its own guard
  // (checkKeptValues), so only the identity fields are checked there.
  const bool inStorageEntry = std::any_of(around.begin(), around.end(), [&](const ValuePath& a) {
    const core::Json* s = objectAt(stored, a);
    const core::Json* n = objectAt(next, a);
    return (s != nullptr && isStorageEntryShape(*s)) || (n != nullptr && isStorageEntryShape(*n));
  });
  // Every enclosing entry counts: a renamed parent moves the secret as much
  // as a renamed entry does.
  for (const ValuePath& ancestor : around) {
    const core::Json* s = objectAt(stored, ancestor);
    const core::Json* n = objectAt(next, ancestor);
    std::vector<std::string_view> fields(kKeptIdentityFields.begin(), kKeptIdentityFields.end());
    if (!inStorageEntry) fields.insert(fields.end(), kKeptDestinationFields.begin(), kKeptDestinationFields.end());
    for (std::string_view field : fields) {
      if (!memberChanged(s, n, field)) continue;
      throw core::Error(fmt::format(
          "{}{} is the redaction marker {}, but its entry {} changes its {} field, so the stored value belongs to a "
          "different entry and is not kept; send the real value instead, or keep {} unchanged",
          prefix, path.String(), kMarker, ancestor.String(), field, field));
    }
  }
}

void checkKeptValues(const std::vector<ValuePath>& kept, const core::Json& stored, const core::Json& next) {
  if (kept.empty()) return;
  checkKeptRedacted(kept, stored, next, "values.", "get_app_config");
  for (const ValuePath& path : kept) {
    checkKeptIdentity(path, stored, next, "values.");
    // Any enclosing storage entry counts, not only the nearest one.
    for (const ValuePath& ancestor : ancestors(path)) {
      const core::Json* s = getValuePath(stored, ancestor);
      const core::Json* n = getValuePath(next, ancestor);
      const bool entry = (s != nullptr && isStorageEntryShape(*s)) || (n != nullptr && isStorageEntryShape(*n));
      if (!entry) continue;
      const bool objects = s != nullptr && s->is_object() && n != nullptr && n->is_object();
      // A storage credential belongs to its share: a new server or path must
      // bring its own.
      if (!objects || !storageLocationUnchanged(s, n)) {
        throw core::Error(fmt::format(
            "values.{} is the redaction marker {}, but the storage entry {} changes type or location, so its stored "
            "value is not kept; send the real value for the new location",
            path.String(), kMarker, ancestor.String()));
      }
    }
  }
}

std::vector<std::string> keptValuesFacts(const std::vector<std::string>& kept) {
  if (kept.empty()) return {};
  return {"kept at stored value (not shown) for: " + core::Join(kept, ", ")};
}

bool jsonValuesEqual(const core::Json* a, const core::Json* b) {
  const bool noA = a == nullptr || a->is_null();
  const bool noB = b == nullptr || b->is_null();
  // Absent and null are treated alike: both mean not set.
  if (noA || noB) return noA && noB;
  try {
    core::EncodeOptions sorted;
    sorted.sortKeys = true;
    // Sorted keys make equal maps encode alike whatever their member order.
    return core::Encode(*a, sorted) == core::Encode(*b, sorted);
    // Values that cannot be encoded are treated as different, so a change is
    // never hidden.
  } catch (const core::Error&) {
    return false;
  }
}

bool isStorageEntryShape(const core::Json& value) {
  const std::string type = tools::textOrEmpty(value, "type");
  // A type with its matching config map is what the appliance reads as a
  // storage entry; a "type" member alone is common in other settings.
  return value.is_object() && !type.empty() && tools::mapField(value, type + "_config") != nullptr;
}

std::string storageEntryType(const core::Json& entry) { return tools::textOrEmpty(entry, "type"); }

std::string storageEntryLocation(const core::Json* entry) {
  if (entry == nullptr || entry->is_null()) return "";
  const std::string type = storageEntryType(*entry);
  if (type == "host_path") {
    const core::Json* config = tools::mapField(*entry, "host_path_config");
    if (config == nullptr) return "host_path";
    // With ACLs on, the appliance mounts the ACL path instead of path.
    if (tools::isTrue(*config, "acl_enable")) {
      if (const core::Json* acl = tools::mapField(*config, "acl")) {
        if (std::string p = tools::textOrEmpty(*acl, "path"); !p.empty()) return p;
      }
    }
    if (std::string p = tools::textOrEmpty(*config, "path"); !p.empty()) return p;
    return "host_path";
  }
  if (type == "zq_volume") {
    const core::Json* config = tools::mapField(*entry, "zq_volume_config");
    const std::string name = config != nullptr ? tools::textOrEmpty(*config, "dataset_name") : "";
    return name.empty() ? "zq_volume" : "zq_volume " + core::Quote(name);
  }
  if (type.empty()) return "unknown";
  return shareLocation(*entry, type);
}

bool storageEntryConnectsRemotely(const core::Json& entry) {
  const std::string type = storageEntryType(entry);
  if (type.empty() || type == "host_path" || type == "zq_volume") return false;
  const core::Json* config = tools::mapField(entry, type + "_config");
  if (config == nullptr) return false;
  return std::any_of(kStorageLocationFields.begin(), kStorageLocationFields.end(),
                     [&](std::string_view field) { return !locationValue(*config, field).empty(); });
}

bool storageLocationUnchanged(const core::Json* a, const core::Json* b) {
  // A missing side is never "unchanged": a new or removed entry is a change.
  if (a == nullptr || b == nullptr || a->is_null() || b->is_null()) return false;
  return storageEntryType(*a) == storageEntryType(*b) && storageEntryLocation(a) == storageEntryLocation(b);
}

}  // namespace kept

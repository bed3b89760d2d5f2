#include "families/apps/storage_merge.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

#include "families/apps/apps.h"
#include "families/apps/hostpath.h"
#include "families/common/dataset_queries.h"
#include "families/common/kept_values.h"
#include "internal/core/text.h"
#include "tools/members.h"
#include "tools/reply.h"

namespace tools {
namespace {

// Config maps whose omitted members are taken from the stored entry when
// an update leaves the location as it was.
constexpr std::array<const char*, 4> kSameLocationConfigKeys = {"host_path_config", "nfs_config", "cifs_config",
                                                                "zq_volume_config"};

struct LocationChange {
  std::string slot, oldLoc, newLoc;
};

// State of one check of an update's storage: what moves, which datasets
// must exist, and what changes only access.
struct Pass {
  const core::Context& ctx;
  velmora::Caller& client;
  const core::Json& current;
  const PoolSet& pools;
  std::vector<LocationChange> changes;
  std::vector<std::string> datasetPaths;
  std::vector<std::string> warnings;
};

// A location text (a.b[2].c) as a path, so a value inside a list meets the
// stored value at the same index.
kept::ValuePath pathOfLocation(const std::string& loc) {
  kept::ValuePath path;
  std::string key;
  size_t i = 0;
  auto flush = [&] {
    if (!key.empty()) path = path.append(key);
    key.clear();
  };
  while (i < loc.size()) {
    const char c = loc[i];
    if (c == '.') {
      flush();
      ++i;
    } else if (c == '[') {
      flush();
      const size_t close = loc.find(']', i);
      // A broken index ends the path; the lookup then finds nothing stored.
      if (close == std::string::npos) break;
      path = path.append(static_cast<int64_t>(std::stoll(loc.substr(i + 1, close - i - 1))));
      i = close + 1;
    } else {
      key += c;
      ++i;
    }
  }
  flush();
  return path;
}

const core::Json* storedAt(const core::Json& current, const std::string& loc) {
  return kept::getValuePath(current, pathOfLocation(loc));
}

// A member that is not a boolean reads as false; isBool tells the caller
// whether it was one.
bool boolField(const core::Json& object, const char* key, bool* isBool = nullptr) {
  const core::Json* v = member(object, key);
  const bool b = v != nullptr && v->is_boolean();
  if (isBool != nullptr) *isBool = b;
  return b && v->get<bool>();
}

std::string formatJSONValue(const core::Json* v) {
  if (v == nullptr || v->is_null()) return "null";
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  try {
    // Sorted keys, so the same ACL always reads the same in a warning.
    core::EncodeOptions sorted;
    sorted.sortKeys = true;
    return core::Encode(*v, sorted);
    // A value the encoder refuses is still shown, in its plain form.
  } catch (const core::Error&) {
    return v->dump();
  }
}

void boolChangeWarning(std::vector<std::string>& out, const core::Json& a, const core::Json& b, const char* key,
                       const std::string& what) {
  bool aIs = false, bIs = false;
  const bool av = boolField(a, key, &aIs), bv = boolField(b, key, &bIs);
  // A flag absent on both sides is no change, even though both read false.
  if ((aIs || bIs) && av != bv) out.push_back(fmt::format("{} from {} to {}", what, av, bv));
}

std::vector<std::string> accessChangeWarnings(const std::string& place, const core::Json& stored,
                                              const core::Json& next) {
  std::vector<std::string> out;
  boolChangeWarning(out, stored, next, "read_only", fmt::format("storage slot {}: changing read_only", place));
  for (const char* key : {"host_path_config", "zq_volume_config"}) {
    const core::Json* a = mapField(stored, key);
    const core::Json* b = mapField(next, key);
    if (a == nullptr && b == nullptr) continue;
    // A config on one side only is compared with an empty one, so a flag it
    // sets still shows.
    const core::Json none = core::Json::object();
    const core::Json& ca = a != nullptr ? *a : none;
    const core::Json& cb = b != nullptr ? *b : none;
    boolChangeWarning(out, ca, cb, "acl_enable", fmt::format("storage slot {}: changing {}.acl_enable", place, key));
    // Volumes may keep their ACL as a list of entries rather than an acl map;
    // compare whichever one is there.
    const bool entries = std::string(key) == "zq_volume_config" &&
                         (member(ca, "acl_entries") != nullptr || member(cb, "acl_entries") != nullptr);
    const char* aclKey = entries ? "acl_entries" : "acl";
    const core::Json* va = member(ca, aclKey);
    const core::Json* vb = member(cb, aclKey);
    if ((va != nullptr || vb != nullptr) && !kept::jsonValuesEqual(va, vb)) {
      out.push_back(fmt::format("storage slot {}: changing {}.{} from {} to {}", place, key, aclKey,
                                formatJSONValue(va), formatJSONValue(vb)));
    }
  }
  return out;
}

void classifyStorageEntry(Pass& pass, const core::Json& next, const core::Json* stored, const std::string& place) {
  // Same place as before: the data stays, so only access changes are worth
  // a warning, and the dataset was checked when it was first set.
  if (stored != nullptr && kept::storageLocationUnchanged(stored, &next)) {
    for (std::string& w : accessChangeWarnings(place, *stored, next)) pass.warnings.push_back(std::move(w));
    return;
  }
  if (stored != nullptr) {
    pass.changes.push_back({place, kept::storageEntryLocation(stored), kept::storageEntryLocation(&next)});
    const std::string type = kept::storageEntryType(next);
    // An existing network share may move to another share of the same kind:
    // there is no local dataset to check, only a complete address.
    if (type == kept::storageEntryType(*stored) && (type == "nfs" || type == "cifs")) {
      const std::string key = type + "_config";
      const core::Json* config = mapField(next, key);
      if (config == nullptr || textOrEmpty(*config, "server").empty() || textOrEmpty(*config, "path").empty()) {
        throw core::Error(fmt::format("storage at {} must have {}.server and {}.path", place, key, key));
      }
      return;
    }
    // Another kind of share (smb and the like) moves the same way, as long
    // as it still says where it connects.
    if (type == kept::storageEntryType(*stored) && kept::storageEntryConnectsRemotely(next)) return;
  }
  // New or moved local storage must be a valid host path on a dataset.
  pass.datasetPaths.push_back(validateHostPathEntry(next, place, pass.pools));
}

const core::Json& asStorageEntry(const core::Json& v, const std::string& place) {
  if (!v.is_object()) throw core::Error(fmt::format("storage at {} must be an object", place));
  return v;
}

void inspectList(Pass& pass, const core::Json& list, const core::Json* stored, const std::string& place) {
  if (list.is_null()) return;
  if (!list.is_array()) throw core::Error(fmt::format("storage at {} must be a list of storage entries", place));
  const core::Json empty = core::Json::array();
  const core::Json& old = stored != nullptr && stored->is_array() ? *stored : empty;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string at = fmt::format("{}[{}]", place, i);
    const core::Json& entry = asStorageEntry(list[i], at);
    // Entries are matched by index: the app sees them in that order.
    const core::Json* before = i < old.size() && old[i].is_object() ? &old[i] : nullptr;
    classifyStorageEntry(pass, entry, before, at);
  }
  // A shorter list drops the stored entries past its end; that counts as a
  // change of location too.
  for (size_t i = list.size(); i < old.size(); ++i) {
    std::string loc = old[i].is_object() ? kept::storageEntryLocation(&old[i]) : "";
    pass.changes.push_back({fmt::format("{}[{}]", place, i), loc.empty() ? "existing entry" : loc, "(removed)"});
  }
}

void inspectSlot(Pass& pass, const core::Json& values, const StorageSlot& slot) {
  const bool hostPath = slot.kind == "hostpath" || slot.kind == "hostpathfile" || slot.kind == "hostpathdirectory";
  if (hostPath) {
    std::string path = slot.path;
    if (slot.list && path.find("[]") == std::string::npos) path += "[]";
    for (const LocatedValue& v : iterValuesAt(values, path, "")) {
      if (v.val.is_null()) continue;
      if (!v.val.is_string()) throw core::Error(fmt::format("host path at {} must be a string", v.loc));
      const std::string now = v.val.get<std::string>();
      if (now.empty()) throw core::Error(fmt::format("host path at {} must be a non-empty string", v.loc));
      // The stored value at the same place, list indexes included.
      std::string before;
      if (const core::Json* s = storedAt(pass.current, v.loc); s != nullptr && s->is_string())
        before = s->get<std::string>();
      // Fall back to the slot's own path when the location did not resolve,
      // such as when the stored value sits at a different depth.
      if (before.empty() && slot.path.find("[]") == std::string::npos) {
        if (const core::Json* s = lookupValuesPath(pass.current, slot.path); s != nullptr && s->is_string()) {
          before = s->get<std::string>();
        }
      }
      // An unchanged path was checked when it was first set.
      if (!before.empty() && before == now) continue;
      if (!before.empty()) pass.changes.push_back({v.loc, before, now});
      pass.datasetPaths.push_back(hostPathDatasetTarget(pass.ctx, pass.client, now, slot.kind, v.loc, pass.pools));
    }
    return;
  }
  for (const LocatedValue& v : storageSlotValues(values, slot)) {
    const core::Json* stored = storedAt(pass.current, v.loc);
    if (slot.list) {
      inspectList(pass, v.val, stored, v.loc);
      continue;
    }
    const core::Json& entry = asStorageEntry(v.val, v.loc);
    // A stored value of another shape counts as no entry, so the new one is
    // checked in full.
    classifyStorageEntry(pass, entry, stored != nullptr && stored->is_object() ? stored : nullptr, v.loc);
  }
}

// Members missing from into are copied from from, objects filled at any depth.
// Values the caller gave win; only absent members are filled.
void fillMissingMapKeys(core::Json& into, const core::Json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (!into.contains(it.key())) {
      into[it.key()] = it.value();
    } else if (into[it.key()].is_object() && it.value().is_object()) {
      fillMissingMapKeys(into[it.key()], it.value());
    }
  }
}

// Only an entry that names its location in full can be compared with the
// stored one; a partial entry is sent as given.
bool providedHasLocationFields(const core::Json& slot, const std::string& type) {
  if (type == "nfs" || type == "cifs") {
    const core::Json* config = mapField(slot, type + "_config");
    return config != nullptr && !textOrEmpty(*config, "server").empty() && !textOrEmpty(*config, "path").empty();
  }
  if (type == "host_path") {
    const core::Json* config = mapField(slot, "host_path_config");
    if (config == nullptr) return false;
    if (!textOrEmpty(*config, "path").empty()) return true;
    const core::Json* acl = mapField(*config, "acl");
    return isTrue(*config, "acl_enable") && acl != nullptr && !textOrEmpty(*acl, "path").empty();
  }
  if (type == "zq_volume") {
    const core::Json* config = mapField(slot, "zq_volume_config");
    return config != nullptr && !textOrEmpty(*config, "dataset_name").empty();
  }
  return false;
}

void fillSameLocationSlot(core::Json& provided, const core::Json& current) {
  std::string type = textOrEmpty(provided, "type");
  // An entry without a type keeps the stored type.
  if (type.empty()) type = textOrEmpty(current, "type");
  if (!providedHasLocationFields(provided, type)) return;
  core::Json compared = provided;
  if (textOrEmpty(provided, "type").empty() && !textOrEmpty(current, "type").empty())
    compared["type"] = current["type"];
  // A moved entry is not filled: stored settings may not fit the new place.
  if (!kept::storageLocationUnchanged(&current, &compared)) return;
  for (auto it = current.begin(); it != current.end(); ++it) {
    if (!provided.contains(it.key())) provided[it.key()] = it.value();
  }
  for (const char* key : kSameLocationConfigKeys) {
    if (provided.contains(key) && provided[key].is_object() && current.contains(key) && current[key].is_object()) {
      fillMissingMapKeys(provided[key], current[key]);
    }
  }
}

core::Json fillStorageFromCurrent(const core::Json& next, const core::Json& current) {
  core::Json copy = next.is_object() ? next : core::Json::object();
  // A storage section given only in part would otherwise drop the slots it
  // leaves out on the appliance.
  if (!copy["storage"].is_object()) throw core::Error("storage must be an object");
  core::Json& storage = copy["storage"];
  const core::Json* stored = mapField(current, "storage");
  if (stored == nullptr) return copy;
  // Slots left out are copied as stored, so they do not fall back to the
  // schema's defaults.
  for (auto it = stored->begin(); it != stored->end(); ++it) {
    if (!storage.contains(it.key())) storage[it.key()] = it.value();
  }
  for (auto it = storage.begin(); it != storage.end(); ++it) {
    const core::Json* old = member(*stored, it.key());
    if (old == nullptr) continue;
    core::Json& slot = it.value();
    if (slot.is_object() && old->is_object()) {
      fillSameLocationSlot(slot, *old);
    } else if (slot.is_array() && old->is_array()) {
      for (size_t i = 0; i < slot.size() && i < old->size(); ++i) {
        if (slot[i].is_object() && (*old)[i].is_object()) fillSameLocationSlot(slot[i], (*old)[i]);
      }
    }
  }
  return copy;
}

bool isStorageSectionPath(const std::string& path) {
  // "storage" alone would also match a value named storage_x.
  return path == "storage" || path.starts_with("storage.") || path.starts_with("storage[");
}

}  // namespace

core::Json fetchAppConfig(const core::Context& ctx, velmora::Caller& client, const std::string& name) {
  std::string raw;
  try {
    raw = client.Call(ctx, "app.config", core::Json::array({name}));
  } catch (const core::Error& e) {
    throw core::Wrap("failed to get current config", e);
  }
  // An app with no stored config reads as empty, not as a fault.
  if (core::TrimSpace(raw).empty()) return core::Json::object();
  core::Json config;
  try {
    // Numbers as received, so stored values sent back keep every digit.
    config = core::Parse(raw, exactNumbers());
  } catch (const core::Error& e) {
    throw core::Wrap("failed to parse current config", e);
  }
  if (config.is_null()) return core::Json::object();
  if (!config.is_object()) {
    throw core::Error(fmt::format("failed to parse current config: expected an object, got {}", kindName(config)));
  }
  return config;
}

bool parseAllowStorageChange(const core::Json& args) {
  const core::Json* v = member(args, "allow_storage_change");
  if (v == nullptr || v->is_null()) return false;
  // This flag lets data be left behind, so only a real boolean counts.
  if (!v->is_boolean()) throw core::Error("allow_storage_change must be a boolean (true or false)");
  return v->get<bool>();
}

UpdateStorage prepareUpdateAppStorage(const core::Context& ctx, velmora::Caller& client, const core::Json& schema,
                                      const core::Json& next, const core::Json& current, bool allow) {
  if (next.is_null()) throw core::Error("values parameter is required");
  const bool withStorage = next.contains("storage");
  UpdateStorage out;
  // Filled before the checks, so they see what will actually be sent.
  out.values = withStorage ? fillStorageFromCurrent(next, current) : next;
  if (schema.is_null()) throw core::Error("app schema is required to enforce host_path storage");
  const PoolSet pools = listPoolNames(ctx, client);
  const std::vector<StorageSlot> slots = collectStorageSlots(schema);
  Pass pass{ctx, client, current, pools, {}, {}, {}};
  for (const StorageSlot& slot : slots) {
    // An update that leaves storage out keeps the stored storage unchanged,
    // so there is nothing to check there.
    if (!withStorage && isStorageSectionPath(slot.path)) continue;
    inspectSlot(pass, out.values, slot);
  }
  // Moving storage leaves the app's data behind, so it needs an explicit
  // yes; every blocked move is named in one error.
  if (!pass.changes.empty() && !allow) {
    std::string text;
    for (const LocationChange& c : pass.changes) {
      text += (text.empty() ? "" : "; ") +
              fmt::format(
                  "changing the type or location of storage slot {} from {} to {} is blocked because data is "
                  "not migrated",
                  c.slot, c.oldLoc, c.newLoc);
    }
    throw core::Error(text + "; pass allow_storage_change: true to proceed");
  }
  // With the flag given, every move still shows as a warning in the preview.
  for (const LocationChange& c : pass.changes) {
    out.warnings.push_back(fmt::format("storage slot {}: changing location from {} to {}; data is not migrated", c.slot,
                                       c.oldLoc, c.newLoc));
  }
  for (std::string& w : pass.warnings) out.warnings.push_back(std::move(w));
  out.datasetPaths = std::move(pass.datasetPaths);
  // Missing datasets are returned, not thrown, so the caller can name them
  // all together.
  out.missing = verifyDatasetPathsExist(ctx, client, out.datasetPaths);
  return out;
}

}  // namespace tools

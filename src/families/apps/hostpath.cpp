#include "families/apps/hostpath.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "families/apps/catalog.h"
#include "families/common/dataset_queries.h"
#include "internal/core/text.h"
#include "tools/calls.h"
#include "tools/members.h"
#include "tools/reply.h"

namespace tools {
namespace {

// Storage types an app may declare; any of them other than host_path is
// refused, so values cannot reach a pool outside the checked paths.
constexpr std::array<std::string_view, 10> kStorageLikeTypes = {
    "nfs", "smb", "cifs", "tmpfs", "volume", "zq_volume", "smb_share", "anonymous", "temporary", "host_path"};
// An object carrying one of these is storage even when its type is unusual.
constexpr std::array<std::string_view, 8> kStorageConfigKeys = {"host_path_config", "zq_volume_config", "nfs_config",
                                                                "cifs_config",      "smb_config",       "tmpfs_config",
                                                                "volume_config",    "anonymous_config"};

// Schema field types that hold a bare host path rather than a storage map.
bool isHostPathKind(std::string_view kind) {
  return kind == "hostpath" || kind == "hostpathfile" || kind == "hostpathdirectory";
}

// Keeps empty fields, so "a//b" and a trailing separator stay visible.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The lexically cleaned form of a slash-separated path.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> kept;
  for (const std::string& e : split(path, '/')) {
    if (e.empty() || e == ".") continue;
    // A ".." above the root of an absolute path stays at the root; in a
    // relative path it is kept, as it cannot be resolved lexically.
    if (e == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
      }
      continue;
    }
    kept.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) out += (i > 0 ? "/" : "") + kept[i];
  return out.empty() ? "." : out;
}

// Error texts name the top level by a word rather than by an empty path.
std::string orWord(const std::string& path, const char* word) { return path.empty() ? word : path; }

// Dotted, as values nest; a question without a variable adds no step.
std::string joinPath(const std::string& parent, const std::string& child) {
  if (child.empty()) return parent;
  return parent.empty() ? child : parent + "." + child;
}

std::vector<core::Json> schemaAttrs(const core::Json& node, const std::string& path) {
  const core::Json* attrs = member(node, "attrs");
  if (attrs == nullptr || attrs->is_null()) return {};
  // A schema we cannot read is refused rather than skipped: skipping it
  // would let storage inside it through unchecked.
  if (!attrs->is_array()) {
    throw core::Error(
        fmt::format("app schema attrs at {} is not a list; refusing to validate storage", orWord(path, "schema")));
  }
  std::vector<core::Json> out;
  for (size_t i = 0; i < attrs->size(); ++i) {
    if (!(*attrs)[i].is_object()) {
      throw core::Error(fmt::format("app schema attrs[{}] at {} is not a map; refusing to validate storage", i,
                                    orWord(path, "schema")));
    }
    out.push_back((*attrs)[i]);
  }
  return out;
}

// A "type" attribute names a storage choice when host_path or zq_volume is
// its default or one of its choices; choices come as strings or as
// {value: ...} maps.
bool isStorageTypeAttr(const core::Json& schema) {
  const std::string def = textOrEmpty(schema, "default");
  if (def == "host_path" || def == "zq_volume") return true;
  const core::Json* values = member(schema, "enum");
  if (values == nullptr || !values->is_array()) return false;
  for (const core::Json& v : *values) {
    const std::string text = v.is_string() ? v.get<std::string>() : textOrEmpty(v, "value");
    if (text == "host_path" || text == "zq_volume") return true;
  }
  return false;
}

// A dict whose attrs include such a "type" attribute is one storage entry.
bool isStorageDictSchema(const core::Json& node, const std::string& path) {
  const std::string type = textOrEmpty(node, "type");
  if (!type.empty() && type != "dict" && type != "object") return false;
  for (const core::Json& attr : schemaAttrs(node, path)) {
    const core::Json* schema = mapField(attr, "schema");
    if (textOrEmpty(attr, "variable") == "type" && schema != nullptr && isStorageTypeAttr(*schema)) return true;
  }
  return false;
}

// The walk records every place in the values where storage can appear.
void walkSchemaQuestion(const core::Json& question, const std::string& parent, std::vector<StorageSlot>& slots);

void walkSchemaNode(const core::Json& node, const std::string& path, std::vector<StorageSlot>& slots) {
  const std::string type = textOrEmpty(node, "type");
  // A list's item schema comes either as a map or as a one-element list.
  if (type == "list") {
    const core::Json* items = member(node, "items");
    const core::Json* item = nullptr;
    if (items != nullptr && items->is_object()) {
      item = items;
    } else if (items != nullptr && items->is_array() && !items->empty() && (*items)[0].is_object()) {
      item = &(*items)[0];
    }
    if (item == nullptr) {
      throw core::Error(
          fmt::format("app schema list at {} has items that cannot be parsed; refusing to validate storage",
                      orWord(path, "schema")));
    }
    // An item comes either as a question with a schema map or as the schema
    // itself.
    if (const core::Json* inner = mapField(*item, "schema")) item = inner;
    if (isStorageDictSchema(*item, path)) {
      // Storage lists and host-path lists are checked element by element
      // later, so the walk stops at them.
      slots.push_back({path, true, "storage"});
    } else if (const std::string itemType = textOrEmpty(*item, "type"); isHostPathKind(itemType)) {
      slots.push_back({path, true, itemType});
    } else {
      // "[]" marks a list level in the path, to be expanded against the values.
      walkSchemaNode(*item, path + "[]", slots);
    }
    return;
  }
  if (isHostPathKind(type)) {
    slots.push_back({path, false, type});
    return;
  }
  if (isStorageDictSchema(node, path)) {
    slots.push_back({path, false, "storage"});
    return;
  }
  for (const core::Json& attr : schemaAttrs(node, path)) walkSchemaQuestion(attr, path, slots);
}

void walkSchemaQuestion(const core::Json& question, const std::string& parent, std::vector<StorageSlot>& slots) {
  const std::string path = joinPath(parent, textOrEmpty(question, "variable"));
  const core::Json* schema = mapField(question, "schema");
  if (schema == nullptr) {
    throw core::Error(fmt::format("app schema question at {} has no schema map; refusing to validate storage",
                                  orWord(path, "questions")));
  }
  walkSchemaNode(*schema, path, slots);
}

// lookupValuesPath, but empty segments are skipped.
const core::Json* lookupFrom(const core::Json& value, const std::string& path) {
  const core::Json* v = &value;
  if (path.empty()) return v;
  for (const std::string& segment : split(path, '.')) {
    if (segment.empty()) continue;
    v = member(*v, segment);
    if (v == nullptr) return nullptr;
  }
  return v;
}

// Type names arrive in any case from user values.
bool isStorageLikeObject(const core::Json& object, const std::string& type) {
  const std::string lower = core::ToLower(type);
  if (std::find(kStorageLikeTypes.begin(), kStorageLikeTypes.end(), lower) != kStorageLikeTypes.end()) return true;
  return std::any_of(kStorageConfigKeys.begin(), kStorageConfigKeys.end(),
                     [&](std::string_view key) { return member(object, key) != nullptr; });
}

// A host-path file lives in a dataset, so its parent directory is what
// must be a valid dataset path.
std::string hostPathFileParent(const std::string& path, const std::string& loc, const PoolSet& pools) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  try {
    validateHostPathLocation(parent, loc, pools);
  } catch (const core::Error&) {
    throw core::Error(
        fmt::format("invalid path {} at {}: file must be under a dataset below the pool (not the pool "
                    "root)",
                    core::Quote(path), loc));
  }
  return parent;
}

bool hostPathDatasetExists(const core::Context& ctx, velmora::Caller& client, const std::string& path) {
  return verifyDatasetPathsExist(ctx, client, {path}).empty();
}

std::string resolveHostPathTarget(const core::Context& ctx, velmora::Caller& client, const std::string& path,
                                  const std::string& loc, const PoolSet& pools) {
  // A plain host path may name either a dataset or a file inside one: try
  // the path first, then its parent.
  if (hostPathDatasetExists(ctx, client, path)) return path;
  std::string parent;
  try {
    parent = hostPathFileParent(path, loc, pools);
  } catch (const core::Error&) {
    return path;  // the final existence check reports the path's own dataset
  }
  return hostPathDatasetExists(ctx, client, parent) ? parent : path;
}

struct StoragePath {
  std::string pool, dataset;
};

// Dataset names are the path below /mnt/, pool first.
StoragePath parseStoragePath(const std::string& path) {
  if (!path.starts_with("/mnt/")) throw core::Error("path must start with /mnt/");
  const std::string rest = path.substr(5);
  const std::vector<std::string> parts = split(rest, '/');
  // A bare pool is not a dataset an app may mount.
  if (parts.size() < 2) {
    throw core::Error(fmt::format("invalid path format: {} (expected /mnt/<pool>/<dataset>)", path));
  }
  return {parts[0], rest};
}

// The values of one slot, validated; their host paths or dataset targets
// are appended to out.
void collectSlotPaths(const core::Context& ctx, velmora::Caller& client, const core::Json& values,
                      const StorageSlot& slot, const PoolSet& pools, std::vector<std::string>& out) {
  if (isHostPathKind(slot.kind)) {
    std::string path = slot.path;
    // A list slot recorded without a list marker still holds a list of paths.
    if (slot.list && path.find("[]") == std::string::npos) path += "[]";
    // An unset optional path is left to the app's defaults, so nulls pass.
    for (const LocatedValue& v : iterValuesAt(values, path, "")) {
      if (v.val.is_null()) continue;
      if (!v.val.is_string()) throw core::Error(fmt::format("host path at {} must be a string", v.loc));
      if (v.val.get<std::string>().empty()) {
        throw core::Error(fmt::format("host path at {} must be a non-empty string", v.loc));
      }
      out.push_back(hostPathDatasetTarget(ctx, client, v.val.get<std::string>(), slot.kind, v.loc, pools));
    }
    return;
  }
  for (const LocatedValue& v : storageSlotValues(values, slot)) {
    if (!slot.list) {
      if (!v.val.is_object()) {
        throw core::Error(fmt::format("storage at {} must use type='host_path' with host_path_config.path", v.loc));
      }
      out.push_back(validateHostPathEntry(v.val, v.loc, pools));
      continue;
    }
    if (v.val.is_null()) continue;  // the list is optional
    if (!v.val.is_array()) throw core::Error(fmt::format("storage at {} must be a list of host_path entries", v.loc));
    for (size_t i = 0; i < v.val.size(); ++i) {
      const std::string loc = fmt::format("{}[{}]", v.loc, i);
      if (!v.val[i].is_object()) throw core::Error(fmt::format("storage at {} must be a host_path entry", loc));
      out.push_back(validateHostPathEntry(v.val[i], loc, pools));
    }
  }
}

}  // namespace

// Without questions nothing can be checked, so an unusable schema fails
// the check instead of passing it.
std::vector<StorageSlot> collectStorageSlots(const core::Json& schema) {
  const core::Json* questions = member(schema, "questions");
  if (questions == nullptr) throw core::Error("app schema has no questions list; refusing to validate storage");
  if (!questions->is_array()) throw core::Error("app schema questions is not a list; refusing to validate storage");
  if (questions->empty()) throw core::Error("app schema has an empty questions list; refusing to validate storage");
  std::vector<StorageSlot> slots;
  for (size_t i = 0; i < questions->size(); ++i) {
    if (!(*questions)[i].is_object()) {
      throw core::Error(fmt::format("app schema questions[{}] cannot be parsed; refusing to validate storage", i));
    }
    walkSchemaQuestion((*questions)[i], "", slots);
  }
  return slots;
}

const core::Json* lookupValuesPath(const core::Json& values, const std::string& path) {
  if (path.empty()) return &values;
  const core::Json* v = &values;
  for (const std::string& segment : split(path, '.')) {
    v = member(*v, segment);
    if (v == nullptr) return nullptr;
  }
  return v;
}

std::vector<LocatedValue> storageSlotValues(const core::Json& values, const StorageSlot& slot) {
  // A storage slot below a list level is looked up in every element of
  // that list, so storage inside list entries is held to the rules too.
  if (slot.path.find("[]") != std::string::npos) return iterValuesAt(values, slot.path, "");
  if (const core::Json* v = lookupValuesPath(values, slot.path)) return {{slot.path, *v}};
  // A single storage entry must be present; a missing one would fall back to
  // the app's own storage type. A missing list is simply empty.
  if (!slot.list) {
    throw core::Error(
        fmt::format("storage at {} is required and must use type='host_path' with host_path_config.path", slot.path));
  }
  return {};
}

// Expands the first "[]" against the value and recurses into each element
// with the rest of the path; each result carries its location for errors.
std::vector<LocatedValue> iterValuesAt(const core::Json& value, const std::string& path, const std::string& prefix) {
  if (path.empty()) {
    std::string loc = prefix;
    // The prefix ends with the separator for a further step; a leaf drops it.
    if (!loc.empty() && loc.back() == '.') loc.pop_back();
    return {{loc, value}};
  }
  const size_t mark = path.find("[]");
  if (mark == std::string::npos) {
    const core::Json* v = lookupFrom(value, path);
    if (v == nullptr) return {};
    return {{prefix + path, *v}};
  }
  std::string head = path.substr(0, mark);
  std::string rest = path.substr(mark + 2);
  if (!rest.empty() && rest.front() == '.') rest.erase(0, 1);
  const core::Json* list = &value;
  if (!head.empty()) {
    list = lookupFrom(value, head);
    if (list == nullptr) return {};
  }
  if (!head.empty() && head.back() == '.') head.pop_back();
  // Something other than a list where the schema expects one is refused, not
  // skipped, so its storage cannot escape the check.
  if (!list->is_array()) {
    std::string where = prefix + head;
    if (!where.empty() && where.back() == '.') where.pop_back();
    throw core::Error(fmt::format("value at {} must be a list", orWord(where, "values")));
  }
  std::vector<LocatedValue> out;
  for (size_t j = 0; j < list->size(); ++j) {
    const std::string loc = fmt::format("{}{}[{}]", prefix, head, j);
    if (rest.empty()) {
      out.push_back({loc, (*list)[j]});
      continue;
    }
    for (LocatedValue& v : iterValuesAt((*list)[j], rest, loc + ".")) out.push_back(std::move(v));
  }
  return out;
}

void validateHostPathLocation(const std::string& path, const std::string& loc, const PoolSet& pools) {
  const std::string quoted = core::Quote(path);
  // Only cleaned paths are accepted: a path that says the same thing in
  // another way could hide a climb out of the pool.
  if (path != cleanPath(path)) {
    throw core::Error(fmt::format("invalid path {} at {}: must be a cleaned path under /mnt/<pool>/", quoted, loc));
  }
  const std::vector<std::string> parts = split(path, '/');
  // Cleaning keeps the ".." of a relative path; it gets its own message.
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    throw core::Error(fmt::format("invalid path {} at {}: must not contain '..'", quoted, loc));
  }
  if (!path.starts_with("/mnt/"))
    throw core::Error(fmt::format("invalid path {} at {}: must start with /mnt/", quoted, loc));
  const std::vector<std::string> below = split(path.substr(5), '/');
  if (below.size() < 2 || below[0].empty() || below[1].empty()) {
    throw core::Error(
        fmt::format("invalid path {} at {}: must be under /mnt/<pool>/ for an existing pool (at least one component "
                    "below the pool)",
                    quoted, loc));
  }
  // Without a pool list only the path's shape is checked; the dataset
  // lookup still catches a pool that does not exist.
  if (pools && pools->count(below[0]) == 0) {
    throw core::Error(fmt::format("invalid path {} at {}: pool {} does not exist", quoted, loc, core::Quote(below[0])));
  }
  // The appliance keeps its own state in these datasets; apps must not mount
  // them.
  if (below[1] == ".system" || below[1] == "zq-applications") {
    throw core::Error(fmt::format("invalid path {} at {}: {} is a reserved system dataset", quoted, loc, below[1]));
  }
}

std::string validateHostPathEntry(const core::Json& entry, const std::string& loc, const PoolSet& pools) {
  const std::string type = textOrEmpty(entry, "type");
  if (type != "host_path") {
    throw core::Error(
        fmt::format("storage at {} must use type='host_path' (got {})", loc, type.empty() ? "missing" : type));
  }
  // A volume config beside host_path would be honoured by the appliance in
  // place of the checked path.
  if (member(entry, "zq_volume_config") != nullptr) {
    throw core::Error(fmt::format("zq_volume_config not allowed at {}. Use host_path_config only", loc));
  }
  const core::Json* config = mapField(entry, "host_path_config");
  if (config == nullptr) throw core::Error(fmt::format("storage at {} must have host_path_config.path", loc));
  const std::string path = textOrEmpty(*config, "path");
  // Both paths are checked whenever set: either one is used depending on
  // acl_enable, which a later update may flip.
  if (!path.empty()) validateHostPathLocation(path, loc + ".host_path_config.path", pools);
  std::string aclPath;
  if (const core::Json* acl = mapField(*config, "acl")) aclPath = textOrEmpty(*acl, "path");
  if (!aclPath.empty()) validateHostPathLocation(aclPath, loc + ".host_path_config.acl.path", pools);
  // With ACLs enabled the appliance mounts the ACL path, so that is the path
  // whose dataset must exist.
  if (const core::Json* aclEnable = member(*config, "acl_enable")) {
    if (!aclEnable->is_boolean()) {
      throw core::Error(
          fmt::format("storage at {}: host_path_config.acl_enable must be a boolean (true or false)", loc));
    }
    if (aclEnable->get<bool>()) {
      if (aclPath.empty()) {
        throw core::Error(
            fmt::format("storage at {} has host_path_config.acl_enable=true but no host_path_config.acl.path", loc));
      }
      return aclPath;
    }
  }
  if (path.empty()) throw core::Error(fmt::format("storage at {} must have host_path_config.path", loc));
  return path;
}

std::string hostPathDatasetTarget(const core::Context& ctx, velmora::Caller& client, const std::string& path,
                                  const std::string& kind, const std::string& loc, const PoolSet& pools) {
  validateHostPathLocation(path, loc, pools);
  // A file path checks its parent; a directory path is itself the target.
  if (kind == "hostpath") return resolveHostPathTarget(ctx, client, path, loc, pools);
  if (kind == "hostpathfile") return hostPathFileParent(path, loc, pools);
  return path;
}

std::vector<std::string> verifyDatasetPathsExist(const core::Context& ctx, velmora::Caller& client,
                                                 const std::vector<std::string>& paths) {
  std::vector<std::string> missing;
  for (const std::string& path : paths) {
    const std::string dataset = parseStoragePath(path).dataset;
    std::string raw;
    // One query per path with an exact name filter, rather than listing
    // every dataset of the appliance.
    try {
      raw = client.Call(ctx, "pool.dataset.query",
                        core::Json::array({core::Json::array({core::Json::array({"name", "=", dataset})}),
                                           datasetExistenceQueryOptions()}));
    } catch (const core::Error& e) {
      throw core::Wrap(fmt::format("failed to look up dataset {}", dataset), e);
    }
    // An empty reply is a middleware fault, not an empty result.
    if (core::TrimSpace(raw).empty())
      throw core::Error(fmt::format("failed to look up dataset {}: empty response", dataset));
    core::Json rows;
    try {
      rows = core::Parse(raw);
    } catch (const core::Error& e) {
      throw core::Wrap(fmt::format("failed to look up dataset {}", dataset), e);
    }
    if (!rows.is_null() && !rows.is_array()) {
      throw core::Error(fmt::format("failed to look up dataset {}: expected a list, got {}", dataset, kindName(rows)));
    }
    // A null result means no match, as an empty list does.
    if (rows.is_null() || rows.empty()) missing.push_back(dataset);
  }
  return missing;
}

// One error naming every missing dataset, so the caller creates them all
// in one go.
core::Error datasetsMustExistError(const std::vector<std::string>& missing, const std::string& operation) {
  std::string lines;
  for (const std::string& name : missing) lines += (lines.empty() ? "" : "\n") + ("  - " + name);
  return core::Error(fmt::format("datasets must exist before {}. Missing:\n{}\n\nUse create_dataset tool first.",
                                 operation.empty() ? "installation" : operation, lines));
}

// Catches storage the schema walk cannot see, such as values the schema
// does not declare.
void validateStorageRecursive(const core::Json& object, const std::string& loc, const PoolSet& pools) {
  if (const std::optional<std::string> type = textField(object, "type");
      type && isStorageLikeObject(object, *type) && *type != "host_path") {
    if (*type == "zq_volume") {
      throw core::Error(
          fmt::format("zq_volume not allowed at {}. Use type='host_path'", loc.empty() ? "type" : loc + ".type"));
    }
    throw core::Error(fmt::format("storage at {} must use type='host_path' (got {})", orWord(loc, "values"), *type));
  }
  // Members in key order, so a tree with several violations always reports
  // the same one.
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    const core::Json& value = object[key];
    const std::string at = joinPath(loc, key);
    if (key == "zq_volume_config") {
      throw core::Error(fmt::format("zq_volume_config not allowed at {}. Use host_path_config only", at));
    }
    // Paths are checked wherever they appear, not only in the declared slots.
    if (key == "host_path_config" && value.is_object()) {
      if (const std::string p = textOrEmpty(value, "path"); !p.empty())
        validateHostPathLocation(p, at + ".path", pools);
      if (const core::Json* acl = mapField(value, "acl")) {
        if (const std::string p = textOrEmpty(*acl, "path"); !p.empty()) {
          validateHostPathLocation(p, at + ".acl.path", pools);
        }
      }
    }
    if (value.is_object()) {
      validateStorageRecursive(value, at, pools);
    } else if (value.is_array()) {
      for (size_t i = 0; i < value.size(); ++i) {
        if (value[i].is_object()) validateStorageRecursive(value[i], fmt::format("{}[{}]", at, i), pools);
      }
    }
  }
}

HostPathCheck checkAppHostPathStorage(const core::Context& ctx, velmora::Caller& client, const core::Json* schema,
                                      const core::Json* values) {
  if (values == nullptr || values->is_null()) throw core::Error("values parameter is required");
  if (schema == nullptr || schema->is_null()) throw core::Error("app schema is required to enforce host_path storage");
  // Slots first, then the whole tree, then the middleware: the cheap local
  // checks fail before any dataset lookup is made.
  const PoolSet pools = listPoolNames(ctx, client);
  const std::vector<StorageSlot> slots = collectStorageSlots(*schema);
  HostPathCheck out;
  for (const StorageSlot& slot : slots) collectSlotPaths(ctx, client, *values, slot, pools, out.paths);
  validateStorageRecursive(*values, "", pools);
  out.missing = verifyDatasetPathsExist(ctx, client, out.paths);
  return out;
}

core::Json fetchCatalogAppSchema(const Env& env, const std::string& app, const std::string& train,
                                 const std::string& version) {
  const core::Json details = callObject(env, "catalog.get_app_details",
                                        // Apps installed without a train come from the stable one.
                                        core::Json::array({app, {{"train", train.empty() ? "stable" : train}}}),
                                        "failed to get app schema", "failed to parse app details");
  return extractAppSchemaVersion(details, version);
}

}  // namespace tools

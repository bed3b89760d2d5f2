// Host-path storage rules of the apps family: where an application's catalog
// schema declares storage (storage slots), the values found at those slots,
// the rules one host path and one storage entry must obey, the dataset that
// must exist behind a host path, and the existence look-ups. install_app
// accepts storage only as host paths on existing datasets; update_app walks
// the same slots. Only reads (pools, datasets, catalog); thread-safe.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// One place in the configuration values where the schema declares storage.
struct StorageSlot {
  std::string path;   // keys joined by "."; "[]" stands for each element of a list
  bool list = false;  // the value at the path is a list of storage values
  std::string kind;   // "storage", or a host-path kind: hostpath, hostpathfile, hostpathdirectory
};

struct LocatedValue {
  std::string loc;  // storage.additional_storage[1]
  core::Json val;
};

using PoolSet = std::optional<std::set<std::string>>;

// The slots of a schema in schema order. Throws the "...; refusing to
// validate storage" texts for a schema that cannot be read.
std::vector<StorageSlot> collectStorageSlots(const core::Json& schema);

// The value at a dotted path of plain keys, or nullptr.
const core::Json* lookupValuesPath(const core::Json& values, const std::string& path);
// The values of a storage slot: every element below a list level, or the
// one value at its path. Throws "storage at %s is required ..." when a
// single slot has no value, and the iterValuesAt error.
std::vector<LocatedValue> storageSlotValues(const core::Json& values, const StorageSlot& slot);
// Every value at a slot path, "[]" expanded in list order. Throws "value at
// %s must be a list".
std::vector<LocatedValue> iterValuesAt(const core::Json& value, const std::string& path, const std::string& prefix);

// The location rules of one host path; throws "invalid path %q at %s: ...".
void validateHostPathLocation(const std::string& path, const std::string& loc, const PoolSet& pools);
// The rules of one storage entry; returns the host path whose dataset must
// exist, or throws "storage at %s ...".
std::string validateHostPathEntry(const core::Json& entry, const std::string& loc, const PoolSet& pools);
// The location rules, then the dataset target of the kind.
std::string hostPathDatasetTarget(const core::Context& ctx, velmora::Caller& client, const std::string& path,
                                  const std::string& kind, const std::string& loc, const PoolSet& pools);
// The dataset names, in order, of the host paths whose datasets do not
// exist; one pool.dataset.query per path. Throws "failed to look up dataset
// %s: ..." or the path-format errors.
std::vector<std::string> verifyDatasetPathsExist(const core::Context& ctx, velmora::Caller& client,
                                                 const std::vector<std::string>& paths);
// "datasets must exist before <operation>. Missing:\n  - a\n\nUse create_dataset tool first."
core::Error datasetsMustExistError(const std::vector<std::string>& missing, const std::string& operation);

// Refuses storage of any type but host_path anywhere in the values.
void validateStorageRecursive(const core::Json& object, const std::string& loc, const PoolSet& pools);

struct HostPathCheck {
  std::vector<std::string> paths;    // slot order, not de-duplicated
  std::vector<std::string> missing;  // dataset names
};
// The whole storage check of install_app. Throws "values parameter is
// required", the schema, slot, entry and location errors, and the
// middleware errors of the pool and dataset look-ups.
HostPathCheck checkAppHostPathStorage(const core::Context& ctx, velmora::Caller& client, const core::Json* schema,
                                      const core::Json* values);

// catalog.get_app_details [app, {train}] and the schema of version.
// Throws "failed to get app schema: %w", "failed to parse app details: %w"
// and extractAppSchemaVersion's errors.
core::Json fetchCatalogAppSchema(const Env& env, const std::string& app, const std::string& train,
                                 const std::string& version);

}  // namespace tools

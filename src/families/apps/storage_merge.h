// The storage pass of update_app: completes a partial storage object from
// the application's current values, fills omitted fields of slots that keep
// their type and location, inspects every storage slot of the catalog
// schema, refuses type or location changes unless allowed, warns about
// read-only and ACL changes, holds new and moved storage to the host-path
// rules, and collects the datasets that must exist. Works on a copy; reads
// pools and datasets only. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "velmora/caller.h"

namespace tools {

// app.config [name]; an empty or null reply is an empty object. Throws
// "failed to get current config: %w" or "failed to parse current config: %w".
core::Json fetchAppConfig(const core::Context& ctx, velmora::Caller& client, const std::string& name);
// Throws "allow_storage_change must be a boolean (true or false)".
bool parseAllowStorageChange(const core::Json& args);

struct UpdateStorage {
  core::Json values;                      // the values to send
  std::vector<std::string> datasetPaths;  // host paths of new or moved storage, slot order
  std::vector<std::string> missing;       // dataset names
  std::vector<std::string> warnings;
};
// Throws the pass's refusals (the blocked-change text among them), the
// schema and host-path errors, and the middleware errors unchanged.
UpdateStorage prepareUpdateAppStorage(const core::Context& ctx, velmora::Caller& client, const core::Json& schema,
                                      const core::Json& next, const core::Json& current, bool allow);

}  // namespace tools

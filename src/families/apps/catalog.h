// The catalog read tools, search_app_catalog and get_app_catalog_details,
// and the catalog look-ups the install and storage rules share: which train
// carries an app (resolveCatalogTrain) and the configuration schema of one
// of its versions (extractAppSchemaVersion). Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// search_app_catalog and get_app_catalog_details.
ToolTable appCatalogTools();

mcp::Reply handleSearchAppCatalog(const Env& env, const core::Json& args);
mcp::Reply handleGetAppCatalogDetails(const Env& env, const core::Json& args);

struct CatalogTrain {
  std::string train;                // the one to use
  std::vector<std::string> trains;  // every train that carries the app, in train order
};

// The train of a catalog app by train order (stable, enterprise, community,
// then others by name). A failed look-up gives stable and no list; throws
// "app %q was not found in any catalog train; use search_app_catalog to find
// available apps" when no train carries it.
CatalogTrain resolveCatalogTrain(const core::Context& ctx, velmora::Caller& client, const std::string& name);

// The schema object of one version ("" or "latest": the details'
// latest_version). Throws "app details have no versions/schema", "app
// schema for version %q not found" or "app version has no schema".
core::Json extractAppSchemaVersion(const core::Json& details, const std::string& version);

// The internal steps of get_app_catalog_details, for tests.
std::vector<std::string> parseAppREADMEForStorageHints(const std::string& readme);
core::Json formatSchemaForWizard(const core::Json& schema);
core::Json summarizeQuestion(const core::Json& question);
// Run-as and resource defaults of a schema; null when it has none.
core::Json extractSchemaDefaults(const core::Json& schema);

}  // namespace tools

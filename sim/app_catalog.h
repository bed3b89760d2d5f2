// The application catalog of the simulated appliance: several trains, each
// with its apps' details as catalog.get_app_details returns them (versions,
// categories, README with storage hints, configuration schemas with groups,
// run-as and resource defaults and storage questions), and the rows that
// app.available lists. Pure functions; thread-safe.
#pragma once

#include "internal/core/json.h"

namespace sim {

// train -> app name -> details.
core::Json DefaultCatalog();

// The app.available row of one catalog app; installed says whether an app
// of the table came from it.
core::Json CatalogRow(const core::Json& details, bool installed);

}  // namespace sim

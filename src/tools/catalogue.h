// The tool catalogue: one row per tool of the server, with every fact that
// the framework checks (safety class, idempotence, middleware release range)
// and the family that builds the tool. The listing, the policy, the
// annotations, the confirmation gate and the version gate all read this one
// table; a family adds a tool by writing its code and its row here. Built
// once and only read; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "velmora/version.h"

namespace tools {

// The safety class of a tool. 0 (and a tool without a row) counts as
// destructive.
enum class Access : int { kRead = 1, kWrite = 2, kDestructive = 3 };

struct Safety {
  Access access = Access::kDestructive;
  bool idempotent = false;  // repeating the call has no further effect
  bool overwrites = false;  // the call overwrites existing data
};

// Inclusive bounds; a zero min means MinSupportedVersion, a zero max no
// upper bound.
struct VersionRange {
  velmora::Version min;
  velmora::Version max;

  // The effective lower bound.
  const velmora::Version& lower() const;
};

struct CatalogueRow {
  std::string_view name;
  std::string_view family;  // the folder under src/families/, or "tasks" for the framework's own tools
  Safety safety;
  VersionRange versions;  // default: MinSupportedVersion and later
};

// Every row, in the order of the families' registration.
const std::vector<CatalogueRow>& catalogue();
// The tool's row, or null when the catalogue has none.
const CatalogueRow* catalogueRow(std::string_view name);

}  // namespace tools

// The transitional catalogue: the safety class, versions and read-only rule
// of the tools of the families not yet declared as records (storage,
// replication, sharing, apps), which the registry's addRead, addPlanned and
// addTool read. A family's rows go when it exports its ToolTable, and this
// file with the last of them. Built once and only read; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "tools/record.h"

namespace tools {

struct LegacyRow {
  std::string_view name;
  std::string_view family;  // the folder under src/families/
  Safety safety;
  VersionRange versions;          // default: MinSupportedVersion and later
  bool dryRunInReadOnly = false;  // ToolRecord::dryRunInReadOnly
};

// Every row, in the order of the families' registration.
const std::vector<LegacyRow>& legacyCatalogue();
// The tool's row, or null when the catalogue has none.
const LegacyRow* legacyRow(std::string_view name);

}  // namespace tools

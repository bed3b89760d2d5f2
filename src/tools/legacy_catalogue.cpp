#include "tools/legacy_catalogue.h"

#include <map>
#include <string>

namespace tools {

namespace {

// One row per tool not yet declared as a record. Today every tool runs on
// every supported release.
const std::vector<LegacyRow>& rows() {
  // Built on the first call (thread-safe static initialisation) and never
  // changed, so rows and the string views into them live for the process.
  static const std::vector<LegacyRow> table = {
      {"query_boot_environments", "storage", kRead, {}},
      {"get_current_boot_environment", "storage", kRead, {}},
      {"delete_boot_environment", "storage", kDestructiveIdempotent, {}},
      {"query_scrub_schedules", "storage", kRead, {}},
      {"get_scrub_status", "storage", kRead, {}},
      {"create_scrub_schedule", "storage", kWrite, {}},
      {"run_scrub", "storage", kWrite, {}},
      {"delete_scrub_schedule", "storage", kDestructiveIdempotent, {}},
      {"query_pools", "storage", kRead, {}},
      {"query_datasets", "storage", kRead, {}},
      {"query_snapshots", "storage", kRead, {}},
      {"create_dataset", "storage", kWrite, {}},
      {"analyze_capacity", "storage", kRead, {}},
      {"get_pool_capacity_details", "storage", kRead, {}},
  };
  return table;
}

}  // namespace

const std::vector<LegacyRow>& legacyCatalogue() { return rows(); }

const LegacyRow* legacyRow(std::string_view name) {
  // Built on first use from the table above; the rows outlive the index.
  static const std::map<std::string_view, const LegacyRow*> index = [] {
    std::map<std::string_view, const LegacyRow*> byName;
    for (const LegacyRow& row : rows()) byName.emplace(row.name, &row);
    return byName;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace tools

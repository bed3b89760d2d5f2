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
      {"get_directory_service_status", "sharing", kRead, {}},
      {"query_directory_services", "sharing", kRead, {}},
      {"list_directory_certificates", "sharing", kRead, {}},
      {"refresh_directory_cache", "sharing", kWriteIdempotent, {}},
      {"configure_directory_service", "sharing", kDestructiveIdempotent, {}},
      {"leave_directory_service", "sharing", kDestructiveIdempotent, {}},
      {"query_pools", "storage", kRead, {}},
      {"query_datasets", "storage", kRead, {}},
      {"query_snapshots", "storage", kRead, {}},
      {"query_shares", "sharing", kRead, {}},
      {"create_dataset", "storage", kWrite, {}},
      {"create_smb_share", "sharing", kWrite, {}},
      {"create_nfs_share", "sharing", kWrite, {}},
      {"analyze_capacity", "storage", kRead, {}},
      {"get_pool_capacity_details", "storage", kRead, {}},
      {"query_apps", "apps", kRead, {}},
      {"get_app_config", "apps", kRead, {}},
      {"search_app_catalog", "apps", kRead, {}},
      {"get_app_catalog_details", "apps", kRead, {}},
      {"install_app", "apps", kWrite, {}},
      {"update_app", "apps", kDestructiveIdempotent, {}},
      {"upgrade_app", "apps", kDestructive, {}, true},
      {"start_app", "apps", kWriteIdempotent, {}},
      {"stop_app", "apps", kDestructiveIdempotent, {}},
      {"delete_app", "apps", kDestructiveIdempotent, {}},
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

#include "tools/catalogue.h"

#include <map>
#include <string>

namespace tools {

namespace {

// The classes the rows use. No tool overwrites data in place today, so the
// third member stays false throughout.
constexpr Safety kRead{Access::kRead, false, false};
constexpr Safety kWrite{Access::kWrite, false, false};
constexpr Safety kWriteIdempotent{Access::kWrite, true, false};
constexpr Safety kDestructive{Access::kDestructive, false, false};
constexpr Safety kDestructiveIdempotent{Access::kDestructive, true, false};

// One row per tool. A row whose range differs from the default names it in
// its fourth member; today every tool runs on every supported release.
const std::vector<CatalogueRow>& rows() {
  // Built on the first call (thread-safe static initialisation) and never
  // changed, so rows and the string views into them live for the process.
  static const std::vector<CatalogueRow> table = {
      {"system_info", "system", kRead, {}},
      {"system_health", "system", kRead, {}},
      {"check_updates", "system", kRead, {}},
      {"update_status", "system", kRead, {}},
      {"download_update", "system", kWrite, {}},
      {"apply_update", "system", kDestructive, {}},
      {"system_reboot", "system", kDestructive, {}},
      {"query_boot_environments", "storage", kRead, {}},
      {"get_current_boot_environment", "storage", kRead, {}},
      {"delete_boot_environment", "storage", kDestructiveIdempotent, {}},
      {"query_scrub_schedules", "storage", kRead, {}},
      {"get_scrub_status", "storage", kRead, {}},
      {"create_scrub_schedule", "storage", kWrite, {}},
      {"run_scrub", "storage", kWrite, {}},
      {"delete_scrub_schedule", "storage", kDestructiveIdempotent, {}},
      {"query_replications", "replication", kRead, {}},
      {"query_snapshot_tasks", "replication", kRead, {}},
      {"run_snapshot_task", "replication", kDestructive, {}},
      {"run_replication", "replication", kDestructive, {}},
      {"create_snapshot", "replication", kWrite, {}},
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
      {"query_vms", "system", kRead, {}},
      {"create_dataset", "storage", kWrite, {}},
      {"create_smb_share", "sharing", kWrite, {}},
      {"create_nfs_share", "sharing", kWrite, {}},
      {"analyze_capacity", "storage", kRead, {}},
      {"get_pool_capacity_details", "storage", kRead, {}},
      {"list_alerts", "system", kRead, {}},
      {"dismiss_alert", "system", kWriteIdempotent, {}},
      {"restore_alert", "system", kWriteIdempotent, {}},
      {"get_system_metrics", "system", kRead, {}},
      {"get_network_metrics", "system", kRead, {}},
      {"get_disk_metrics", "system", kRead, {}},
      {"get_arc_metrics", "system", kRead, {}},
      {"get_ups_metrics", "system", kRead, {}},
      {"query_apps", "apps", kRead, {}},
      {"get_app_config", "apps", kRead, {}},
      {"search_app_catalog", "apps", kRead, {}},
      {"get_app_catalog_details", "apps", kRead, {}},
      {"install_app", "apps", kWrite, {}},
      {"update_app", "apps", kDestructiveIdempotent, {}},
      {"upgrade_app", "apps", kDestructive, {}},
      {"start_app", "apps", kWriteIdempotent, {}},
      {"stop_app", "apps", kDestructiveIdempotent, {}},
      {"delete_app", "apps", kDestructiveIdempotent, {}},
      {"query_jobs", "system", kRead, {}},
      {"tasks_list", "tasks", kRead, {}},
      {"tasks_get", "tasks", kRead, {}},
  };
  return table;
}

}  // namespace

// A row that leaves min at zero runs on the oldest release the client supports.
const velmora::Version& VersionRange::lower() const { return min.IsZero() ? velmora::MinSupportedVersion : min; }

const std::vector<CatalogueRow>& catalogue() { return rows(); }

const CatalogueRow* catalogueRow(std::string_view name) {
  // Built on first use from the table above; the rows outlive the index.
  static const std::map<std::string_view, const CatalogueRow*> index = [] {
    std::map<std::string_view, const CatalogueRow*> byName;
    for (const CatalogueRow& row : rows()) byName.emplace(row.name, &row);
    return byName;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace tools

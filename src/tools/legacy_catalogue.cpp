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
      {"query_shares", "sharing", kRead, {}},
      {"create_smb_share", "sharing", kWrite, {}},
      {"create_nfs_share", "sharing", kWrite, {}},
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

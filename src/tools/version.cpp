#include "tools/version.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "tools/registry.h"
#include "velmora/client.h"

namespace tools {

namespace {

// Every tool of the catalogue; each row runs from MinSupportedVersion with
// no upper bound.
// clang-format off
constexpr std::string_view kCatalogue[] = {
    "system_info", "system_health", "check_updates", "update_status", "download_update", "apply_update",
    "system_reboot", "query_boot_environments", "get_current_boot_environment", "delete_boot_environment",
    "query_scrub_schedules", "get_scrub_status", "create_scrub_schedule", "run_scrub", "delete_scrub_schedule",
    "query_replications", "query_snapshot_tasks", "run_snapshot_task", "run_replication", "create_snapshot",
    "get_directory_service_status", "query_directory_services", "list_directory_certificates",
    "refresh_directory_cache", "configure_directory_service", "leave_directory_service", "query_pools",
    "query_datasets", "query_snapshots", "query_shares", "query_vms", "create_dataset", "create_smb_share",
    "create_nfs_share", "analyze_capacity", "get_pool_capacity_details", "list_alerts", "dismiss_alert",
    "restore_alert", "get_system_metrics", "get_network_metrics", "get_disk_metrics", "get_arc_metrics",
    "get_ups_metrics", "query_apps", "get_app_config", "search_app_catalog", "get_app_catalog_details",
    "install_app", "update_app", "upgrade_app", "start_app", "stop_app", "delete_app", "query_jobs", "tasks_list",
    "tasks_get"};
// clang-format on

struct rangeTable {
  rangeTable() {
    for (std::string_view name : kCatalogue) {
      rows.emplace(name, VersionRange{.min = velmora::MinSupportedVersion, .max = {}});
    }
  }
  std::shared_mutex mu;  // guards rows; taken for reading by every lookup
  std::map<std::string, VersionRange, std::less<>> rows;
};

rangeTable& toolVersionRanges() {
  static rangeTable table;
  return table;
}

// Tools that make no middleware call: their gate judges the cached version
// only, so they keep answering while the appliance is unreachable.
bool usesCachedVersionOnly(std::string_view name) { return name == "tasks_list" || name == "tasks_get"; }

}  // namespace

const velmora::Version& VersionRange::lower() const { return min.IsZero() ? velmora::MinSupportedVersion : min; }

VersionRange versionRangeOf(std::string_view name) {
  rangeTable& table = toolVersionRanges();
  std::shared_lock lock(table.mu);
  auto it = table.rows.find(name);
  if (it == table.rows.end()) return VersionRange{.min = velmora::MinSupportedVersion, .max = {}};
  return it->second;
}

std::optional<core::Error> versionRangeError(std::string_view name, const VersionRange& range,
                                             const velmora::Version& version) {
  const velmora::Version& lower = range.lower();
  if (version.Less(lower)) {
    return core::Error(
        fmt::format("tool {} is not available on Velmora {} (requires {} or later); nothing was executed", name,
                    version.String(), lower.String()));
  }
  if (range.max.IsZero()) return std::nullopt;
  if (range.max.Less(version)) {
    return core::Error(
        fmt::format("tool {} is not available on Velmora {} (requires {} or earlier); nothing was executed", name,
                    version.String(), range.max.String()));
  }
  return std::nullopt;
}

std::optional<core::Error> toolUnavailableError(std::string_view name, const velmora::Version& version) {
  return versionRangeError(name, versionRangeOf(name), version);
}

void Registry::checkVersion(const core::Context& ctx, std::string_view name) const {
  if (client_ == nullptr) return;
  velmora::VersionState v = usesCachedVersionOnly(name) ? client_->CachedServerVersion() : client_->SessionVersion(ctx);
  if (!v.loaded) return;
  // The error as it is: same text, and its typed record stays in the chain.
  if (v.err) throw core::Error(v.err->message(), v.err);
  if (v.version.Less(velmora::MinSupportedVersion)) {
    throw velmora::UnsupportedVersionError(v.version.Raw, v.version);
  }
  if (std::optional<core::Error> err = toolUnavailableError(name, v.version)) throw *err;
}

bool Registry::toolHiddenByVersion(std::string_view name) const {
  if (client_ == nullptr) return false;
  velmora::VersionState v = client_->CachedServerVersion();
  if (!v.loaded || v.err) return false;
  if (v.version.Less(velmora::MinSupportedVersion)) return false;
  return toolUnavailableError(name, v.version).has_value();
}

}  // namespace tools

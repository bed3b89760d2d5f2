#include "apps.h"

#include "appliance.h"
#include "query.h"

namespace sim {
namespace {

using core::Json;

std::vector<App> defaultApps() {
  App media;
  media.name = "mediaserver";
  media.version = "1.4.2";
  media.appVersion = "10.10.7";
  media.containers = {{"mediaserver", "running", "velmora/mediaserver:10.10.7"}};
  App sync;
  sync.name = "filesync";
  sync.state = "STOPPED";
  sync.upgradeAvailable = true;
  sync.version = "1.2.0";
  sync.appVersion = "1.29.2";
  return {media, sync};
}

// The rows as app.query returns them; container ids follow the table order.
Json appRows(const std::vector<App>& apps) {
  Json rows = Json::array();
  for (const App& app : apps) {
    std::string human = app.humanVersion.empty() ? app.appVersion + "_" + app.version : app.humanVersion;
    Json details = Json::array();
    for (const AppContainer& c : app.containers) {
      Json d = Json::object();
      if (!c.serviceName.empty()) d["service_name"] = c.serviceName;
      d["image"] = c.image;
      d["port_config"] = Json::array();
      d["state"] = c.state;
      d["volume_mounts"] = Json::array();
      d["id"] = "c0ffee" + std::to_string(rows.size()) + std::to_string(details.size());
      details.push_back(d);
    }
    Json row = {
        {"name", app.name},
        {"id", app.name},
        {"active_workloads",
         {{"containers", app.containers.size()},
          {"used_ports", Json::array()},
          {"container_details", details},
          {"volumes", Json::array()},
          {"images", Json::array()},
          {"networks", Json::array()}}},
        {"state", app.state},
        {"upgrade_available", app.upgradeAvailable},
        {"latest_version", app.upgradeAvailable ? app.version + "-next" : app.version},
        {"image_updates_available", false},
        {"custom_app", false},
        {"migrated", false},
        {"human_version", human},
        {"human_latest_version", app.upgradeAvailable ? human + "-next" : human},
        {"metadata",
         {{"name", app.name}, {"app_version", app.appVersion}, {"version", app.version}, {"train", "stable"}}},
        {"notes", nullptr},
        {"portals", Json::object()},
        {"version", app.version},
    };
    for (auto& [key, value] : app.extra.items()) row[key] = value;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

Apps::Apps() : apps([](const App& a) { return Json(a.name); }, defaultApps()) {}

std::shared_ptr<Apps> InstallApps(Appliance& appliance) {
  auto s = std::make_shared<Apps>();
  appliance.SetHandler("app.query",
                       [s](const Json& params, uint64_t) { return RunQuery(appRows(s->apps.Snapshot()), params); });
  return s;
}

}  // namespace sim

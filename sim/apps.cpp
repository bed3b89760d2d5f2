/*
 * Answers the app and catalog calls of the simulated appliance from one shared Apps state.
 * Lifecycle calls don't change an app outright: startAppJob puts an interim row in the app table,
 * and records the rows that success and failure bring under the id of a scripted job. settle later
 * reads how each job ended and writes the matching row. The handlers for queries, configurations,
 * upgrade summaries and lifecycle calls run it first, so they work on up-to-date rows. The two
 * catalog handlers read the tables as they stand.
 */
#include "apps.h"

#include "app_catalog.h"
#include "appliance.h"
#include "query.h"
#include "values.h"

namespace sim {
namespace {

using core::Json;

// Host-path storage as the app configurations hold it.
Json hostPath(const std::string& path) {
  return {{"type", "host_path"}, {"host_path_config", {{"acl_enable", false}, {"path", path}}}};
}

Json zqVolume(const std::string& dataset) {
  return {{"type", "zq_volume"}, {"zq_volume_config", {{"dataset_name", dataset}, {"acl_entries", Json::object()}}}};
}

// Shorthand for an app with a single service; apps with several containers write out their list.
std::vector<AppContainer> containers(const std::string& service, const std::string& state, const std::string& image) {
  return {{service, state, image}};
}

// One installed app in each state the tools tell apart, with secrets at
// several depths of their configurations.
std::vector<App> defaultApps() {
  // The app with a full version upgrade waiting: 1.4.2 can move to 1.5.0, and the changelog gives
  // its upgrade summary some text.
  App media;
  media.name = "mediaserver";
  media.version = "1.4.2";
  media.appVersion = "10.10.7";
  media.upgradeAvailable = true;
  media.latestVersion = "1.5.0";
  media.latestAppVersion = "10.11.0";
  media.description = "Streams your films, series and music to every screen in the house.";
  media.changelog = "## 10.11.0\n\n- Faster library scans\n- Fixed subtitles in the web player\n";
  media.containers = containers("mediaserver", "running", "velmora/mediaserver:10.10.7");
  media.portals = Json::array({{{"name", "Web UI"}, {"url", "http://192.168.1.10:8096/"}}});
  // Any secret added to or changed in these configurations has to be repeated in
  // PlantedAppSecrets, which is a separate list kept by hand. The media storage entry has its ACL
  // enabled, so its real path sits under "acl" and the outer "path" is empty.
  media.config = {
      {"TZ", "Europe/Berlin"},
      {"mediaserver",
       {{"claim_token", "claim-7Qk2xVb9Lm4Tz8Rw"},
        {"published_server_url", "https://media.example.lan"},
        {"additional_envs", Json::array({{{"name", "LOG_LEVEL"}, {"value", "info"}}})},
        {"admin", {{"username", "admin"}, {"password", "M3dia-Adm1n-Pa55"}}}}},
      {"run_as", {{"user", 568}, {"group", 568}}},
      {"network", {{"web_port", 8096}, {"host_network", false}}},
      {"storage",
       {{"config", hostPath("/mnt/tank/apps/mediaserver/config")},
        {"media",
         {{"type", "host_path"},
          {"host_path_config",
           {{"acl_enable", true}, {"acl", {{"path", "/mnt/tank/media"}, {"entries", Json::array()}}}, {"path", ""}}}}},
        {"transcode", zqVolume("transcode")},
        {"additional_storage", Json::array({{{"type", "smb"},
                                             {"mount_path", "/archive"},
                                             {"smb_config",
                                              {{"server", "192.168.1.20"},
                                               {"share", "archive"},
                                               {"username", "media"},
                                               {"password", "Smb-Arch1ve-S3cret"}}}}})}}},
      {"resources", {{"limits", {{"cpus", 4}, {"memory", 8192}}}}}};

  // A stopped app has no containers, which is also what app.stop leaves behind. Because an upgrade
  // is available as well, app.upgrade on this app gets past the version check and reaches the job
  // that fails for stopped apps.
  App sync;
  sync.name = "filesync";
  sync.state = "STOPPED";
  sync.upgradeAvailable = true;
  sync.version = "1.2.0";
  sync.appVersion = "1.29.2";
  sync.latestVersion = "1.3.0";
  sync.latestAppVersion = "1.30.0";
  sync.description = "Continuous peer-to-peer file synchronisation between devices.";
  sync.portals = Json::array({{{"name", "Web UI"}, {"url", "http://192.168.1.10:8384/"}}});
  sync.config = {{"TZ", "UTC"},
                 {"run_as", {{"user", 568}, {"group", 568}}},
                 {"network", {{"web_port", 8384}, {"host_network", false}}},
                 {"storage",
                  {{"config", hostPath("/mnt/tank/apps/filesync/config")},
                   {"additional_storage",
                    Json::array({{{"type", "host_path"},
                                  {"mount_path", "/data/photos"},
                                  {"host_path_config", {{"acl_enable", false}, {"path", "/mnt/tank/photos"}}}},
                                 {{"type", "host_path"},
                                  {"mount_path", "/data/documents"},
                                  {"host_path_config", {{"acl_enable", false}, {"path", "/mnt/tank/documents"}}}}})}}},
                 {"filesync", {{"gui", {{"user", "sync"}, {"auth", {{"api_key", "fs-ApiK3y-0d9c8b7a6f5e"}}}}}}}};

  // No job stands behind this state, so settle never moves the app on; it stays DEPLOYING until a
  // lifecycle call or another write to the table changes it. The same holds for the STOPPING app
  // below.
  App cloud;
  cloud.name = "cloudsuite";
  cloud.state = "DEPLOYING";
  cloud.version = "2.4.1";
  cloud.appVersion = "30.0.2";
  cloud.description = "Files, calendars and contacts in your own cloud.";
  cloud.containers = {{"cloudsuite", "starting", "velmora/cloudsuite:30.0.2"},
                      {"postgres", "running", "library/postgres:17.2"},
                      {"redis", "running", "library/redis:7.4"}};
  cloud.portals = Json::array({{{"name", "Web UI"}, {"url", "https://192.168.1.10:9001/"}}});
  cloud.config = {
      {"TZ", "UTC"},
      {"cloudsuite",
       {{"admin_user", "admin"},
        {"admin_password", "Cl0ud-Adm1n-Secret"},
        {"db", {{"postgres", {{"user", "cloud"}, {"password", "Pg-Cl0ud-Pa55word"}}}}},
        {"mail",
         Json::array({{{"host", "smtp.example.lan"},
                       {"port", 587},
                       {"credentials", {{"user", "cloud@example.lan"}, {"smtp_password", "Sm7p-Ma1l-Pass"}}}}})}}},
      {"network", {{"web_port", 9001}}},
      {"storage",
       {{"html", zqVolume("html")},
        {"data", hostPath("/mnt/tank/apps/cloudsuite/data")},
        {"postgres_data", hostPath("/mnt/tank/apps/cloudsuite/postgres")}}}};

  App db;
  db.name = "dbserver";
  db.state = "STOPPING";
  db.version = "1.1.4";
  db.appVersion = "17.2";
  db.description = "A relational database server for your other apps.";
  db.containers = containers("dbserver", "exited", "library/postgres:17.2");
  db.config = {{"run_as", {{"user", 999}, {"group", 999}}},
               {"dbserver", {{"user", "app"}, {"password", "Db-S3rver-Pa55"}, {"database", "app"}}},
               {"network", {{"web_port", 5432}}},
               {"storage", {{"data", hostPath("/mnt/fast/apps/dbserver/data")}}}};

  // Only newer images are available here, not a newer version, so an upgrade targets the current
  // 1.8.3 and the summary lists no versions. The empty changelog comes out as null in that
  // summary.
  App photos;
  photos.name = "photovault";
  photos.state = "CRASHED";
  photos.version = "1.8.3";
  photos.appVersion = "1.132.3";
  photos.train = "community";
  photos.imageUpdatesAvailable = true;
  photos.changelog = "";
  photos.containers = {{"server", "crashed", "velmora/photovault:1.132.3"},
                       {"machine-learning", "running", "velmora/photovault-ml:1.132.3"}};
  photos.portals = Json::array({{{"name", "Web UI"}, {"url", "http://192.168.1.10:30041/"}}});
  photos.config = {
      {"TZ", "UTC"},
      {"photovault", {{"db_password", "Ph0to-Db-Secret"}, {"jwt_secret", "jwt-9a8b7c6d5e4f3a2b"}}},
      {"storage",
       {{"uploads", hostPath("/mnt/tank/apps/photovault/uploads")}, {"library", hostPath("/mnt/tank/photos")}}}};

  // A custom app passes the upgrade check even without a newer version. Its volumes mix the short
  // string form with the object form, so readers of the configuration meet both in one array.
  App tools;
  tools.name = "toolbox";
  tools.version = "1.0.0";
  tools.appVersion = "1.0.0";
  tools.customApp = true;
  tools.imageUpdatesAvailable = true;
  tools.train = "";
  tools.containers = containers("toolbox", "running", "library/toolbox:latest");
  tools.config = {
      {"services",
       {{"toolbox",
         {{"image", "library/toolbox:latest"},
          {"environment", {{"API_TOKEN", "tbx-T0ken-5f4e3d2c1b0a"}, {"LOG_LEVEL", "debug"}}},
          {"volumes", Json::array({"/mnt/tank/media:/media",
                                   "named:/cache",
                                   {{"type", "bind"}, {"source", "/mnt/tank/tools"}, {"target", "/tools"}}})}}}}}};
  return {media, sync, cloud, db, photos, tools};
}

// An explicit latest version wins, even if no upgrade is flagged. Otherwise version 1.4.2 gives
// "1.4.2-next" with an upgrade available and plain "1.4.2" without one.
std::string latestVersion(const App& app) {
  if (!app.latestVersion.empty()) return app.latestVersion;
  return app.upgradeAvailable ? app.version + "-next" : app.version;
}
// Follows the same rule as latestVersion, so the two halves of a human-readable latest version
// agree on whether there is something newer.
std::string latestAppVersion(const App& app) {
  if (!app.latestAppVersion.empty()) return app.latestAppVersion;
  return app.upgradeAvailable ? app.appVersion + "-next" : app.appVersion;
}
// The app version comes first: app version 10.10.7 with version 1.4.2 reads "10.10.7_1.4.2". An
// explicit text replaces the derived one, and stays until it is cleared.
std::string humanVersion(const App& app) {
  return app.humanVersion.empty() ? app.appVersion + "_" + app.version : app.humanVersion;
}

// The row as app.query returns it; container ids follow the table order.
Json appRow(const App& app, size_t index, bool withConfig) {
  Json details = Json::array();
  for (const AppContainer& c : app.containers) {
    Json d = Json::object();
    if (!c.serviceName.empty()) d["service_name"] = c.serviceName;
    d["image"] = c.image;
    d["port_config"] = Json::array();
    d["state"] = c.state;
    d["volume_mounts"] = Json::array();
    // The size is read before the push, so containers count from 0: the app at index 2 gets
    // c0ffee20, c0ffee21 and so on. The ids depend on the app's position and may change when apps
    // are added or removed.
    d["id"] = "c0ffee" + std::to_string(index) + std::to_string(details.size());
    details.push_back(d);
  }
  const std::string human = humanVersion(app);
  const bool upgrade = app.upgradeAvailable;
  // The catalog name appears here, while "name" and "id" of the row carry the installed name; the
  // two differ when an app was installed under a name of its own.
  Json metadata = {{"name", app.catalogName.empty() ? app.name : app.catalogName},
                   {"app_version", app.appVersion},
                   {"version", app.version},
                   {"train", app.train}};
  if (!app.description.empty()) metadata["description"] = app.description;
  // With an upgrade from 1.4.2 to 1.5.0 and from app version 10.10.7 to 10.11.0,
  // human_latest_version is "10.11.0_1.5.0". Without an upgrade it repeats human_version,
  // including an explicit one.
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
      {"upgrade_available", upgrade},
      {"latest_version", latestVersion(app)},
      {"image_updates_available", app.imageUpdatesAvailable},
      {"custom_app", app.customApp},
      {"migrated", false},
      {"human_version", human},
      {"human_latest_version", upgrade ? latestAppVersion(app) + "_" + latestVersion(app) : human},
      {"metadata", metadata},
      {"notes", nullptr},
      {"portals", app.portals},
      {"version", app.version},
  };
  if (withConfig) row["config"] = app.config;
  // Merged last, so an extra field replaces a computed field of the same name, "config" included.
  for (auto& [key, value] : app.extra.items()) row[key] = value;
  return row;
}

// Whether the query options ask for each app's configuration.
bool retrieveConfig(const Json& params) {
  // The options are the second parameter, after the filters. Parameters of another shape simply
  // mean that no configuration was asked for.
  if (!params.is_array() || params.size() < 2 || !params[1].is_object()) return false;
  const Json extra = params[1].value("extra", Json::object());
  return extra.is_object() && extra.value("retrieve_config", false) == true;
}

// Applies the outcome of every lifecycle job that has ended: its app takes
// its new state (or leaves the table) on success, and its old state back on
// failure. Read before every app read, so the apps follow their jobs.
void settle(Apps& s, Appliance& appliance) {
  // The loop walks a copy of the job table, so erasing finished entries from the table does not
  // disturb it. For example, a running app being stopped shows STOPPING until its job reports
  // SUCCESS, and only then becomes STOPPED here.
  for (const AppJob& j : s.jobs.Snapshot()) {
    const std::optional<Json> job = appliance.JobObject(j.job);
    // A job the appliance no longer knows counts as aborted, so its app gets its old row back
    // instead of staying in the interim state.
    const std::string state = job ? job->value("state", "") : "ABORTED";
    if (state == "SUCCESS") {
      if (j.after) {
        s.apps.Set(*j.after);
      } else {
        // No row to bring means the job was a delete.
        s.apps.Erase(j.app);
      }
    } else if (state == "FAILED" || state == "ABORTED") {
      if (j.before) {
        s.apps.Set(*j.before);
      } else {
        // No row to return to means the app did not exist before the job, as with a create.
        s.apps.Erase(j.app);
      }
    } else {
      // The job has not ended, so its entry stays for a later call.
      continue;
    }
    // Dropping the entry makes each outcome apply once. If it stayed, every later read would write
    // the same row again and undo whatever happened to the app since.
    s.jobs.Erase(j.job);
  }
}

// A missing or non-string name becomes "", which requireApp then looks up like any other name, so
// the caller normally gets the not-found error.
std::string nameParam(const Json& params) {
  const Json first = FirstParam(params);
  return first.is_string() ? first.get<std::string>() : "";
}

// Hands out a copy, so callers can edit it freely; nothing changes in the table until they call
// Set. The dereference relies on Fail not returning.
App requireApp(Apps& s, const std::string& name) {
  std::optional<App> app = s.apps.Get(name);
  if (!app) Fail("ENOENT", "App '" + name + "' not found", 2);
  return *app;
}

Json queryApps(Apps& s, Appliance& appliance, const Json& params) {
  settle(s, appliance);
  const bool withConfig = retrieveConfig(params);
  Json rows = Json::array();
  // rows.size() is the index of the row about to be added. The ids are fixed before RunQuery
  // filters or sorts, so a container keeps the same id whichever query finds it.
  for (const App& app : s.apps.Snapshot()) rows.push_back(appRow(app, rows.size(), withConfig));
  return RunQuery(rows, params);
}

// The version an upgrade request names, checked against what the app can
// move to: "latest" (or nothing) is the newest catalog version.
std::string upgradeTarget(const App& app, const Json& params) {
  // A missing, empty or non-string app_version leaves this at "latest".
  std::string wanted = "latest";
  if (params.is_array() && params.size() > 1 && params[1].is_object()) {
    const Json v = params[1].value("app_version", Json("latest"));
    if (v.is_string() && !v.get<std::string>().empty()) wanted = v.get<std::string>();
  }
  // These apps can be redeployed with newer images even though their version stays the same.
  const bool imageOnly = app.customApp || app.imageUpdatesAvailable;
  if (!app.upgradeAvailable && !imageOnly) Fail("EINVAL", "No upgrade available for '" + app.name + "'", 22);
  // Callers compare this with app.version to tell the two kinds of upgrade apart: 1.4.2 with 1.5.0
  // available gives 1.5.0, while an app with only new images at 1.8.3 gives 1.8.3.
  const std::string target = app.upgradeAvailable ? latestVersion(app) : app.version;
  // Only one version is ever on offer. With 1.5.0 as the target, a request for "latest" or "1.5.0"
  // passes and one for "1.4.9" is refused.
  if (wanted != "latest" && wanted != target) {
    Fail("EINVAL", "No upgrade available for '" + app.name + "' to version '" + wanted + "'", 22);
  }
  return target;
}

// Does not settle the jobs itself, since it has no appliance to ask; its handler does that first.
Json upgradeSummary(Apps& s, const Json& params) {
  const App app = requireApp(s, nameParam(params));
  const std::string target = upgradeTarget(app, params);
  // For an image-only redeploy the target equals the installed version, so the app version stays
  // too and the list of available versions is empty.
  const bool versionUpgrade = target != app.version;
  const std::string targetApp = versionUpgrade ? latestAppVersion(app) : app.appVersion;
  Json versions = Json::array();
  if (versionUpgrade) versions.push_back({{"version", target}, {"human_version", targetApp + "_" + target}});
  return {{"latest_version", latestVersion(app)},
          {"latest_human_version", latestAppVersion(app) + "_" + latestVersion(app)},
          {"upgrade_version", target},
          {"upgrade_human_version", targetApp + "_" + target},
          {"changelog", app.changelog.empty() ? Json(nullptr) : Json(app.changelog)},
          {"available_versions_for_upgrade", versions}};
}

// A job that runs over three reads, and the app states around it.
int64_t startAppJob(Apps& s, Appliance& appliance, const std::string& method, const Json& params, const App& before,
                    const App& during, std::optional<App> after, std::optional<std::string> failure = std::nullopt) {
  // A successful job's result is the app's new row without its configuration, or true when the app
  // is removed. The row is built with index 0, so its container ids can differ from those in
  // app.query. This has to be built before after is moved into the job entry below.
  JobStep last = failure ? Failed(*failure, *failure) : Succeeded(after ? appRow(*after, 0, false) : Json(true));
  const int64_t id =
      appliance.AddJob(Script(method, params, {Running(10, "Working on " + before.name), Running(70), last}));
  // The interim row is visible to reads from here on. The entry below keeps both possible endings,
  // so settle needs nothing else to finish or undo the change.
  s.apps.Set(during);
  s.jobs.Set(AppJob{id, before.name, std::move(after), before});
  return id;
}

Json runLifecycle(Apps& s, Appliance& appliance, const std::string& method, const Json& params) {
  // Finished jobs have to be applied before the app is read, because this copy becomes the row a
  // failure restores and the base for the new one.
  settle(s, appliance);
  const App app = requireApp(s, nameParam(params));
  // One copy is what reads see while the job runs, the other is what its success leaves. The
  // branches below edit them separately.
  App during = app, after = app;
  if (method == "app.start") {
    during.state = "DEPLOYING";
    after.state = "RUNNING";
    for (AppContainer& c : during.containers) c.state = "starting";
    for (AppContainer& c : after.containers) c.state = "running";
    // Stopping cleared the container list, so a start has nothing to revive and makes up one
    // container named after the app, such as "velmora/filesync:latest".
    if (after.containers.empty()) after.containers = containers(app.name, "running", "velmora/" + app.name + ":latest");
    return startAppJob(s, appliance, method, params, app, during, after);
  }
  if (method == "app.stop") {
    during.state = "STOPPING";
    after.state = "STOPPED";
    after.containers.clear();
    return startAppJob(s, appliance, method, params, app, during, after);
  }
  // The app keeps its present row while the job runs; the missing new row makes settle remove it
  // on success.
  if (method == "app.delete") return startAppJob(s, appliance, method, params, app, app, std::nullopt);
  if (method == "app.update") {
    const Json options = params.is_array() && params.size() > 1 ? params[1] : Json::object();
    // The new values replace the members they name; the others stay.
    const Json values = options.value("values", Json::object());
    // The merge goes one level deep. Sending {"network": {"web_port": 9000}} replaces the whole
    // network member, so a host_network that was in it is gone unless the caller sends it again.
    for (const auto& [key, value] : values.items()) after.config[key] = value;
    return startAppJob(s, appliance, method, params, app, app, after);
  }
  // app.upgrade
  const std::string target = upgradeTarget(app, params);
  // The target is checked before this, so a stopped app with nothing to upgrade to fails at once
  // with EINVAL. One that has an upgrade gets a job id, and the refusal appears only as that job's
  // failure, with the app left as it was.
  if (app.state == "STOPPED") {
    return startAppJob(s, appliance, method, params, app, app, app,
                       "[EFAULT] Upgrading a stopped app is not supported; start it first");
  }
  // An image-only redeploy skips this and keeps both versions.
  if (target != app.version) {
    after.appVersion = latestAppVersion(app);
    after.version = target;
    // An explicit text would still show the old versions; once it is cleared, humanVersion builds
    // it from the new ones.
    after.humanVersion.clear();
  }
  after.upgradeAvailable = false;
  after.imageUpdatesAvailable = false;
  // With these empty and no upgrade flagged, latestVersion and latestAppVersion report what is now
  // installed.
  after.latestVersion.clear();
  after.latestAppVersion.clear();
  after.state = "RUNNING";
  for (AppContainer& c : after.containers) {
    c.state = c.serviceName == app.crashAfterUpgrade ? "crashed" : "running";
  }
  during.state = "DEPLOYING";
  for (AppContainer& c : during.containers) c.state = "starting";
  return startAppJob(s, appliance, method, params, app, during, after);
}

// app.create [{app_name, catalog_app, train, version, values}]: a job whose
// success installs the app from the catalog with those values.
Json createApp(Apps& s, Appliance& appliance, const Json& params) {
  // Settling before the name check frees the names of apps whose delete has succeeded or whose
  // create has failed.
  settle(s, appliance);
  const Json data = FirstParam(params);
  const std::string name = data.value("app_name", "");
  if (s.apps.Get(name)) Fail("EEXIST", "App '" + name + "' already exists", 17);
  const std::string train = data.value("train", "stable");
  const std::string from = data.value("catalog_app", "");
  // An unknown train falls back to an empty object and an unknown app to null, so both end in the
  // same ENOENT below.
  const Json details = s.catalog.value(train, Json::object()).value(from, Json());
  if (!details.is_object()) Fail("ENOENT", "App '" + from + "' not found in '" + train + "' train", 2);
  App app;
  app.name = name;
  // Kept apart from the name, so that availableApps still recognises the catalog app when it is
  // installed under another name.
  app.catalogName = from;
  app.train = train;
  app.version = details.value("latest_version", "1.0.0");
  app.appVersion = details.value("latest_app_version", "1.0.0");
  app.description = details.value("description", "");
  app.config = data.value("values", Json::object());
  app.containers = containers(name, "running", "velmora/" + from + ":" + app.appVersion);
  // Shown while the job runs. It already holds the name, so a second create under that name is
  // refused in the meantime.
  App placeholder = app;
  placeholder.state = "DEPLOYING";
  placeholder.containers = containers(name, "starting", "velmora/" + from + ":" + app.appVersion);
  // startAppJob takes the app's name from its before argument and records it as the row to
  // restore, so the placeholder is passed there and then removed from the entry on the next line.
  const int64_t id = startAppJob(s, appliance, "app.create", params, placeholder, placeholder, app);
  s.jobs.Update(Json(id), [](AppJob& j) { j.before.reset(); });  // a failed create leaves no app
  return id;
}

// Returns the configuration as stored, secrets included; nothing is masked here.
Json appConfig(Apps& s, Appliance& appliance, const Json& params) {
  settle(s, appliance);
  return requireApp(s, nameParam(params)).config;
}

Json availableApps(Apps& s, const Json& params) {
  const std::vector<App> installed = s.apps.Snapshot();
  Json rows = Json::array();
  for (const auto& [train, apps] : s.catalog.items()) {
    for (const auto& [name, details] : apps.items()) {
      bool isInstalled = false;
      for (const App& app : installed) {
        const std::string from = app.catalogName.empty() ? app.name : app.catalogName;
        // Both the name and the train have to match, so an app installed from "community" does not
        // mark one of the same name in "stable". Installed means present in the table, which
        // includes an app still being created.
        isInstalled = isInstalled || (from == name && app.train == train);
      }
      rows.push_back(CatalogRow(details, isInstalled));
    }
  }
  return RunQuery(rows, params);
}

Json appDetails(const Apps& s, const Json& params) {
  const std::string name = nameParam(params);
  std::string train = "stable";
  // The train is optional, and anything but a string leaves it at "stable".
  if (params.is_array() && params.size() > 1 && params[1].is_object()) {
    const Json t = params[1].value("train", Json("stable"));
    if (t.is_string()) train = t.get<std::string>();
  }
  const Json trainApps = s.catalog.value(train, Json::object());
  // The check has to come before the lookup, because indexing a const Json cannot supply a missing
  // key.
  if (!trainApps.contains(name)) Fail("ENOENT", "App '" + name + "' not found in '" + train + "' train", 2);
  return trainApps[name];
}

}  // namespace

// Both tables find their rows by the key these functions extract. The job table starts empty, so
// the default apps hold their states until something acts on them.
Apps::Apps()
    : apps([](const App& a) { return Json(a.name); }, defaultApps()),
      jobs([](const AppJob& j) { return Json(j.job); }, {}),
      catalog(DefaultCatalog()) {}

// Repeats the literals in defaultApps. A test searching for these strings can only notice a leaked
// secret that is listed here.
std::vector<std::string> PlantedAppSecrets() {
  return {"claim-7Qk2xVb9Lm4Tz8Rw", "M3dia-Adm1n-Pa55",     "Smb-Arch1ve-S3cret",    "fs-ApiK3y-0d9c8b7a6f5e",
          "Cl0ud-Adm1n-Secret",     "Pg-Cl0ud-Pa55word",    "Sm7p-Ma1l-Pass",        "Db-S3rver-Pa55",
          "Ph0to-Db-Secret",        "jwt-9a8b7c6d5e4f3a2b", "tbx-T0ken-5f4e3d2c1b0a"};
}

// Each handler holds a share of the state, so it lives as long as any handler does, even if the
// caller drops the returned pointer.
std::shared_ptr<Apps> InstallApps(Appliance& appliance) {
  auto s = std::make_shared<Apps>();
  Appliance* a = &appliance;  // the appliance owns the handlers, so it outlives them
  appliance.SetHandler("app.query", [s, a](const Json& params, uint64_t) { return queryApps(*s, *a, params); });
  appliance.SetHandler("app.config", [s, a](const Json& params, uint64_t) { return appConfig(*s, *a, params); });
  appliance.SetHandler("app.upgrade_summary", [s, a](const Json& params, uint64_t) {
    settle(*s, *a);
    return upgradeSummary(*s, params);
  });
  // Each handler keeps its own copy of the method name, which runLifecycle branches on. A name
  // added here without a branch of its own there would run as an upgrade.
  for (const char* method : {"app.start", "app.stop", "app.upgrade", "app.delete", "app.update"}) {
    appliance.SetHandler(method, [s, a, m = std::string(method)](const Json& params, uint64_t) {
      return runLifecycle(*s, *a, m, params);
    });
  }
  appliance.SetHandler("app.create", [s, a](const Json& params, uint64_t) { return createApp(*s, *a, params); });
  appliance.SetHandler("app.available", [s](const Json& params, uint64_t) { return availableApps(*s, params); });
  appliance.SetHandler("catalog.get_app_details", [s](const Json& params, uint64_t) { return appDetails(*s, params); });
  return s;
}

}  // namespace sim

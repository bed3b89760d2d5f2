// The apps area of the simulated appliance: the installed applications that
// app.query and app.config answer (one in each state: running, stopped,
// deploying, stopping, crashed), their upgrade summaries, the app jobs
// (app.create, app.start, app.stop, app.upgrade, app.delete) whose success settles the
// app into its new state, and the catalog (app_catalog.h). Appliance::SetApp,
// RemoveApp and Apps reach the same table. The tables lock themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "table.h"

namespace sim {

class Appliance;

struct AppContainer {
  std::string serviceName;        // "" = no service_name member
  std::string state = "running";  // running, starting, crashed, exited ...
  std::string image = "library/app:latest";
};

// One row of the app table, as app.query returns it.
struct App {
  std::string name;
  std::string state = "RUNNING";  // RUNNING, STOPPED, DEPLOYING, CRASHED ...
  bool upgradeAvailable = false;
  std::string version = "1.0.0";         // chart version
  std::string humanVersion;              // "" = "<app version>_<version>"
  std::string appVersion = "1.0.0";      // the packaged program's version
  std::vector<AppContainer> containers;  // active_workloads.container_details
  // The version an upgrade moves to; "" = version + "-next" (app version
  // likewise) when an upgrade is available.
  std::string latestVersion;
  std::string latestAppVersion;
  bool imageUpdatesAvailable = false;  // app.upgrade_summary offers an image-only redeploy
  bool customApp = false;
  std::string train = "stable";
  std::string catalogName;  // "" = name: the catalog app it was installed from
  std::string description;  // "" = metadata without description
  std::string changelog;    // of the upgrade summary
  // After a successful upgrade job the app comes back RUNNING with this
  // container crashed ("" = healthy).
  std::string crashAfterUpgrade;
  core::Json portals = core::Json::array();  // [{name, url}], as app.query lists them
  core::Json config = core::Json::object();  // what app.config returns
  core::Json extra = core::Json::object();   // more fields merged into the row
};

// A lifecycle job that is still running, and the app state its success
// brings (none: the app is removed).
struct AppJob {
  int64_t job = 0;
  std::string app;
  std::optional<App> after;
  std::optional<App> before;  // restored when the job fails (none: the app is removed)
};

struct Apps {
  Apps();  // the default state

  Table<App> apps;     // by name
  Table<AppJob> jobs;  // by job id
  // The catalog, read-only after construction: train -> app name -> what
  // catalog.get_app_details returns; app.available lists the same apps.
  const core::Json catalog;
};

// The secrets planted in the default apps' configurations (passwords,
// tokens, keys at several depths), for tests that prove none leaks.
std::vector<std::string> PlantedAppSecrets();

// Installs the app methods on appliance and returns the state they read.
std::shared_ptr<Apps> InstallApps(Appliance& appliance);

}  // namespace sim

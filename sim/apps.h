// The apps area of the simulated appliance: the app table that app.query
// answers (mediaserver running, filesync stopped with an upgrade), each App
// turned into the middleware's row when it is read. Appliance::SetApp,
// RemoveApp and Apps reach the same table. The table locks itself.
#pragma once

#include <memory>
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
  std::string version = "1.0.0";            // chart version
  std::string humanVersion;                 // "" = "<app version>_<version>"
  std::string appVersion = "1.0.0";         // the packaged program's version
  std::vector<AppContainer> containers;     // active_workloads.container_details
  core::Json extra = core::Json::object();  // more fields merged into the row
};

struct Apps {
  Apps();  // the default state

  Table<App> apps;  // by name
};

// Installs app.query on appliance and returns the state it reads.
std::shared_ptr<Apps> InstallApps(Appliance& appliance);

}  // namespace sim

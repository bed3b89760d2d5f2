// The areas of the simulated appliance, one file each: the data of an area
// sits in its own file as code, behind the tables of table.h, and nowhere
// else (a fixture file in sim/fixtures/ holds an area only when no code
// does, as sharing.json does today). The appliance's constructor installs
// every area once; tests shape an area through Appliance::State().
//
// A new area (a tool family's methods) is a copy of network.h/.cpp:
// sim/<area>.h with a struct of tables and Install<Area>(Appliance&),
// sim/<area>.cpp with its default rows and handlers, a line in
// sim/CMakeLists.txt, and a member of Areas with its line in InstallAreas.
#pragma once

#include <memory>

#include "apps.h"
#include "boot.h"
#include "network.h"
#include "reporting.h"
#include "storage.h"

namespace sim {

class Appliance;

struct Areas {
  std::shared_ptr<Apps> apps;
  std::shared_ptr<Storage> storage;
  std::shared_ptr<Boot> boot;
  std::shared_ptr<Network> network;
  std::shared_ptr<Reporting> reporting;
};

// Installs every area on appliance and returns their state.
Areas InstallAreas(Appliance& appliance);

}  // namespace sim

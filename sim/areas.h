// Every area of the simulated appliance, one file each: its default rows as
// code behind the tables of table.h, its handlers and Install<Area>. An area
// lives in code or, for fixed replies, in one file of sim/fixtures/, never
// both. The appliance's constructor installs them all, once.
// A new family's area is a copy of network.h/.cpp, plus a line in
// sim/CMakeLists.txt, a member of Areas and its line in InstallAreas.
#pragma once

#include <memory>

#include "apps.h"
#include "boot.h"
#include "network.h"
#include "replication.h"
#include "reporting.h"
#include "sharing.h"
#include "storage.h"
#include "system.h"
#include "vms.h"

namespace sim {

class Appliance;

struct Areas {
  std::shared_ptr<Apps> apps;
  std::shared_ptr<Storage> storage;
  std::shared_ptr<Boot> boot;
  std::shared_ptr<Network> network;
  std::shared_ptr<Reporting> reporting;
  std::shared_ptr<Replication> replication;
  std::shared_ptr<VMs> vms;
  std::shared_ptr<System> system;
  std::shared_ptr<Sharing> sharing;
};

// Installs every area on appliance and returns their state.
Areas InstallAreas(Appliance& appliance);

}  // namespace sim

// The virtual-machine area of the simulated appliance: the VM table that
// vm.query answers (with the query language), five machines in the states
// RUNNING, STOPPED and SUSPENDED, with disks, network adapters, CD-ROMs and
// displays whose passwords are set, as the middleware stores them. The
// table locks itself.
#pragma once

#include <memory>

#include "table.h"

namespace sim {

class Appliance;

struct VMs {
  VMs();  // the default state

  JsonTable vms;  // by "id"
};

// Installs vm.query on appliance and returns the state it reads.
std::shared_ptr<VMs> InstallVMs(Appliance& appliance);

}  // namespace sim

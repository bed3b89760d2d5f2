// The network area of the simulated appliance: two physical interfaces, igb0
// with its link up at 1000 Mb/s and igb1 with its link down, answered by
// interface.query. The reporting area names its interface graphs after this
// table. The table locks itself.
#pragma once

#include <memory>

#include "table.h"

namespace sim {

class Appliance;

struct Network {
  Network();  // the default state

  JsonTable interfaces;  // by "name"
};

// Installs the network methods on appliance and returns the state they share.
std::shared_ptr<Network> InstallNetwork(Appliance& appliance);

}  // namespace sim

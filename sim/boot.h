// The boot area of the simulated appliance: the boot environments (one
// active and activated, one protected, two deletable), answered by
// boot.environment.query; boot.environment.destroy removes one unless it is
// active, activated or protected. Creation times are relative to the system
// clock when the state is built. The table locks itself.
#pragma once

#include <memory>

#include "table.h"

namespace sim {

class Appliance;

struct Boot {
  Boot();  // the default state

  JsonTable environments;  // by "id"
};

// Installs the boot methods on appliance and returns the state they share.
std::shared_ptr<Boot> InstallBoot(Appliance& appliance);

}  // namespace sim

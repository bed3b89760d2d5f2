#include "areas.h"

namespace sim {

Areas InstallAreas(Appliance& appliance) {
  Areas areas;
  areas.apps = InstallApps(appliance);
  areas.storage = InstallStorage(appliance);
  areas.boot = InstallBoot(appliance);
  areas.network = InstallNetwork(appliance);
  areas.reporting = InstallReporting(appliance, areas.network);  // its interface graphs follow the network table
  areas.replication = InstallReplication(appliance, areas.storage);  // over the storage datasets and snapshots
  return areas;
}

}  // namespace sim

#include "families/register.h"

#include <string_view>
#include <vector>

#include "families/apps/apps.h"
#include "families/replication/replication.h"
#include "families/replication/replication_run.h"
#include "families/storage/boot.h"
#include "families/storage/capacity.h"
#include "families/storage/dataset.h"
#include "families/storage/pools.h"
#include "families/storage/scrub.h"

namespace families {

namespace {

// The families of the catalogue that have no code yet; their rows stand
// alone until they land, when they leave this list.
const std::vector<std::string_view> kUnbuiltFamilies = {"system", "sharing"};

}  // namespace

// The families register in this fixed order; the listing is sorted, so the
// order only decides which registration wins a name. A family joins at its
// row when its folder is built.
void registerTools(tools::Registry& registry) {
  tasks::Manager* manager = registry.taskManager();
  // 1 registerSystemTools
  tools::registerBootTools(registry);            // 2
  tools::registerScrubTools(registry, manager);  // 3
  tools::registerReplicationTools(registry);     // 4
  tools::registerReplicationRunTools(registry);  // 5
  // 6 registerDirectoryServiceTools
  tools::registerPoolTools(registry);   // 7
  tools::registerQueryTools(registry);  // 8
  // 9 query_shares: registry.addRead(tools::querySharesDefinition(), <the sharing family's handler>)
  // 10 registerVMTools
  tools::registerDatasetTools(registry);  // 11
  // 12 registerSMBShareTools
  // 13 registerNFSShareTools
  // 14 registerAlertTools
  // 15 registerMetricsTools
  tools::registerAppTools(registry);  // 16
  // 17 query_jobs: registry.addRead(tools::queryJobsDefinition(), <the system family's handler>)
  tools::registerCapacityTools(registry);  // 18
  registry.registerTaskTools();            // 19
}

std::unique_ptr<tools::Registry> NewRegistry(velmora::Client* client, tasks::Manager* manager) {
  auto registry = std::make_unique<tools::Registry>(client, manager);
  registerTools(*registry);
  registry->applySafety();
  registry->checkCatalogue(kUnbuiltFamilies);
  return registry;
}

}  // namespace families

#include "families/register.h"

#include "families/apps/apps.h"
#include "families/replication/replication.h"
#include "families/replication/replication_run.h"
#include "families/sharing/directory_payloads.h"
#include "families/sharing/directory_services.h"
#include "families/sharing/nfs.h"
#include "families/sharing/shares.h"
#include "families/sharing/smb.h"
#include "families/storage/boot.h"
#include "families/storage/capacity.h"
#include "families/storage/dataset.h"
#include "families/storage/pools.h"
#include "families/storage/scrub.h"
#include "families/system/alerts.h"
#include "families/system/jobs.h"
#include "families/system/metrics.h"
#include "families/system/system.h"
#include "families/system/vms.h"

namespace families {

// The families register in this fixed order; the listing is sorted, so the
// order only decides which registration wins a name. A family joins at its
// row when its folder is built.
//
// Each family hands over its tables of tool records.
void registerTools(tools::Registry& registry) {
  registry.add(tools::systemTools());            // 1
  registry.add(tools::bootTools());              // 2
  registry.add(tools::scrubTools());             // 3
  registry.add(tools::replicationTools());       // 4
  registry.add(tools::replicationRunTools());    // 5
  registry.add(tools::directoryServiceTools());  // 6
  registry.add(tools::poolTools());              // 7
  registry.add(tools::queryTools());             // 8
  registry.add(tools::shareTools());             // 9
  registry.add(tools::vmTools());                // 10
  registry.add(tools::datasetTools());           // 11
  registry.add(tools::smbShareTools());          // 12
  registry.add(tools::nfsShareTools());          // 13
  registry.add(tools::alertTools());             // 14
  registry.add(tools::metricsTools());           // 15
  registry.add(tools::appTools());               // 16
  registry.add(tools::jobTools());               // 17
  registry.add(tools::capacityTools());          // 18
  registry.add(tools::taskTools());              // 19
  // Refusals of configure_directory_service's argument names (row 6) point
  // to its retired flat form.
  registry.setArgumentErrorHint(tools::withMigrationHint);
}

std::unique_ptr<tools::Registry> NewRegistry(velmora::Client* client, tasks::Manager* manager) {
  auto registry = std::make_unique<tools::Registry>(client, manager);
  registerTools(*registry);
  registry->applySafety();
  return registry;
}

}  // namespace families

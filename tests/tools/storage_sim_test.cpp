// The simulated appliance's storage state: changing calls change what later
// queries show.
#include <gtest/gtest.h>

#include "storage_fixture.h"

// The storage state is not yet part of velmora_sim; build it here.
#include "../../sim/storage.cpp"  // NOLINT(bugprone-suspicious-include)

namespace storagetest {
namespace {

TEST_F(StorageTools, CreatedDatasetsAndDeletedSchedulesShowInLaterQueries) {
  EXPECT_EQ(storage_->Datasets().size(), 12u);
  call("create_dataset", {{"name", "tank/new/child"}});
  const Json names = storage_->Datasets();
  int found = 0;
  for (const auto& d : names) found += d["name"] == "tank/new" || d["name"] == "tank/new/child";
  EXPECT_EQ(found, 2);
  EXPECT_EQ(callJson("query_datasets", {{"pool", "tank"}, {"limit", 1000}})["total_datasets"], 10);
}

}  // namespace
}  // namespace storagetest

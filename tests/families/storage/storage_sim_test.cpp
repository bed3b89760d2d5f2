// The simulated appliance's storage state: changing calls change what later
// queries show.
#include <gtest/gtest.h>

#include "storage_fixture.h"

namespace storagetest {
namespace {

// Creating tank/new/child must also bring its missing parent tank/new into being, so one call adds
// two datasets.
TEST_F(StorageTools, CreatedDatasetsAndTheirAncestorsShowInLaterQueries) {
  // Guards the starting state that the total of 10 further down depends on.
  EXPECT_EQ(storage_->datasets.Snapshot().size(), 12u);
  call("create_dataset", {{"name", "tank/new/child"}});
  const Json names = storage_->datasets.Snapshot();
  int found = 0;
  for (const auto& d : names) found += d["name"] == "tank/new" || d["name"] == "tank/new/child";
  EXPECT_EQ(found, 2);
  EXPECT_EQ(callJson("query_datasets", {{"pool", "tank"}, {"limit", 1000}})["total_datasets"], 10);
}

}  // namespace
}  // namespace storagetest

namespace storagetest {
namespace {

// While the job runs, last_scrub already describes the running scan, so its state is SCANNING and
// not that of an earlier scrub.
TEST_F(StorageTools, AStartedScrubRunsUntilItsJobEnds) {
  const Json started = callJson("run_scrub", {{"pool", "backup"}});
  const Json running = callJson("get_scrub_status", {{"pool", "backup"}});
  EXPECT_EQ(running["pools"][0]["current_scrub"]["running"], true);
  EXPECT_EQ(running["pools"][0]["last_scrub"]["state"], "SCANNING");

  // Nothing finishes by itself here: the test moves the job to its end, and the next query must
  // show the pool following it.
  sim_.SetJobStep(started["job_id"].get<int64_t>(), 2);  // SUCCESS
  const Json done = callJson("get_scrub_status", {{"pool", "backup"}});
  EXPECT_EQ(done["pools"][0]["current_scrub"], (Json{{"running", false}}));
  EXPECT_EQ(done["pools"][0]["last_scrub"]["state"], "FINISHED");
  EXPECT_EQ(done["pools"][0]["last_scrub"]["days_ago"], 0);
  // Now recent: the next run is skipped.
  EXPECT_EQ(callJson("run_scrub", {{"pool", "backup"}})["scrub_started"], false);
}

// Deleting takes two calls: the first returns a confirmation token and the second hands it back.
TEST_F(StorageTools, DeletedBootEnvironmentsAndSchedulesAreGone) {
  const Json token = callJson("delete_boot_environment", {{"id", "25.04.2"}});
  call("delete_boot_environment", {{"id", "25.04.2"}, {"confirmation_token", token["confirmation_token"]}});
  EXPECT_EQ(boot_->environments.Snapshot().size(), 3u);
  // Even a dry run looks the environment up, so it refuses one that is gone.
  EXPECT_EQ(refusal("delete_boot_environment", {{"id", "25.04.2"}, {"dry_run", true}}),
            "boot environment '25.04.2' not found");
  call("create_scrub_schedule", {{"pool", "fast"}, {"schedule", {{"hour", "2"}}}});
  EXPECT_EQ(storage_->scrubSchedules.Snapshot().size(), 3u);
}

}  // namespace
}  // namespace storagetest

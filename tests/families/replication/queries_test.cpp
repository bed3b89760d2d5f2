// query_replications and query_snapshot_tasks through CallTool against the
// simulated appliance.
#include <gtest/gtest.h>

#include "replication_fixture.h"

namespace replicationtest {
namespace {

using Queries = ReplicationTools;

// Calls the two query tools through the registry and compares their JSON replies, and often the
// recorded middleware requests, with exact expectations. A test first shapes the simulated
// appliance by storing changed rows, replacing whole tables or overriding one method with a
// handler or fixed reply, then makes the call. Such an override stays in force for the rest of its
// test, so the order of the steps matters. Table edits use copies of existing rows, which keeps
// the fields a test does not care about realistic; manyRows does this in bulk, numbering its
// copies from 1.
Json manyRows(int n, const Json& like) {
  Json rows = Json::array();
  for (int i = 1; i <= n; ++i) {
    Json row = like;
    row["id"] = i;
    rows.push_back(row);
  }
  return rows;
}

// Uses the appliance's initial rows unchanged, so the expected texts depend on the simulator's
// four replication tasks and their order by id.
TEST_F(Queries, ReplicationsAreShapedWithoutCredentials) {
  const Json reply = callJson("query_replications");
  EXPECT_EQ(reply["count"], 4);
  EXPECT_EQ(reply["total_replications"], 4);
  EXPECT_FALSE(reply.contains("note"));
  EXPECT_FALSE(reply.contains("timezone_note"));
  // Pins the default page: no filters, ordered by id, at most 50 rows. The constructor clears the
  // request record, so entry 0 belongs to this call.
  EXPECT_EQ(sim_.RequestsFor("replication.query").at(0).params,
            core::Parse(R"([[], {"order_by": ["id"], "limit": 50}])"));

  const Json& shares = reply["replications"][0];
  EXPECT_EQ(shares["trigger"],
            "runs after periodic snapshot task(s) 1; it ships existing snapshots and does not create any");
  EXPECT_EQ(shares["bound_snapshot_tasks"], core::Parse(R"([{"id": 1, "dataset": "tank/shares", "recursive": true,
                             "naming_schema": "auto-%Y-%m-%d_%H-%M", "enabled": true}])"));
  EXPECT_EQ(shares["retention"], core::Parse(R"({"policy": "SOURCE"})"));
  // The key is present with a null value here, while restrict_schedule and current_job are left
  // out when there is nothing to show. Callers can see that difference, so both forms are checked.
  EXPECT_EQ(shares["schedule"], nullptr);
  EXPECT_FALSE(shares.contains("restrict_schedule"));
  EXPECT_FALSE(shares.contains("current_job"));
  EXPECT_EQ(shares["last_run"]["state"], "FINISHED");

  const Json& secure = reply["replications"][1];
  EXPECT_FALSE(secure.contains("ssh_credentials"));
  EXPECT_EQ(secure["ssh_connection_id"], 4);
  // Searches the text of the whole reply, so credential data copied to some other depth or key
  // would be found too.
  EXPECT_EQ(reply.dump().find("OffsiteHostKey"), std::string::npos);
  EXPECT_EQ(secure["trigger"], "runs on its own schedule");
  // Hour and minute are printed as the schedule holds them, without padding, hence 1:0 and not
  // 01:00.
  EXPECT_EQ(secure["schedule"]["human"], "Daily at 1:0");
  EXPECT_EQ(secure["retention"], core::Parse(R"({"policy": "CUSTOM", "lifetime_value": 4, "lifetime_unit": "WEEK"})"));
  EXPECT_EQ(secure["last_run"]["error"], "ssh: connect to host offsite.example port 22: Connection refused");
  EXPECT_EQ(secure["last_run"]["last_snapshot"], nullptr);

  EXPECT_EQ(reply["replications"][2]["trigger"], "manual only (auto is off)");
  EXPECT_EQ(reply["replications"][3]["last_run"]["reason"], "Target dataset 'backup/media' does not exist");
}

TEST_F(Queries, ReplicationTriggersSchedulesAndStates) {
  // Starts from a stored row and overrides the fields under test. The same local row is stored
  // again further down, so earlier changes carry over unless they are overwritten.
  Json row = replicationRow(1);
  row["auto"] = false;
  row["schedule"] = {{"minute", "0"}, {"hour", "2"},      {"dom", "*"},    {"month", "1,7"},
                     {"dow", "*"},    {"begin", "08:00"}, {"end", "18:00"}};
  // A schedule with five stars has no daily form and is shown as Custom. Its window of 00:00 to
  // 23:59 spans the day and adds no "only between" text, unlike 08:00 to 18:00 above.
  row["restrict_schedule"] = {{"minute", "*"}, {"hour", "*"},      {"dom", "*"},    {"month", "*"},
                              {"dow", "*"},    {"begin", "00:00"}, {"end", "23:59"}};
  row["lifetimes"] = {{{"lifetime_value", 1}}, {{"lifetime_value", 2}}};
  // The string in the middle must be dropped, and so must the lifetime_value of the last task. The
  // id 5.0 stays a fraction in the entry but reads "5" in the trigger text.
  row["periodic_snapshot_tasks"] = {{{"id", 3}}, "not a task", {{"id", 5.0}, {"lifetime_value", 9}}};
  // Two unusable entries come before 25 real ones. The list shows the first 20 usable texts, so it
  // starts at "warning 0", while the total of 27 counts what the middleware sent, 2 + 25.
  Json warnings = Json::array({"", 7});
  for (int i = 0; i < 25; ++i) warnings.push_back("warning " + std::to_string(i));
  row["state"] = {{"state", ""}, {"warnings", warnings}, {"progress", {{"snapshots_sent", 2}, {"other", 1}}}};
  row["job"] = {{"id", 77}, {"state", "RUNNING"}, {"progress", {{"percent", 40}, {"description", "Sending 1 of 2"}}}};
  setReplication(row);

  // Takes a copy, because the reply it is picked from is a temporary that ends with this
  // statement.
  const Json entry = callJson("query_replications", {{"task_id", 1}})["replications"][0];
  // With auto off, neither the row's own schedule nor its bound tasks matter to the trigger.
  EXPECT_EQ(entry["trigger"], "manual only (auto is off)");
  EXPECT_EQ(entry["schedule"]["human"], "Daily at 2:0 (months: 1,7), only between 08:00 and 18:00");
  EXPECT_EQ(entry["restrict_schedule"]["human"], "Custom: * * * * *");
  EXPECT_EQ(entry["bound_snapshot_tasks"], core::Parse(R"([{"id": 3}, {"id": 5.0}])"));
  EXPECT_EQ(entry["retention"]["additional_lifetimes"], 2);
  const Json& last = entry["last_run"];
  EXPECT_EQ(last["state"], "UNKNOWN");
  // Stops the test on a wrong size, since the next line indexes the list.
  ASSERT_EQ(last["warnings"].size(), 20u);
  EXPECT_EQ(last["warnings"][0], "warning 0");
  EXPECT_EQ(last["warnings_total"], 27);
  EXPECT_EQ(last["last_snapshot"], nullptr);
  EXPECT_EQ(last["progress"], core::Parse(R"({"snapshots_sent": 2})"));
  EXPECT_EQ(
      entry["current_job"],
      core::Parse(R"({"id": 77, "state": "RUNNING", "progress": {"percent": 40, "description": "Sending 1 of 2"}})"));

  // The row still has its own schedule, so this shows that bound snapshot tasks come before it in
  // the trigger text.
  row["auto"] = true;
  setReplication(row);
  EXPECT_EQ(callJson("query_replications", {{"task_id", 1}})["replications"][0]["trigger"],
            "runs after periodic snapshot task(s) 3, 5; it ships existing snapshots and does not create any");
  // Both sources of automatic runs are now gone while auto stays on, which has a text of its own.
  row["periodic_snapshot_tasks"] = Json::array();
  row["schedule"] = nullptr;
  setReplication(row);
  EXPECT_EQ(callJson("query_replications", {{"task_id", 1}})["replications"][0]["trigger"],
            "automatic, but has no schedule and no bound periodic snapshot task");
}

TEST_F(Queries, PagingLimitsAndCounts) {
  const Json like = replicationRow(1);
  repl_->replications.Replace(manyRows(1200, like));
  // The request for 5000 is cut to 1000 rows. The table holds 1200, so the page is full and the
  // total comes from a second query, the last one recorded.
  const Json capped = callJson("query_replications", {{"limit", 5000}});
  EXPECT_EQ(capped["count"], 1000);
  EXPECT_EQ(capped["total_replications"], 1200);
  EXPECT_EQ(capped["note"], "Showing 1000 of 1200 replication tasks (limited); limit was capped to 1000");
  EXPECT_EQ(sim_.RequestsFor("replication.query").back().params, core::Parse(R"([[], {"count": true}])"));

  // Without clearing, callsOf below would also count the two queries of the capped call.
  sim_.ClearRequests();
  repl_->replications.Replace(manyRows(3, like));
  const Json small = callJson("query_replications", {{"limit", 3}});
  EXPECT_EQ(small["count"], 3);
  EXPECT_EQ(small["total_replications"], 3);
  // Three rows for a limit of 3 fill the page, but the count also says 3, so nothing was left out
  // and no note is due.
  EXPECT_FALSE(small.contains("note"));
  EXPECT_EQ(callsOf("replication.query"), 2);  // the page was full, so the count ran

  // A full page whose count fails gives no total.
  sim_.SetHandler("replication.query", [like](const Json& params, uint64_t) -> Json {
    // Only the count query fails; the page query carries no count option and still gets its two
    // rows. The size is tested first because params[1] may not exist.
    if (params.size() > 1 && params[1].contains("count")) throw sim::MiddlewareError("EFAULT", "count failed");
    return manyRows(2, like);
  });
  // Two rows fill the limit of 2, so the total cannot be told from the page. The call still
  // succeeds: the total is omitted and the note says why.
  const Json unknown = callJson("query_replications", {{"limit", 2}});
  EXPECT_FALSE(unknown.contains("total_replications"));
  EXPECT_EQ(unknown["note"], "Replication task total is unknown; the count query failed");
}

TEST_F(Queries, RefusalsAndFallbacks) {
  EXPECT_EQ(refusal("query_replications", {{"task_id", 99}}), "replication task 99 not found");
  // The id decides here. A dataset that does have a task does not rescue an unknown task_id.
  EXPECT_EQ(refusal("query_snapshot_tasks", {{"task_id", 99}, {"dataset", "tank/shares"}}),
            "periodic snapshot task 99 not found");

  // Losing the time zone does not fail the query; times fall back to UTC, seen by the trailing Z.
  sim_.SetHandler("system.info", failing("EFAULT", "no info"));
  const Json utc = callJson("query_replications", {{"task_id", 1}});
  EXPECT_EQ(utc["timezone_note"], "NAS timezone unavailable; times are shown in UTC");
  EXPECT_EQ(utc["replications"][0]["last_run"]["datetime"].get<std::string>().back(), 'Z');

  // A reply of the wrong JSON type is refused with its type named, and is not taken for an empty
  // list.
  sim_.SetFixture("replication.query", "not rows");
  EXPECT_EQ(refusal("query_replications"),
            "failed to query replication tasks: unexpected result: reply is a string, not a list of objects");
  sim_.SetHandler("pool.snapshottask.query", failing("EFAULT", "database locked"));
  EXPECT_TRUE(refusal("query_snapshot_tasks")
                  .starts_with("failed to query periodic snapshot tasks: API error: "
                               "[EFAULT] database locked"));
}

TEST_F(Queries, SnapshotTasksShowCoverageAndBoundReplications) {
  const Json reply = callJson("query_snapshot_tasks");
  EXPECT_EQ(reply["count"], 3);
  EXPECT_EQ(reply["total_snapshot_tasks"], 3);
  const Json& shares = reply["snapshot_tasks"][0];
  EXPECT_EQ(shares["retention"]["human"], "2 week(s)");
  EXPECT_EQ(shares["schedule"]["human"], "Daily at 0:0");
  EXPECT_EQ(shares["bound_replications"], Json::array({1}));
  EXPECT_EQ(shares["last_snapshot"], shares["last_run"]["last_snapshot"]);
  const Json& coverage = shares["coverage"];
  // Cuts the 12 characters of "tank/shares@" from the full name, leaving the bare snapshot name
  // that coverage uses.
  const std::string name = shares["last_snapshot"].get<std::string>().substr(std::string("tank/shares@").size());
  EXPECT_EQ(coverage["datasets_covered"], 2);
  EXPECT_EQ(coverage["datasets"], Json::array({"tank/shares", "tank/shares/docs"}));  // media is excluded
  EXPECT_EQ(coverage["last_run_snapshot"], name);
  // The child docs has the snapshot and tank/shares itself does not, although the task's
  // last_snapshot names tank/shares. Coverage therefore follows the snapshots found, not the
  // task's record.
  EXPECT_EQ(coverage["datasets_with_last_run_snapshot"], 1);
  EXPECT_EQ(coverage["datasets_missing_last_run_snapshot"], Json::array({"tank/shares"}));
  EXPECT_EQ(coverage["note"], "1 covered dataset(s) have no @" + name +
                                  " snapshot: they were created (or un-excluded) after the last run, or that snapshot "
                                  "was removed. They have nothing for a replication of this task to send until the "
                                  "task runs again");
  // Plain tasks have no coverage; unbound ones an empty list.
  EXPECT_FALSE(reply["snapshot_tasks"][1].contains("coverage"));
  // An empty list means the lookup worked and found no replication. When the lookup fails the key
  // is absent, as a later test checks.
  EXPECT_EQ(reply["snapshot_tasks"][2]["bound_replications"], Json::array());
  EXPECT_EQ(reply["snapshot_tasks"][2]["last_snapshot"], nullptr);
  EXPECT_EQ(reply["snapshot_tasks"][2]["last_run"], core::Parse(R"({"state": "PENDING", "last_snapshot": null})"));

  const Json filtered = callJson("query_snapshot_tasks", {{"dataset", "tank/secure"}});
  EXPECT_EQ(filtered["dataset_filter"], "tank/secure");
  EXPECT_EQ(filtered["count"], 1);
  // The dataset filter is sent to the middleware as an equality, so a task on a parent or child
  // dataset is not matched.
  EXPECT_EQ(sim_.RequestsFor("pool.snapshottask.query").back().params,
            core::Parse(R"([[["dataset", "=", "tank/secure"]], {"order_by": ["id"], "limit": 50}])"));
}

TEST_F(Queries, CoverageCases) {
  Json task = snapshotTaskRow(1);
  // Three covered datasets, all without the last snapshot.
  task["exclude"] = Json::array();
  task["state"]["last_snapshot"] = "tank/shares@gone";
  setTask(task);
  // Reads row 1 back after the change above, so this copy and the next also have the empty exclude
  // list. The new ids 7 and 8 sort after the three initial tasks and land at indexes 3 and 4.
  Json second = snapshotTaskRow(1);
  second["id"] = 7;
  second["dataset"] = "tank/nowhere";
  setTask(second);
  Json third = snapshotTaskRow(1);
  third["id"] = 8;
  third["state"] = nullptr;
  setTask(third);

  const Json reply = callJson("query_snapshot_tasks");
  const Json& all = reply["snapshot_tasks"][0]["coverage"];
  EXPECT_EQ(all["datasets_covered"], 3);
  EXPECT_EQ(all["datasets_with_last_run_snapshot"], 0);
  // When no covered dataset has the snapshot, the usual note gets an extra sentence, because a
  // dataset removed during the read could look the same.
  EXPECT_EQ(all["note"],
            "3 covered dataset(s) have no @gone snapshot: they were created (or un-excluded) after the last run, or "
            "that snapshot was removed. They have nothing for a replication of this task to send until the task runs "
            "again. No covered dataset has it, which can also mean a dataset was removed while this was being read: "
            "query again to confirm");
  EXPECT_EQ(reply["snapshot_tasks"][3]["coverage"],
            core::Parse(R"({"datasets_covered": 0, "datasets": [], "note": "The task's dataset does not exist"})"));
  EXPECT_EQ(reply["snapshot_tasks"][4]["coverage"]["note"],
            "The task has no recorded last snapshot, so coverage of its last run cannot be checked");
  EXPECT_EQ(reply["snapshot_tasks"][4]["last_run"], core::Parse(R"({"state": "UNKNOWN"})"));
  // Three recursive tasks on one pool read its datasets once.
  EXPECT_EQ(callsOf("pool.dataset.query"), 1);
  // The pool in the filter is the first part of the tasks' dataset paths, which is what lets one
  // read serve them together.
  EXPECT_EQ(sim_.RequestsFor("pool.dataset.query")[0].params[0],
            core::Parse(R"([["type", "in", ["FILESYSTEM", "VOLUME"]], ["pool", "=", "tank"]])"));
}

TEST_F(Queries, CoverageOfManyDatasetsAndFailedLookups) {
  Json datasets = storage_->datasets.Snapshot();
  // Adds children c000 to c148 to the dataset table only, so they have no snapshots. With
  // tank/shares and its docs child that makes 2 + 149 = 151 covered datasets.
  for (int i = 0; i < 149; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "tank/shares/docs/c%03d", i);
    Json row = datasets[2];
    row["id"] = row["name"] = name;
    datasets.push_back(row);
  }
  storage_->datasets.Replace(datasets);
  const Json big = callJson("query_snapshot_tasks", {{"task_id", 1}})["snapshot_tasks"][0]["coverage"];
  EXPECT_EQ(big["datasets_covered"], 151);
  EXPECT_EQ(big["datasets"].size(), 100u);
  EXPECT_EQ(big["datasets_truncated"], true);
  // 150 datasets lack the snapshot, as only docs has it. This list is cut at 100 separately from
  // the list of covered datasets, with a flag of its own.
  EXPECT_EQ(big["datasets_missing_last_run_snapshot"].size(), 100u);
  EXPECT_EQ(big["datasets_missing_truncated"], true);
  // The look-up asks about every covered dataset, not the shown ones.
  EXPECT_EQ(sim_.RequestsFor("pool.snapshot.query").back().params[0][0][2].size(), 151u);

  sim_.SetHandler("pool.snapshot.query", failing("EFAULT", "snapshots unavailable"));
  const Json failed = callJson("query_snapshot_tasks", {{"task_id", 1}})["snapshot_tasks"][0]["coverage"];
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with(
      "snapshot lookup failed: API error: [EFAULT] snapshots unavailable"));
  // The failed lookup costs only the snapshot figures; what the dataset list already gave is kept
  // beside the error.
  EXPECT_EQ(failed["datasets_covered"], 151);
  sim_.SetFixture("pool.snapshot.query", Json{{"not", "a list"}});
  EXPECT_EQ(callJson("query_snapshot_tasks", {{"task_id", 1}})["snapshot_tasks"][0]["coverage"]["error"],
            "snapshot lookup returned an unexpected result");

  // The snapshot override is still in place, but the dataset list is needed first, so its error is
  // the one reported.
  sim_.SetHandler("pool.dataset.query", failing("EFAULT", "pool busy"));
  sim_.SetHandler("replication.query", failing("EFAULT", "replications unavailable"));
  const Json reply = callJson("query_snapshot_tasks");
  const Json& coverage = reply["snapshot_tasks"][0]["coverage"];
  // With no dataset list there is nothing to count, so the error must be the sole key.
  EXPECT_EQ(coverage.size(), 1u);
  EXPECT_TRUE(
      coverage["error"].get<std::string>().starts_with("dataset list unavailable: API error: [EFAULT] pool busy"));
  // Left out and not empty, since an empty list would claim that no replication is bound. The note
  // on the reply gives the reason.
  EXPECT_FALSE(reply["snapshot_tasks"][0].contains("bound_replications"));
  EXPECT_EQ(reply["note"], "bound replication tasks are unknown: replication.query failed");
}

}  // namespace
}  // namespace replicationtest

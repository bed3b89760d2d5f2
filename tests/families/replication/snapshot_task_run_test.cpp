// run_snapshot_task through CallTool against the simulated appliance, whose
// queued runs finish on the second read of the task.
#include "families/replication/snapshot_task_run.h"

#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "replication_fixture.h"

namespace replicationtest {
namespace {

using RunSnapshotTask = ReplicationTools;

// A dry run returns the plan and leaves the task alone. The whole warnings and planned_actions
// arrays are compared, so a warning that is added, dropped, reworded or moved fails here. Task 1
// is recursive, has allow_empty off, keeps snapshots for two weeks and is bound to replication 1;
// each of those settings has its own text or value in the expected reply.
TEST_F(RunSnapshotTask, PreviewListsCoverageWarningsAndReplications) {
  const Json preview = callJson("run_snapshot_task", {{"task_id", 1}, {"dry_run", true}});
  EXPECT_FALSE(preview.contains("status"));
  EXPECT_EQ(preview["current_state"]["datasets_covered"], 2);
  // The task names just tank/shares. The child tank/shares/docs is covered because the task is
  // recursive, which gives the count of 2 that the warnings, the action and the facts repeat.
  EXPECT_EQ(preview["current_state"]["datasets"], Json::array({"tank/shares", "tank/shares/docs"}));
  EXPECT_EQ(preview["current_state"]["replications_started_after"],
            core::Parse(R"([{"id": 1, "name": "shares to backup", "target_dataset": "backup/replica",
                             "retention_policy": "SOURCE"}])"));
  EXPECT_EQ(preview["current_state"]["snapshot_task"]["id"], 1);
  EXPECT_EQ(preview["warnings"],
            Json::array({"Creates one snapshot named from the schema 'auto-%Y-%m-%d_%H-%M' on each of 2 dataset(s) "
                         "now; it fails if a snapshot with that name already exists (for example the task already "
                         "ran this minute)",
                         "A real run does not create a job: the tool polls the snapshot task's state for up to about "
                         "2 minutes, then returns the result. If the run has not finished by then, it returns QUEUED; "
                         "check query_snapshot_tasks",
                         "allow_empty is off: a dataset with no changes since its previous snapshot of this task gets "
                         "no new snapshot",
                         "Retention: snapshots of this task older than 2 week(s) may be removed when the task runs",
                         "Replication task(s) 1 start when this task finishes and ship the new snapshot; they may "
                         "delete target snapshots per their retention policy"}));
  // Two datasets are covered, yet the plan has one step: the middleware is asked once to run the
  // task, and the recursion happens inside that run.
  EXPECT_EQ(
      preview["planned_actions"],
      core::Parse(R"js([{"step": 1, "description": "Run periodic snapshot task 1 on 'tank/shares' now (2 dataset(s))",
                             "operation": "snapshot", "target": "tank/shares",
                             "details": {"naming_schema": "auto-%Y-%m-%d_%H-%M", "recursive": true}}])js"));
  EXPECT_EQ(preview["confirm_summary"]["headline"], "Run periodic snapshot task 1 on tank/shares now");
  EXPECT_EQ(preview["confirm_summary"]["facts"],
            Json::array({"dataset: \"tank/shares\"", "recursive: true", "datasets covered: 2",
                         "naming schema: \"auto-%Y-%m-%d_%H-%M\"", "replications started after: \"1\""}));
  // Counting the recorded requests shows that the plan was built from reads, whatever the reply
  // text says.
  EXPECT_EQ(callsOf("pool.snapshottask.run"), 0);
}

// Follows one confirmed run to its end: the run is queued, the task is polled until it finishes,
// then the snapshots are read back to learn which datasets really got one.
TEST_F(RunSnapshotTask, RunIsFollowedAndReadBack) {
  // The row is taken before the run, because the run changes it and the last check needs the old
  // datetime.
  const Json before = snapshotTaskRow(1);
  const Json reply = confirmed("run_snapshot_task", {{"task_id", 1}});
  // The parameters are a positional list holding the bare id. at(0) throws if no run was recorded,
  // which also fails the test.
  EXPECT_EQ(sim_.RequestsFor("pool.snapshottask.run").at(0).params, Json::array({1}));
  EXPECT_EQ(reply["state"], "FINISHED");
  EXPECT_EQ(reply["queued"], true);
  EXPECT_EQ(reply["new_snapshot"], true);
  // The name is built from the time of the run, so its fixed prefix is checked and the actual
  // value is then reused to build the other expected texts.
  const std::string name = reply["snapshot_name"].get<std::string>();
  EXPECT_TRUE(name.starts_with("auto-")) << name;
  EXPECT_EQ(reply["snapshots_created_count"], 1);
  // Of the 2 covered datasets, docs got the snapshot and tank/shares had no change, so the count
  // is 1 and tank/shares moves to datasets_without_snapshot. The message repeats this as 1 of 2.
  EXPECT_EQ(reply["snapshots_created"], Json::array({"tank/shares/docs@" + name}));
  EXPECT_EQ(reply["datasets_without_snapshot"], Json::array({"tank/shares"}));
  EXPECT_EQ(reply["replications_started_after"], Json::array({"1"}));
  EXPECT_FALSE(reply.contains("warning"));
  EXPECT_EQ(reply["message"], "Periodic snapshot task 1 created @" + name +
                                  " on 1 of 2 covered dataset(s), read back from pool.snapshot.query; 1 dataset(s) "
                                  "have none (allow_empty is off, so unchanged datasets get no snapshot). Replication "
                                  "task(s) 1 now ship it; follow them with query_replications or query_jobs (method "
                                  "replication.run)");
  // The task's own state moved on, so a later query shows the run.
  const Json task = callJson("query_snapshot_tasks", {{"task_id", 1}})["snapshot_tasks"][0];
  // The task's state names tank/shares, although the read-back found no new snapshot on that
  // dataset. The state therefore gives the snapshot's name but not the datasets that have it,
  // which is why the reply relies on pool.snapshot.query.
  EXPECT_EQ(task["last_snapshot"], "tank/shares@" + name);
  EXPECT_NE(task["last_run"]["datetime"], before["state"]["datetime"]);
}

// Two separate signs are kept apart here: a later stamp says that the run finished, and a changed
// last_snapshot says that it made something new. With the first and not the second, the reply has
// new_snapshot false and the snapshots are not read back.
TEST_F(RunSnapshotTask, RunThatRecordsTheSameSnapshotCreatedNone) {
  // The run is stamped later but names the snapshot it named before.
  sim_.SetHandler("pool.snapshottask.query", [this](const Json& params, uint64_t) {
    Json rows = repl_->snapshotTasks.Query(params);
    // The stamp moves just after a run request has been recorded. Reads made before the run still
    // see the real row, which gives the tool an older stamp to compare with.
    if (!sim_.RequestsFor("pool.snapshottask.run").empty()) {
      for (auto& r : rows) r["state"]["datetime"] = {{"$date", 9e12}};
    }
    return rows;
  });
  const std::string last = snapshotTaskRow(1)["state"]["last_snapshot"].get<std::string>();
  const Json reply = confirmed("run_snapshot_task", {{"task_id", 1}});
  EXPECT_EQ(reply["new_snapshot"], false);
  // The state holds dataset@name while the reply carries the part after the '@'. The message
  // further down uses the full form.
  EXPECT_EQ(reply["snapshot_name"], last.substr(last.find('@') + 1));
  EXPECT_EQ(reply["message"], "Periodic snapshot task 1 ran, but its snapshot " + last +
                                  " already existed (corlanth treats an existing name as success only during a DST "
                                  "step-back), so this run created no new snapshot. Replication task(s) 1 still start "
                                  "after it");
  EXPECT_EQ(callsOf("pool.snapshot.query"), 0);  // no read-back
}

// The opposite of the partly covered run above: with allow_empty on, unchanged datasets get a
// snapshot too, so 2 of 2 are reported.
TEST_F(RunSnapshotTask, AllowEmptyTaskSnapshotsEveryDataset) {
  Json task = snapshotTaskRow(1);
  task["allow_empty"] = true;
  task.erase("lifetime_value");
  setTask(task);
  Json bound = replicationRow(1);
  bound["schedule"] = {{"minute", "0"}};  // a schedule of its own: it does not follow the task
  setReplication(bound);
  const Json reply = confirmed("run_snapshot_task", {{"task_id", 1}});
  EXPECT_EQ(reply["snapshots_created_count"], 2);
  // When there is nothing to report, the two lists are left out of the reply rather than sent
  // empty, and the message ends without the sentences about unchanged datasets and replications.
  EXPECT_FALSE(reply.contains("datasets_without_snapshot"));
  EXPECT_FALSE(reply.contains("replications_started_after"));
  EXPECT_EQ(reply["message"], "Periodic snapshot task 1 created @" + reply["snapshot_name"].get<std::string>() +
                                  " on 2 of 2 covered dataset(s), read back from pool.snapshot.query");
}

// The order is: argument range, existence of the task, then the blockers of an existing task,
// which are gathered into one message instead of stopping at the first.
TEST_F(RunSnapshotTask, RefusalsInTheirOrder) {
  // Id 0 fails the range check, while 42 passes it and fails the lookup. Without dry_run the same
  // lookup failure is wrapped in text saying that nothing was executed.
  EXPECT_EQ(refusal("run_snapshot_task", {{"task_id", 0}, {"dry_run", true}}),
            "invalid arguments for tool run_snapshot_task: task_id must be at least 1; nothing was executed");
  EXPECT_EQ(refusal("run_snapshot_task", {{"task_id", 42}, {"dry_run", true}}), "periodic snapshot task 42 not found");
  EXPECT_EQ(refusal("run_snapshot_task", {{"task_id", 42}}),
            "run_snapshot_task was NOT executed: periodic snapshot task 42 not found; nothing was executed");

  // Task 3 is already disabled in the simulated data. A missing dataset and a RUNNING state are
  // added so that three blockers hold at once, and the message must join them in that order.
  Json task = snapshotTaskRow(3);
  task["dataset"] = "fast/gone";
  task["state"]["state"] = "RUNNING";
  setTask(task);
  std::string message;
  const Json blocked = replyError("run_snapshot_task", {{"task_id", 3}, {"dry_run", true}}, &message);
  EXPECT_EQ(message,
            "periodic snapshot task 3 is disabled; Velmora does not run a disabled task; dataset 'fast/gone' of "
            "periodic snapshot task 3 does not exist; periodic snapshot task 3 is already running");
  EXPECT_EQ(blocked["status"], "blocked");
  EXPECT_EQ(blocked["planned_actions"], Json::array());
  // The same call without dry_run must be stopped as well; the count below covers both calls.
  replyError("run_snapshot_task", {{"task_id", 3}}, &message);
  EXPECT_EQ(callsOf("pool.snapshottask.run"), 0);

  // Without the dataset list the coverage cannot be stated, so this failed lookup refuses the
  // plan, unlike the replication lookup in the next test.
  sim_.SetHandler("pool.dataset.query", failing("EFAULT", "pool busy"));
  EXPECT_TRUE(refusal("run_snapshot_task", {{"task_id", 1}, {"dry_run", true}})
                  .starts_with("failed to list the task's datasets: API error: [EFAULT] pool busy"));
}

// The bound replications are extra information, so failing to list them must not stop the
// snapshot. The field is left out instead of being empty, since an empty list would claim that no
// replication starts.
TEST_F(RunSnapshotTask, FailedReplicationLookupOnlyWarns) {
  sim_.SetHandler("replication.query", failing("EFAULT", "replications unavailable"));
  const Json preview = callJson("run_snapshot_task", {{"task_id", 1}, {"dry_run", true}});
  EXPECT_FALSE(preview["current_state"].contains("replications_started_after"));
  EXPECT_EQ(preview["warnings"].back(),
            "Could not check which replication tasks start after this task (replication.query failed); bound "
            "automatic replications start when it finishes");
  const Json reply = confirmed("run_snapshot_task", {{"task_id", 1}});
  // After the real run the reply stays silent about replications too, as it has no list to name.
  EXPECT_EQ(reply["message"].get<std::string>().find("Replication"), std::string::npos);
}

TEST_F(RunSnapshotTask, RunsThatDoNotFinishOrFail) {
  // Never seen to finish within the wait.
  const Json original = snapshotTaskRow(2);
  // Zero does not mean that the run finishes at once: with this value the simulated run stays
  // RUNNING however often it is read.
  repl_->snapshotRunReads = 0;
  // A 30ms timeout with a 5ms interval makes the wait run out quickly. The timeout is also the
  // figure quoted in the message.
  registry_ = newRegistry(client_.get(), {30ms, 5ms});
  const Json queued = confirmed("run_snapshot_task", {{"task_id", 2}});
  // QUEUED is the tool's own result for a wait that ran out, while task_state passes on what the
  // task's row said at that time. Running out of time is a normal reply, not an error.
  EXPECT_EQ(queued["state"], "QUEUED");
  EXPECT_EQ(queued["task_state"], "RUNNING");
  EXPECT_EQ(queued["message"],
            "Periodic snapshot task 2 was queued, but its run was not seen to finish within 30ms. It may still be "
            "running: check query_snapshot_tasks task_id 2 (last_run and last_snapshot) before running it again");

  // A failed run with no error text.
  repl_->snapshotTaskRuns.Replace({});
  setTask(original);
  // The handler below asks whether a run was recorded. If the first part's request stayed in the
  // record, the ERROR stamp would already show before the new run, and no later stamp could mark
  // that run as finished.
  sim_.ClearRequests();
  sim_.SetHandler("pool.snapshottask.query", [this](const Json& params, uint64_t) {
    Json rows = repl_->snapshotTasks.Query(params);
    for (auto& r : rows) {
      if (sim_.RequestsFor("pool.snapshottask.run").empty()) continue;
      // ERROR with a later stamp ends the wait just as FINISHED does. The error text is empty so
      // that the fallback wording is used.
      r["state"] = {{"state", "ERROR"}, {"datetime", {{"$date", 9e12}}}, {"error", ""}};
    }
    return rows;
  });
  registry_ = newRegistry(client_.get(), kTestWait);
  EXPECT_EQ(confirmedRefusal("run_snapshot_task", {{"task_id", 2}}),
            "periodic snapshot task 2 failed: no error text was recorded");

  // Here the request to start is refused, so the text says "failed to run" instead of reporting a
  // run that failed.
  sim_.SetHandler("pool.snapshottask.run", failing("EPERM", "not allowed"));
  EXPECT_TRUE(confirmedRefusal("run_snapshot_task", {{"task_id", 2}})
                  .starts_with("failed to run periodic snapshot task 2: API error: [EPERM] not allowed"));
}

// Pins the wait used when the caller sets none. The preview's warning speaks of about 2 minutes,
// so that text and this default have to stay in step.
TEST(SnapshotTaskWaitDefaults, TwoMinutesAtOneSecond) {
  const tools::SnapshotTaskWait wait;
  EXPECT_EQ(wait.timeout, std::chrono::minutes(2));
  EXPECT_EQ(wait.interval, std::chrono::seconds(1));
  EXPECT_EQ(core::FormatDuration(wait.timeout), "2m0s");
}

// A run counts as finished when the state is FINISHED or ERROR and its stamp is strictly later
// than the one read before the run. Comparing stamps is needed because a task that ran earlier
// already reads FINISHED.
TEST(SnapshotTaskState, FinishedOnlyWhenStampedLater) {
  struct Case {
    const char* before;
    const char* after;
    bool want;
  };
  // Stamps come as a plain number or as {"$date": n}, and the two forms compare with each other:
  // 1000 to 2000 is finished, 1000 to 1000 is not. RUNNING at 5000 is not finished despite the
  // later stamp. A text date gives no usable stamp, so it is not finished either, while a task
  // with no earlier state is finished by a stamp of just 1.
  const std::vector<Case> cases = {
      {R"({"state": {"state": "FINISHED", "datetime": 1000}})", R"({"state": {"state": "FINISHED", "datetime": 2000}})",
       true},
      {R"({"state": {"state": "FINISHED", "datetime": 1000}})",
       R"({"state": {"state": "FINISHED", "datetime": {"$date": 2000}}})", true},
      {R"({"state": {"state": "FINISHED", "datetime": {"$date": 1000}}})",
       R"({"state": {"state": "FINISHED", "datetime": 1000}})", false},
      {R"({"state": {"state": "FINISHED", "datetime": 1000}})", R"({"state": {"state": "ERROR", "datetime": 1001}})",
       true},
      {R"({"state": {"state": "FINISHED", "datetime": 1000}})", R"({"state": {"state": "RUNNING", "datetime": 5000}})",
       false},
      {R"({})", R"({"state": {"state": "FINISHED", "datetime": "2024-01-01T00:00:00Z"}})", false},
      {R"({})", R"({"state": {"state": "FINISHED", "datetime": {"$date": 1}}})", true},
  };
  for (const auto& c : cases) {
    const tools::SnapshotTaskState before = tools::readSnapshotTaskState(core::Parse(c.before));
    EXPECT_EQ(tools::readSnapshotTaskState(core::Parse(c.after)).finishedAfter(before), c.want)
        << c.before << " -> " << c.after;
    // The state a plan hands to its execute step reads back the same.
    EXPECT_EQ(tools::SnapshotTaskState::fromJson(before.toJson()).datetimeMs, before.datetimeMs);
  }
}

}  // namespace
}  // namespace replicationtest

// run_replication through CallTool against the simulated appliance, its task
// followed by the task manager's poller, and the outcome hook on its own.
#include <gtest/gtest.h>

#include "replication_fixture.h"

namespace replicationtest {
namespace {

using RunReplication = ReplicationTools;

// The names of a dataset's snapshots in the storage table, oldest first.
std::vector<std::string> snapshotNames(const sim::Storage& storage, const std::string& dataset,
                                       const std::string& prefix) {
  // The group goes first in the pair so that sorting orders by it, with the name breaking ties. It
  // is converted to a number because the table keeps it as text, and as text "1000" would sort
  // before "900".
  std::vector<std::pair<long long, std::string>> found;
  for (const auto& r : storage.snapshots.Snapshot()) {
    // The dataset must be equal, so snapshots of child datasets are not mixed in.
    if (r["dataset"] == dataset && r["snapshot_name"].get<std::string>().starts_with(prefix)) {
      found.emplace_back(std::stoll(r["createtxg"].get<std::string>()), r["snapshot_name"].get<std::string>());
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// A dry run must show the plan, its warnings and the estimate without starting anything.
TEST_F(RunReplication, PreviewOfABoundPushEstimatesTheSend) {
  const std::vector<std::string> docs = snapshotNames(*storage_, "tank/shares/docs", "auto-");
  const std::string newest = "tank/shares/docs@" + docs.back();
  // The task last sent the snapshot before the newest one, so exactly one is left to send. Both
  // this line and back() rely on docs having at least two auto- snapshots.
  const std::string sent = "tank/shares/docs@" + docs[docs.size() - 2];
  const Json preview = callJson("run_replication", {{"task_id", 1}, {"dry_run", true}});
  const Json estimate = preview["current_state"]["estimate"];
  // The estimate is made on tank/shares/docs, the dataset of the last snapshot sent, although the
  // task's source is tank/shares. Comparing the whole object also catches an extra or missing key.
  EXPECT_EQ(
      estimate,
      core::Parse(Json({{"note",
                         "Estimate from one source dataset before the run; the run decides per dataset (children "
                         "included) and may send more or less"},
                        {"dataset", "tank/shares/docs"},
                        {"new_snapshots", 1},
                        {"would_send", true},
                        {"newest", newest},
                        {"summary", "1 snapshot(s) of tank/shares/docs newer than the last one sent (" + sent + ")"}})
                      .dump()));
  // Pins the listing to one dataset, the createtxg property and at most 5000 rows. That limit is
  // what the "only the first 5000" remark in a later test depends on.
  EXPECT_EQ(sim_.RequestsFor("pool.snapshot.query").at(0).params,
            core::Parse(R"([[["dataset", "=", "tank/shares/docs"]], {"extra": {"properties": ["createtxg"]},
                            "limit": 5000}])"));
  EXPECT_EQ(preview["current_state"]["replication"]["name"], "shares to backup");
  // The list is compared whole, so the order of the warnings is part of the expectation, as is the
  // absence of others.
  EXPECT_EQ(preview["warnings"],
            Json::array({"Bound to periodic snapshot task(s) 1: this run ships snapshots that already exist and "
                         "creates none. Run run_snapshot_task first to include current data",
                         "Retention SOURCE: after the transfer, target snapshots that no longer exist on the source "
                         "are deleted",
                         "A replication can run for hours; follow it with tasks_get instead of waiting"}));
  EXPECT_EQ(preview["planned_actions"][0]["description"],
            "Run replication task 1 ('shares to backup') now: PUSH tank/shares -> backup/replica");
  EXPECT_EQ(preview["planned_actions"][0]["target"], "backup/replica");
  EXPECT_EQ(preview["planned_actions"][0]["operation"], "replicate");
  // The action carries the same estimate as current_state, so the two cannot tell a reader
  // different things.
  EXPECT_EQ(preview["planned_actions"][0]["details"]["estimate"], estimate);
  EXPECT_EQ(preview["confirm_summary"]["headline"], "Run replication task 1 (shares to backup) now");
  // Facts are texts in which string values keep their JSON quotes and booleans have none.
  EXPECT_EQ(preview["confirm_summary"]["facts"],
            Json::array({"direction: \"PUSH\"", "source: \"tank/shares\"", "target: \"backup/replica\"",
                         "transport: \"LOCAL\"", "retention: \"SOURCE\"", "allow_from_scratch: false",
                         "estimate: \"1 snapshot(s) of tank/shares/docs newer than the last one sent (" + sent + ")\"",
                         "bound snapshot tasks (ships existing snapshots only): \"1\""}));
  // The preview has to leave the appliance alone, so no run request may be on record.
  EXPECT_EQ(callsOf("replication.run"), 0);
}

TEST_F(RunReplication, RunStartsAJobWhoseTaskReportsTheTransfer) {
  // Read before the run, so it names the snapshot the run is expected to send last.
  const std::string newest = "tank/shares/docs@" + snapshotNames(*storage_, "tank/shares/docs", "auto-").back();
  // Makes two calls: the first returns a confirmation token, and the second repeats the arguments
  // with it and starts the run.
  const Json reply = confirmed("run_replication", {{"task_id", 1}});
  EXPECT_EQ(sim_.RequestsFor("replication.run").at(0).params, Json::array({1}));
  // Two different ids follow: the middleware's job number, which steers the simulator, and the
  // task manager's text id, which tasks_get takes. The reply's task_id is the latter; the
  // replication's own id is in replication_task_id.
  const int64_t job = reply["job_id"].get<int64_t>();
  const std::string task = reply["task_id"].get<std::string>();
  EXPECT_EQ(reply["replication_task_id"], 1);
  EXPECT_EQ(reply["name"], "shares to backup");
  EXPECT_EQ(reply["started"], true);
  EXPECT_EQ(reply["task_status"], "working");
  EXPECT_EQ(reply["bound_snapshot_tasks"], Json::array({"1"}));
  EXPECT_EQ(reply["message"], "Replication task 1 started (job " + std::to_string(job) +
                                  "). Follow it with tasks_get task_id " + task +
                                  ": when it finishes, the task says whether anything was transferred and how many "
                                  "snapshots were sent. The task is bound to periodic snapshot task(s) 1: it ships "
                                  "existing snapshots and creates none.");
  // While the job runs, the task shows it; a second run is refused.
  const Json running = callJson("query_replications", {{"task_id", 1}})["replications"][0];
  EXPECT_EQ(running["last_run"]["state"], "RUNNING");
  EXPECT_EQ(running["current_job"]["id"], job);
  std::string message;
  // Even a dry run is refused while the job runs. The blocked reply itself is not needed here,
  // only its message.
  replyError("run_replication", {{"task_id", 1}, {"dry_run", true}}, &message);
  EXPECT_EQ(message, "replication task 1 is already running");

  // The job is moved on first and polled afterwards; the other way round the poll would still see
  // it running. Polling by hand spares the test from waiting for the manager's own timing.
  sim_.SetJobStep(job, 99);
  manager_->JobPoller().pollAllTasksSafely(core::Context::Background());
  const Json got = callJson("tasks_get", {{"task_id", task}});
  EXPECT_EQ(got["status"], "completed") << got.dump();
  EXPECT_EQ(got["statusMessage"],
            "Replication finished: sent 1 snapshot(s) across all source datasets and children, the last " + newest);
  // The count and sizes come from the job's progress text, which the outcome hook takes apart; the
  // last test feeds it such texts directly.
  EXPECT_EQ(got["result"]["snapshots_sent"], 1);
  EXPECT_EQ(got["result"]["last_source_size"], core::Parse(R"({"target_used": "0.6 GiB", "max_used": "3.0 GiB"})"));

  // The finished run moved the task on: nothing newer is left to send.
  const Json after = callJson("run_replication", {{"task_id", 1}, {"dry_run", true}})["current_state"];
  // The finished run has recorded its last snapshot on the replication row. The estimate starts
  // from that record, so it now finds nothing newer.
  EXPECT_EQ(after["replication"]["last_run"]["last_snapshot"], newest);
  EXPECT_EQ(after["estimate"]["summary"],
            "no new snapshots on tank/shares/docs; the run would most likely transfer nothing");
  // False is a definite answer here. An estimate that could not be made has null instead.
  EXPECT_EQ(after["estimate"]["would_send"], false);
}

// Starting the run succeeds even though the transfer will not. The failure only reaches the task
// through the poll.
TEST_F(RunReplication, FailedJobFailsItsTask) {
  const Json reply = confirmed("run_replication", {{"task_id", 2}});
  sim_.SetJobStep(reply["job_id"].get<int64_t>(), 99);
  manager_->JobPoller().pollAllTasksSafely(core::Context::Background());
  const Json got = callJson("tasks_get", {{"task_id", reply["task_id"]}});
  EXPECT_EQ(got["status"], "failed");
  // Looks for the middleware's reason inside the text, so the wording around it is left open.
  EXPECT_NE(got["statusMessage"].get<std::string>().find("Connection refused"), std::string::npos) << got.dump();
  // The replication row shows the same failure, independently of the task manager.
  EXPECT_EQ(callJson("query_replications", {{"task_id", 2}})["replications"][0]["last_run"]["state"], "ERROR");
}

TEST_F(RunReplication, BlockedPlansAndRefusals) {
  std::string message;
  // A blocked plan fails the call but still carries the full plan as JSON, so both the message and
  // the reply are looked at.
  const Json held = replyError("run_replication", {{"task_id", 4}, {"dry_run", true}}, &message);
  EXPECT_EQ(message, "replication task 4 is on hold: Target dataset 'backup/media' does not exist");
  EXPECT_EQ(held["status"], "blocked");
  // No estimate is made for a blocked plan. The object is empty, and the facts must not mention an
  // estimate either.
  EXPECT_EQ(held["current_state"]["estimate"], Json::object());
  for (const auto& fact : held["confirm_summary"]["facts"])
    EXPECT_FALSE(fact.get<std::string>().starts_with("estimate"));

  // Running and disabled on 25.10: both reasons, the running one first.
  Json row = replicationRow(1);
  row["state"]["state"] = "RUNNING";
  row["enabled"] = false;
  setReplication(row);
  replyError("run_replication", {{"task_id", 1}, {"dry_run", true}}, &message);
  EXPECT_EQ(message,
            "replication task 1 is already running; replication task 1 is disabled; Velmora 25.10 does not run a "
            "disabled replication task (enable it first, or upgrade: 26 and later run it)");
  // Covers the blocked plans above, both the held task and the running, disabled one.
  EXPECT_EQ(callsOf("replication.run"), 0);

  EXPECT_EQ(refusal("run_replication", {{"task_id", 77}, {"dry_run", true}}), "replication task 77 not found");
  // Three ways of finding no row get three texts: an unknown id above, a failed query here, and
  // below a reply that is not a list. None of them may pass for "not found".
  sim_.SetHandler("replication.query", failing("EFAULT", "database locked"));
  EXPECT_TRUE(refusal("run_replication", {{"task_id", 1}, {"dry_run", true}})
                  .starts_with("failed to query replication task: API error: [EFAULT] database locked"));
  sim_.SetFixture("replication.query", "nope");
  EXPECT_EQ(refusal("run_replication", {{"task_id", 1}, {"dry_run", true}}),
            "unexpected replication task result: reply is a string, not a list of objects");
}

TEST_F(RunReplication, DisabledTaskFollowsTheRelease) {
  // Returns the first warning that starts with this text, or an empty string if there is none, in
  // which case the comparisons below fail and show it.
  const auto disabledWarning = [this] {
    const Json preview = callJson("run_replication", {{"task_id", 3}, {"dry_run", true}});
    for (const auto& w : preview["warnings"]) {
      if (w.get<std::string>().starts_with("The task is disabled")) return w.get<std::string>();
    }
    return std::string();
  };
  // Release 26 runs a disabled task.
  sim_.SetVersion("26.04.0");
  // The fixture's constructor already had this client read the release, so changing the
  // simulator's version is not enough. The connection is closed and the release read again.
  client_->Close();
  client_->RequireSupportedVersion(core::Context::Background());
  EXPECT_EQ(disabledWarning(),
            "The task is disabled; on this Velmora version (26 or later) a manual run still runs it");
  // A pull cannot be estimated here.
  const Json estimate = callJson("run_replication", {{"task_id", 3}, {"dry_run", true}})["current_state"]["estimate"];
  // Null says that the answer is unknown. False would wrongly claim that there is nothing to send.
  EXPECT_EQ(estimate["would_send"], nullptr);
  EXPECT_EQ(estimate["reason"], "the source is on the remote system, so new snapshots cannot be counted here");
  EXPECT_FALSE(estimate.contains("dataset"));

  // A client that never read the release does not know.
  other_ = newClient();
  registry_ = newRegistry(other_.get(), kTestWait);
  // Drops what was recorded up to here, so the system.info count below belongs to the preview
  // alone.
  sim_.ClearRequests();
  // The appliance now runs 26, yet the warning covers both releases. That shows the plan uses what
  // the client already knows and does not look it up.
  EXPECT_EQ(disabledWarning(),
            "The task is disabled: Velmora 25.10 refuses to run it, while 26 and later still run it manually (the "
            "Velmora version is unknown here)");
  EXPECT_EQ(callsOf("system.info"), 1);  // only the plan's time zone; the release is not read
}

TEST_F(RunReplication, EstimateCases) {
  // Never replicated: every matching snapshot of the first source.
  const Json first = callJson("run_replication", {{"task_id", 2}, {"dry_run", true}});
  EXPECT_EQ(first["current_state"]["estimate"]["summary"],
            "never replicated: an initial send of up to 1 snapshot(s) of tank/secure");
  // Task 2 differs from task 1 in its retention and in allow_from_scratch, and has no bound tasks,
  // so each difference shows as a changed, added or absent warning.
  EXPECT_EQ(first["warnings"],
            Json::array({"Retention CUSTOM: after the transfer, target snapshots older than 4 week(s) are deleted",
                         "allow_from_scratch is on: if source and target share no snapshot, the target dataset's data "
                         "is destroyed and replicated from scratch",
                         "A replication can run for hours; follow it with tasks_get instead of waiting"}));

  Json row = replicationRow(1);
  // Names a snapshot that is not in the storage table, so the newer ones cannot be told from the
  // older. The estimate gives a reason and no count.
  row["state"]["last_snapshot"] = "tank/shares/docs@auto-gone";
  setReplication(row);
  EXPECT_EQ(callJson("run_replication", {{"task_id", 1}, {"dry_run", true}})["current_state"]["estimate"]["reason"],
            "the last snapshot sent (tank/shares/docs@auto-gone) is no longer on the source; the run looks for another "
            "common snapshot");

  Json media = replicationRow(4);
  // Task 4 starts out on hold, and a held task gets no estimate. Setting it to FINISHED lets the
  // plan reach the check for a naming rule.
  media["state"] = {{"state", "FINISHED"}};
  setReplication(media);
  EXPECT_EQ(callJson("run_replication", {{"task_id", 4}, {"dry_run", true}})["current_state"]["estimate"]["reason"],
            "the task has no naming schema or name pattern to count snapshots with");

  // Two snapshots share the greatest group: the first listed is the newest.
  Json snapshots = Json::array();
  // Only the three auto- names fit the task's schema; "other" shares group 900 but must not be
  // counted. Of the two matching names in group 900, the 2031 one is listed first and has to win.
  for (const char* name : {"auto-2000-01-01_00-00", "auto-2031-01-01_00-00", "auto-2030-01-01_00-00", "other"}) {
    Json s = sim::SnapshotRow("tank/secure", name, 0, 0);
    s["createtxg"] = std::string(name) == "auto-2000-01-01_00-00" ? "5" : "900";
    snapshots.push_back(s);
  }
  storage_->snapshots.Replace(snapshots);
  const Json tie = callJson("run_replication", {{"task_id", 2}, {"dry_run", true}})["current_state"]["estimate"];
  // The task was never replicated, so the group 5 snapshot counts as new as well: 1 + 2 = 3.
  EXPECT_EQ(tie["new_snapshots"], 3);
  EXPECT_EQ(tie["newest"], "tank/secure@auto-2031-01-01_00-00");

  sim_.SetHandler("pool.snapshot.query", [](const Json&, uint64_t) {
    Json rows = Json::array();
    // Fills the limit of 5000 exactly, which makes the estimate admit that it may not have seen
    // everything. No "manual" name fits the schema, so the count is still zero.
    for (int i = 0; i < 5000; ++i) rows.push_back({{"snapshot_name", "manual"}, {"createtxg", "1"}});
    return rows;
  });
  const Json many = callJson("run_replication", {{"task_id", 2}, {"dry_run", true}})["current_state"]["estimate"];
  EXPECT_EQ(many["note"],
            "Estimate from one source dataset before the run; the run decides per dataset (children included) and may "
            "send more or less; only the first 5000 source snapshots were checked");
  // With zero matches the "initial send" wording gives way to "no new snapshots", although the
  // task was never replicated.
  EXPECT_EQ(many["summary"], "no new snapshots on tank/secure; the run would most likely transfer nothing");

  // A failed listing must not fail the preview. The estimate turns to null with the reason, and
  // the rest of the plan is still returned.
  sim_.SetHandler("pool.snapshot.query", failing("EFAULT", "snapshots unavailable"));
  const Json failed = callJson("run_replication", {{"task_id", 2}, {"dry_run", true}})["current_state"]["estimate"];
  EXPECT_EQ(failed["would_send"], nullptr);
  EXPECT_TRUE(failed["reason"].get<std::string>().starts_with(
      "source snapshots could not be listed: API error: [EFAULT] snapshots unavailable"));
}

TEST_F(RunReplication, RunWithoutATaskManagerPointsToTheQueries) {
  // The fixture's registry has a task manager, so this test builds one of its own without it, on
  // the same client. The steps are the fixture's: tools are added first, then applySafety is
  // called.
  tools::Registry bare(client_.get(), nullptr);
  bare.add(tools::replicationRunTools(kTestWait));
  bare.applySafety();
  Json args = {{"task_id", 1}};
  // The call on the right is evaluated before the key is created on the left, so the first call
  // goes out without a token and gets one back. The next call sends the completed arguments.
  args["confirmation_token"] =
      core::Parse(bare.CallTool(core::Context::Background(), "run_replication", args).Text())["confirmation_token"];
  const Json reply = core::Parse(bare.CallTool(core::Context::Background(), "run_replication", args).Text());
  // With no manager there is no task to follow, so the key is absent and the message names the
  // query tools instead of tasks_get.
  EXPECT_FALSE(reply.contains("task_id"));
  EXPECT_EQ(reply["message"], "Replication task 1 started (job " + std::to_string(reply["job_id"].get<int64_t>()) +
                                  "). Follow it with query_jobs (method replication.run) or query_replications "
                                  "task_id 1. The task is bound to periodic snapshot task(s) 1: it ships existing "
                                  "snapshots and creates none.");

  // The middleware accepts the call but returns null where a job id is expected. The tool must not
  // report a start it cannot prove. From here on the fixture's registry is used again, with task
  // 2, which this test has not started.
  sim_.SetHandler("replication.run", [](const Json&, uint64_t) { return Json(nullptr); });
  EXPECT_EQ(confirmedRefusal("run_replication", {{"task_id", 2}}),
            "replication task 2 returned no job id; nothing was confirmed started");
  // Both texts of the record take the task's id.
  sim_.SetHandler("replication.run", failing("EBUSY", "target is busy"));
  const std::string refused = confirmedRefusal("run_replication", {{"task_id", 2}});
  // A result of 0 means the text begins with this prefix; the middleware's own reason is then
  // looked for separately.
  EXPECT_EQ(refused.rfind("failed to run replication task 2: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("target is busy"), std::string::npos) << refused;
}

// The outcome hook is called directly with finished job records, so texts the simulator does not
// produce can be tried without an appliance.
TEST(ReplicationOutcome, ReadsTheLastProgressText) {
  struct Case {
    const char* job;
    std::string message;
    const char* result;
  };
  // The text "Sending 3 of 4: tank/data@auto-1 [total 1.2 GiB of 3 GiB]" gives 3 sent, 4 planned,
  // the last snapshot and the two sizes. The bracket is optional, and the remark on retries
  // appears only when the planned count is above the sent one. A missing or null description means
  // nothing was sent, while a text that cannot be read gives transferred null and is quoted back.
  const std::vector<Case> cases = {
      {R"({"progress": {"description": "Sending 3 of 4: tank/data@auto-1 [total 1.2 GiB of 3 GiB]"}})",
       "Replication finished: sent 3 snapshot(s) across all source datasets and children, the last tank/data@auto-1 (4 "
       "were planned; a planned count above the sent count usually means an attempt failed and was retried)",
       R"({"transferred": true, "snapshots_sent": 3, "snapshots_planned": 4, "last_snapshot_sent": "tank/data@auto-1",
           "count_note": "Counts are snapshot sends across all source datasets and children of the run; with a name pattern (name_regex) one incremental send can carry intermediate snapshots too",
           "last_source_size": {"target_used": "1.2 GiB", "max_used": "3 GiB"}})"},
      {R"({"progress": {"description": "Sending 2 of 2: tank/a@x"}})",
       "Replication finished: sent 2 snapshot(s) across all source datasets and children, the last tank/a@x",
       R"({"transferred": true, "snapshots_sent": 2, "snapshots_planned": 2, "last_snapshot_sent": "tank/a@x",
           "count_note": "Counts are snapshot sends across all source datasets and children of the run; with a name pattern (name_regex) one incremental send can carry intermediate snapshots too"})"},
      {R"({"progress": {"description": null}})",
       "Replication finished: no new snapshots on tank/a, tank/b; nothing transferred",
       R"({"transferred": false, "snapshots_sent": 0})"},
      {R"({"state": "SUCCESS"})", "Replication finished: no new snapshots on tank/a, tank/b; nothing transferred",
       R"({"transferred": false, "snapshots_sent": 0})"},
      {R"({"progress": {"description": "Cleaning up \"old\" snapshots"}})",
       R"(Replication finished; could not determine what was transferred (progress text: "Cleaning up \"old\" snapshots"))",
       R"({"transferred": null, "progress_description": "Cleaning up \"old\" snapshots"})"},
      // A count beyond 64 bits is not read as a count.
      {R"({"progress": {"description": "Sending 99999999999999999999 of 1: tank/a@x"}})",
       R"(Replication finished; could not determine what was transferred (progress text: "Sending 99999999999999999999 of 1: tank/a@x"))",
       R"({"transferred": null, "progress_description": "Sending 99999999999999999999 of 1: tank/a@x"})"},
      {R"({"progress": {"description": 42}})",
       R"(Replication finished; could not determine what was transferred (progress text: "42"))",
       R"({"transferred": null, "progress_description": "42"})"},
  };
  // The source names are bound once and appear only in the "nothing transferred" message; the
  // dataset in the other messages comes from the progress text.
  const tasks::JobOutcome outcome = tools::replicationOutcome({"tank/a", "tank/b"});
  for (const auto& c : cases) {
    const tasks::JobOutcomeResult got = outcome(core::Parse(c.job));
    EXPECT_EQ(got.message, c.message) << c.job;
    EXPECT_EQ(core::Parse(got.result.dump()), core::Parse(c.result)) << c.job;
  }
  // Both inputs are empty here: a job without progress counts as nothing transferred, and without
  // source names the message falls back to "the source".
  EXPECT_EQ(tools::replicationOutcome({})(Json::object()).message,
            "Replication finished: no new snapshots on the source; nothing transferred");
}

}  // namespace
}  // namespace replicationtest

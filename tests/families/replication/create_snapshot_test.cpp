// create_snapshot through CallTool against the simulated appliance.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "replication_fixture.h"

namespace replicationtest {
namespace {

using CreateSnapshot = ReplicationTools;

// Runs create_snapshot against the simulated appliance, from argument checks through dry-run
// warnings to real creation and the read-back of a recursive snapshot. Each call looks up the
// dataset, gathers warnings from the snapshot and replication tasks, refuses a name that is
// already taken, and only then creates. The tests steer this by editing the stored rows or
// replacing method handlers. A replaced handler stays in force for the later calls of its test, so
// the order of those steps matters. Warning lists are compared whole, which fixes their order as
// well as their text.
constexpr const char* kSpaceWarning =
    "The snapshot keeps the blocks it references: space they use is not freed while it exists";
// Takes the place of the retention warning when the name matches no schema of a task that covers
// the dataset.
constexpr const char* kNoRetention = "No retention applies: the snapshot stays until it is deleted";
constexpr const char* kTask1Retention =
    "The name matches the naming schema of periodic snapshot task(s) 1 on this dataset or a parent: it may be removed "
    "by that task's retention once it is older than the task's lifetime, and replications of that task may ship it";

TEST_F(CreateSnapshot, ArgumentsAreCheckedBeforeAnyCall) {
  const std::string longDataset = "tank/" + std::string(246, 'd');  // 251 bytes, "@" and four more make 256
  // The rows go from purely local checks to the one that needs the appliance: tank/none is well
  // formed, so only the dataset lookup can refuse it. A dataset of blanks counts as missing.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"dataset", "   "}, {"name", "x"}}, "dataset is required"},
      {{{"dataset", "tank@x"}, {"name", "x"}},
       "dataset must be a dataset name, without '@'; put the snapshot name in 'name'"},
      {{{"dataset", "tank"}, {"name", ""}}, "name is required"},
      {{{"dataset", "tank"}, {"name", "a b"}},
       "invalid snapshot name: use letters, digits, '_', '-', '.' and ':' only"},
      {{{"dataset", "tank"}, {"name", "a/b"}},
       "invalid snapshot name: use letters, digits, '_', '-', '.' and ':' only"},
      {{{"dataset", longDataset}, {"name", "abcd"}},
       "snapshot name too long: '" + longDataset + "@abcd' exceeds 255 characters"},
      {{{"dataset", "tank/none"}, {"name", "x"}}, "dataset 'tank/none' not found"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(refusal("create_snapshot", args), want) << args.dump();
  // The fitting length passes the check (and fails on the missing dataset).
  EXPECT_EQ(refusal("create_snapshot", {{"dataset", longDataset}, {"name", "abc"}}),
            "dataset '" + longDataset + "' not found");
  // The lookups of the well-formed names are the only requests allowed here; a refused call must
  // not get as far as reading tasks or creating anything.
  for (const auto& r : sim_.Requests()) EXPECT_EQ(r.method, "pool.dataset.query");
}

TEST_F(CreateSnapshot, PreviewWarnsAboutRetentionAndReplications) {
  // The name fits the schema of task 1 and the naming rules of replication 1, so both warnings
  // follow the one about space.
  const Json preview = callJson(
      "create_snapshot", {{"dataset", "tank/shares/docs"}, {"name", "auto-2030-01-01_00-00"}, {"dry_run", true}});
  EXPECT_EQ(preview["warnings"],
            Json::array({kSpaceWarning, kTask1Retention,
                         "The name matches the naming rules of push replication task(s) 1, whose source includes this "
                         "dataset: their next run may ship it"}));
  EXPECT_EQ(preview["current_state"],
            core::Parse(R"({"dataset": "tank/shares/docs", "recursive": false, "datasets_to_capture": 1,
                            "datasets": ["tank/shares/docs"]})"));
  EXPECT_EQ(
      preview["planned_actions"],
      core::Parse(
          R"js([{"step": 1, "description": "Create snapshot 'tank/shares/docs@auto-2030-01-01_00-00' on 1 dataset(s)",
                             "operation": "create", "target": "pool.snapshot.create",
                             "details": {"dataset": "tank/shares/docs", "name": "auto-2030-01-01_00-00", "recursive": false}}])js"));
  // Pins the exact query: no filter, with rows ordered by id, which keeps the task numbers in the
  // warnings in a stable order.
  EXPECT_EQ(sim_.RequestsFor("pool.snapshottask.query").at(0).params, core::Parse(R"([[], {"order_by": ["id"]}])"));
  // A dry run reads but must not create.
  EXPECT_EQ(callsOf("pool.snapshot.create"), 0);

  // The excluded child is under neither the task nor the replication.
  EXPECT_EQ(
      callJson("create_snapshot",
               {{"dataset", "tank/shares/media"}, {"name", "auto-2030-01-01_00-00"}, {"dry_run", true}})["warnings"],
      Json::array({kSpaceWarning, kNoRetention}));
  // The task's own dataset counts even when it is excluded.
  Json task = snapshotTaskRow(1);
  // snapshotTaskRow gives a row to edit, and setTask puts it back for the next call to read.
  task["exclude"] = {"tank/shares"};
  setTask(task);
  // Index 1 is the retention warning, after the one about space.
  EXPECT_EQ(callJson("create_snapshot",
                     {{"dataset", "tank/shares"}, {"name", "auto-2030-01-01_00-00"}, {"dry_run", true}})["warnings"][1],
            kTask1Retention);
}

TEST_F(CreateSnapshot, ReplicationTargetsAreWarnedAbout) {
  // Builds the expected warning for the given ids, since the tests below differ only in which
  // replication they hit.
  const auto targetWarning = [](const std::string& ids) {
    return "This dataset is the target (or inside the target) of replication task(s) " + ids +
           ": a manual snapshot there can make the next incremental receive fail until it is removed, and the "
           "replication's retention may delete it";
  };
  // A local push's target, and a pull's.
  EXPECT_EQ(callJson("create_snapshot", {{"dataset", "backup/replica"}, {"name", "m1"}, {"dry_run", true}})["warnings"],
            Json::array({kSpaceWarning, kNoRetention, targetWarning("1")}));
  EXPECT_EQ(callJson("create_snapshot", {{"dataset", "fast/scratch"}, {"name", "m1"}, {"dry_run", true}})["warnings"],
            Json::array({kSpaceWarning, kNoRetention, targetWarning("3")}));
  // Inside a target: only for a recursive replication.
  Json datasets = storage_->datasets.Snapshot();
  // New datasets are made by copying an existing row and renaming it. Both id and name must
  // change, or the row would still partly describe the dataset it was copied from.
  Json child = datasets[9];
  child["id"] = child["name"] = "backup/replica/docs";
  datasets.push_back(child);
  Json deeper = datasets[11];
  deeper["id"] = deeper["name"] = "fast/scratch/tmp";
  datasets.push_back(deeper);
  // Replace takes the full list, so the new rows were appended to a copy of the existing ones
  // rather than passed alone.
  storage_->datasets.Replace(datasets);
  // Replication 1 is recursive, so a dataset below its target is warned about as well.
  EXPECT_EQ(
      callJson("create_snapshot", {{"dataset", "backup/replica/docs"}, {"name", "m1"}, {"dry_run", true}})["warnings"],
      Json::array({kSpaceWarning, kNoRetention, targetWarning("1")}));
  // Replication 3 is not recursive: fast/scratch itself draws the warning above, but its child
  // does not.
  EXPECT_EQ(
      callJson("create_snapshot", {{"dataset", "fast/scratch/tmp"}, {"name", "m1"}, {"dry_run", true}})["warnings"],
      Json::array({kSpaceWarning, kNoRetention}));
}

TEST_F(CreateSnapshot, FailedTaskQueriesBecomeWarnings) {
  // Two kinds of failure are covered: replication.query raises an error, while the snapshot task
  // query succeeds with a reply that is not a list of rows.
  sim_.SetHandler("replication.query", failing("EFAULT", "replications unavailable"));
  sim_.SetFixture("pool.snapshottask.query", "not rows");
  // Neither failure stops the plan. Each becomes a warning in the place of the one it could not
  // work out, and the reply must not claim that no retention applies, because that is unknown.
  EXPECT_EQ(callJson("create_snapshot", {{"dataset", "tank/apps"}, {"name", "m1"}, {"dry_run", true}})["warnings"],
            Json::array({kSpaceWarning,
                         "Could not check periodic snapshot tasks (pool.snapshottask.query failed); if the name "
                         "matches a task's naming schema, that task's retention may remove the snapshot",
                         "Could not check replication tasks (replication.query failed); a manual snapshot on a "
                         "replication target can make its next incremental receive fail"}));
}

TEST_F(CreateSnapshot, ExistingNameOnACoveredDatasetBlocks) {
  std::string message;
  // The name is free on tank/shares itself and taken on its child docs. A recursive call covers
  // the child, so the whole plan is blocked instead of creating a partial set.
  const Json blocked =
      replyError("create_snapshot",
                 {{"dataset", "tank/shares"}, {"name", "manual-before-migration"}, {"recursive", true}}, &message);
  EXPECT_EQ(message,
            "a snapshot named 'manual-before-migration' already exists on 1 of the dataset(s) it would cover (for "
            "example tank/shares/docs)");
  EXPECT_EQ(blocked["status"], "blocked");
  EXPECT_EQ(blocked["warnings"][0], kSpaceWarning);  // warnings are worked out for a blocked plan too
  EXPECT_EQ(callsOf("pool.snapshot.create"), 0);
}

TEST_F(CreateSnapshot, RecursiveCreationReadsTheSnapshotsBack) {
  // The blanks around the dataset are trimmed before the request is built, as the parameters below
  // show.
  const Json reply =
      callJson("create_snapshot", {{"dataset", " tank/shares "}, {"name", "pre-upgrade"}, {"recursive", true}});
  EXPECT_EQ(sim_.RequestsFor("pool.snapshot.create").at(0).params,
            core::Parse(R"([{"dataset": "tank/shares", "name": "pre-upgrade", "recursive": true}])"));
  EXPECT_EQ(reply["created"], true);
  EXPECT_EQ(reply["snapshot"], "tank/shares@pre-upgrade");
  EXPECT_TRUE(reply["createtxg"].is_string());
  // The list comes from reading the snapshots back: the dataset itself and its two children, each
  // with the same snapshot name.
  EXPECT_EQ(reply["snapshots_created"],
            Json::array({"tank/shares@pre-upgrade", "tank/shares/docs@pre-upgrade", "tank/shares/media@pre-upgrade"}));
  EXPECT_EQ(reply["snapshots_created_count"], 3);
  EXPECT_EQ(reply["message"], "Created snapshot tank/shares@pre-upgrade on 3 dataset(s)");
  // The appliance holds it now, so the same name is refused.
  std::string message;
  // docs got its snapshot only through the recursive call on its parent, so this refusal also
  // shows that the child's snapshot was really stored.
  replyError("create_snapshot", {{"dataset", "tank/shares/docs"}, {"name", "pre-upgrade"}}, &message);
  EXPECT_EQ(message,
            "a snapshot named 'pre-upgrade' already exists on 1 of the dataset(s) it would cover (for example "
            "tank/shares/docs)");

  // A call that is not recursive needs no read-back, so the reply has no list and its message has
  // no dataset count.
  const Json plain = callJson("create_snapshot", {{"dataset", "tank/apps"}, {"name", "one"}});
  EXPECT_EQ(plain["message"], "Created snapshot tank/apps@one");
  EXPECT_FALSE(plain.contains("snapshots_created"));
}

TEST_F(CreateSnapshot, RepliesWithoutANameOrReadBack) {
  // An empty object is accepted as success. The snapshot name is then built from the request, and
  // createtxg is left out rather than made up.
  sim_.SetHandler("pool.snapshot.create", [](const Json&, uint64_t) { return Json::object(); });
  const Json reply = callJson("create_snapshot", {{"dataset", "tank/shares"}, {"name", "x1"}, {"recursive", true}});
  EXPECT_EQ(reply["snapshot"], "tank/shares@x1");
  EXPECT_FALSE(reply.contains("createtxg"));
  EXPECT_EQ(reply["snapshots_created"], nullptr);  // the handler made none
  EXPECT_EQ(reply["snapshots_created_count"], 0);
  // The last snapshot query is the read-back. Its second filter is the snapshot name, so other
  // snapshots of the same datasets are not counted.
  EXPECT_EQ(sim_.RequestsFor("pool.snapshot.query").back().params[0][1],
            core::Parse(R"(["snapshot_name", "=", "x1"])"));

  // The read-back after the creation fails.
  auto created = std::make_shared<std::atomic<bool>>(false);
  // Sets the flag the query handler below looks at. Both handlers hold the shared pointer, so the
  // flag lives as long as either of them.
  sim_.SetHandler("pool.snapshot.create", [created](const Json&, uint64_t) {
    *created = true;
    return Json{{"name", "tank/shares@x2"}};
  });
  // Queries must work until the creation, because the check for an existing name uses the same
  // method; failing from the start would end the call before anything was created.
  sim_.SetHandler("pool.snapshot.query", [created, this](const Json& params, uint64_t) {
    if (*created) throw sim::MiddlewareError("EFAULT", "snapshots unavailable");
    return storage_->snapshots.Query(params);
  });
  // The snapshot exists by now, so a failed read-back becomes a note in a successful reply. An
  // error here could make the caller try again and meet its own snapshot.
  const Json unread = callJson("create_snapshot", {{"dataset", "tank/shares"}, {"name", "x2"}, {"recursive", true}});
  EXPECT_TRUE(unread["note"].get<std::string>().starts_with(
      "The recursive snapshot was created, but its datasets could not be read back: API error: [EFAULT]"));

  // The flag is still set, so the old handler would fail the name check of the next calls before
  // they reach the creation.
  sim_.SetHandler("pool.snapshot.query",
                  [this](const Json& params, uint64_t) { return storage_->snapshots.Query(params); });
  // Unlike the empty object above, a reply that is not an object at all is refused as unexpected.
  sim_.SetHandler("pool.snapshot.create", [](const Json&, uint64_t) { return Json("done"); });
  EXPECT_EQ(refusal("create_snapshot", {{"dataset", "tank/apps"}, {"name", "x3"}}),
            "snapshot create returned an unexpected result: reply is a string, not an object");
  // An error raised by the creation itself keeps the appliance's code and text behind the tool's
  // own prefix; only the start is compared.
  sim_.SetHandler("pool.snapshot.create", failing("EEXIST", "Snapshot exists"));
  EXPECT_TRUE(refusal("create_snapshot", {{"dataset", "tank/apps"}, {"name", "x4"}})
                  .starts_with("failed to create snapshot: API error: [EEXIST] Snapshot exists"));
}

}  // namespace
}  // namespace replicationtest

// The replication area of the simulated appliance: periodic snapshot tasks
// (recursive with excludes, plain, disabled) and replication tasks (push and
// pull, local and over SSH, bound to snapshot tasks or on schedules of their
// own, with naming schemas or a name pattern, in finished, failed and held
// states) over the datasets and snapshots of the storage area.
// pool.snapshottask.run queues a run that returns no job: the task's own
// state moves on the following reads of pool.snapshottask.query, and the
// finished run adds its snapshots to the storage table. replication.run
// starts a job; replication.query shows it running and, once it ended, the
// task's new state. Each table locks itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "table.h"

namespace sim {

class Appliance;
struct Storage;

// A run that pool.snapshottask.run queued and that has not finished yet.
struct SnapshotTaskRun {
  int64_t task = 0;
  int reads = 0;  // pool.snapshottask.query reads seen since it was queued
};

// A replication job that replication.run started and whose end the task's
// state does not show yet.
struct ReplicationRun {
  int64_t task = 0;
  int64_t job = 0;
  std::string lastSnapshot;  // what the task records as sent once the job succeeds ("" keeps the old one)
};

struct Replication {
  Replication();  // the default state

  JsonTable snapshotTasks;  // pool.snapshottask.query, by "id"
  JsonTable replications;   // replication.query, by "id"
  Table<SnapshotTaskRun> snapshotTaskRuns;
  Table<ReplicationRun> replicationRuns;
  // A queued run shows RUNNING on its first read and finishes on this read
  // (0: it never finishes).
  std::atomic<int> snapshotRunReads{2};
  // Datasets without changes: a run of a task without allow_empty takes no
  // snapshot of them. Not locked: change it only while no call runs.
  std::set<std::string> unchangedDatasets = {"tank/shares"};
};

// Installs the replication methods on appliance over storage's datasets and
// snapshots, and returns the state they share.
std::shared_ptr<Replication> InstallReplication(Appliance& appliance, std::shared_ptr<Storage> storage);

}  // namespace sim

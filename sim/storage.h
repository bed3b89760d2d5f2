// The storage area of the simulated appliance: pools (one degraded, one
// resilvering), nested datasets (encrypted, locked, with quotas), snapshots
// with holds and scrub schedules. pool.dataset.create, pool.snapshot.create
// and pool.scrub.create, .delete and .scrub change the tables, so later queries show the change; a
// started scrub ends with its job. Times are relative to the system clock
// when the state is built; each table locks itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "table.h"

namespace sim {

class Appliance;

// A scrub that pool.scrub.scrub started and whose job has not ended yet.
struct ScrubJob {
  std::string pool;
  int64_t job = 0;
};

struct Storage {
  Storage();  // the default state

  JsonTable pools;           // pool.query, by "name"
  JsonTable datasets;        // pool.dataset.query, by "name"
  JsonTable snapshots;       // pool.snapshot.query, by "name" (holds shown only when asked for)
  JsonTable scrubSchedules;  // pool.scrub.query, by "id"
  Table<ScrubJob> scrubJobs;
  std::atomic<int64_t> nextScheduleId{3};  // ids are never reused, as in the middleware
};

// A snapshot row as pool.snapshot.query shows it (createtxg grows with the
// creation time).
core::Json SnapshotRow(const std::string& dataset, const std::string& name, int64_t createdMs, int64_t used);
// The datasets a snapshot of root takes: root when it exists and, when
// recursive, every dataset below it that is not at or below an exclude.
std::vector<std::string> CoveredDatasets(const Storage& s, const std::string& root, bool recursive,
                                         const std::vector<std::string>& excludes);

// Installs the storage methods on appliance and returns the state they share
// (it lives as long as the handlers).
std::shared_ptr<Storage> InstallStorage(Appliance& appliance);

}  // namespace sim

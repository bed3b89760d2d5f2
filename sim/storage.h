// The storage side of the simulated appliance: pools (one degraded, one
// resilvering), nested datasets (encrypted, locked, with quotas), snapshots
// with holds, scrub schedules and scrub jobs, boot environments (active,
// activated, protected) and reporting graphs for CPU, memory, ARC, network
// interfaces and disks. The changing methods (pool.dataset.create,
// pool.scrub.create/delete/scrub, boot.environment.destroy) change the state,
// so a later query shows the change. Times are relative to the system clock
// at the moment of the query. All state sits behind one lock; handlers may
// run on any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/json.h"

namespace sim {

class Appliance;

class Storage {
 public:
  // The default state, with times relative to now.
  Storage();

  // The tables as the query methods serve them (copies). Pool scan times
  // are {"$date": ms}; they are not adjusted after the state is built.
  core::Json Pools() const;
  core::Json Datasets() const;
  core::Json Snapshots() const;
  core::Json ScrubSchedules() const;
  core::Json BootEnvironments() const;
  core::Json Interfaces() const;

  // Replace a table (tests shape the state with these).
  void SetPools(core::Json pools);
  void SetDatasets(core::Json datasets);
  void SetSnapshots(core::Json snapshots);
  void SetScrubSchedules(core::Json schedules);
  void SetBootEnvironments(core::Json environments);
  void SetInterfaces(core::Json interfaces);
  // Replace one pool row by name (adds it when absent).
  void SetPool(const core::Json& pool);
  // The graph served for (name, identifier) instead of the generated one;
  // null removes the override. identifier "" stands for a null identifier.
  void SetGraph(const std::string& name, const std::string& identifier, core::Json graph);

  // The method answers; each returns the result or throws MethodError.
  core::Json QueryPools(const core::Json& params) const;
  core::Json QueryDatasets(const core::Json& params) const;
  core::Json QuerySnapshots(const core::Json& params) const;
  core::Json QueryScrubSchedules(const core::Json& params) const;
  core::Json QueryBootEnvironments(const core::Json& params) const;
  core::Json QueryInterfaces(const core::Json& params) const;
  core::Json CreateDataset(const core::Json& params);
  core::Json CreateScrubSchedule(const core::Json& params);
  core::Json DeleteScrubSchedule(const core::Json& params);
  // Marks the pool's scan as a running scrub; the caller adds the job and
  // tracks it, and finishes the scan when the job has ended.
  void StartScrub(const core::Json& params);
  void TrackScrubJob(const std::string& pool, int64_t job);
  std::vector<std::pair<std::string, int64_t>> ScrubJobs() const;
  // The scan ends now in state (FINISHED, CANCELED) and the job is no longer
  // tracked.
  void FinishScrub(const std::string& pool, const std::string& state);
  core::Json DestroyBootEnvironment(const core::Json& params);
  core::Json ReportingData(const core::Json& params) const;
  core::Json ReportingGraphs(const core::Json& params) const;

 private:
  core::Json graphFor(const std::string& name, const core::Json& identifier, const std::string& unit) const;

  mutable std::mutex mu_;  // guards every member below
  core::Json pools_;
  core::Json datasets_;
  core::Json snapshots_;
  core::Json schedules_;
  core::Json bootEnvironments_;
  core::Json interfaces_;
  core::Json graphs_ = core::Json::object();  // "name|identifier" -> override
  int64_t nextScheduleId_ = 1;
  std::vector<std::pair<std::string, int64_t>> scrubJobs_;  // pool name, job id
};

// Installs stateful handlers for the storage methods on appliance and
// returns the state they share (it lives as long as the handlers).
std::shared_ptr<Storage> InstallStorage(Appliance& appliance);

}  // namespace sim

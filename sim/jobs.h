// The simulator's job table: scripted jobs that core.get_jobs reads. A job
// shows the steps of its script in order, one step per read that returns it,
// or on the clock when the script has a step interval. Thread-safe: one
// mutex guards the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "appliance.h"

namespace sim {

class JobTable {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit JobTable(Clock clock) : clock_(std::move(clock)) {}

  int64_t Add(JobScript script);
  void Replace(int64_t id, JobScript script);
  void Remove(int64_t id);
  void SetStep(int64_t id, size_t step);
  // The job as the next read would show it, without counting as a read.
  std::optional<core::Json> Object(int64_t id);
  // core.get_jobs: every job that the query returns counts as read once.
  core::Json Query(const core::Json& params);

 private:
  struct Entry {
    JobScript script;
    std::chrono::system_clock::time_point added;
    size_t reads = 0;                   // steps moved on by reads or SetStep
    std::optional<int64_t> finishedMs;  // first time a terminal step was shown
  };
  size_t currentStep(const Entry& e) const;
  core::Json build(int64_t id, Entry& e);
  void put(int64_t id, JobScript script);
  int64_t nowMs() const;

  Clock clock_;
  std::mutex mu_;  // guards jobs_, nextId_, lastStartedMs_
  std::map<int64_t, Entry> jobs_;
  int64_t nextId_ = 1001;
  int64_t lastStartedMs_ = 0;
};

}  // namespace sim

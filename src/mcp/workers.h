// WorkerPool: reusable threads for short-lived jobs. Go runs a job on an idle
// worker, or on a new thread when none is idle, so a job never waits for
// another one and the number of jobs running at once is not bounded here.
// A worker that finishes its job waits for the next one; at most maxIdle
// wait at once, and each waits at most idleTime. The workers share the
// pool's state, so a job may outlive the pool object: destroying the pool
// ends the idle workers at once and lets busy ones end after their job.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/core/context.h"

namespace mcp {

class WorkerPool {
 public:
  explicit WorkerPool(int maxIdle, core::Duration idleTime = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a worker. Throws std::system_error when no idle worker is
  // there and no thread can be started; job was not run then. The job must
  // not throw.
  void Go(std::function<void()> job);

 private:
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace mcp

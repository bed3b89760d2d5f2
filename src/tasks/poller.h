// Poller: follows the middleware job behind every working task. A pass reads
// each active task's job (core.get_jobs), checks that it is still the job the
// task started, and turns its state into the task's status, message and
// result, after an application health check where the task asks for one.
// One thread runs the passes; it works on copies from the store, and a fault
// while one task is polled fails that task only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tasks/store.h"
#include "tasks/types.h"
#include "velmora/caller.h"

namespace tasks {

struct PollerConfig {
  Nanoseconds pollInterval{0};     // between two poll passes; must be positive
  Nanoseconds cleanupInterval{0};  // between two cleanup passes; must be positive
  int missingJobPolls = 0;         // polls without the job before the task fails (3 when < 1)
  int pollErrorPolls = 0;          // failed reads before the task shows it (3 when < 1)
  Nanoseconds retention{0};        // how long finished tasks stay (24 hours when <= 0)
  int maxFinished = 0;             // most finished tasks kept (500 when < 1)
};

// The application health read of one check.
struct AppHealthState {
  std::string state;
  std::vector<std::string> crashed;   // "service (crashed)"
  std::vector<std::string> starting;  // "service (starting)"
  std::string humanVersion;
  std::optional<core::Json> row;  // the record as read
};

class Poller {
 public:
  // client may be null (no job can then be read) and must outlive the poller;
  // so must store. An empty clock means the system clock.
  Poller(velmora::Caller* client, TaskStore& store, PollerConfig config, Clock clock = {});

  // Runs a pass every poll interval until ctx ends; the first pass comes one
  // interval after the start, and a slow pass delays the next one.
  void Run(const core::Context& ctx);
  // One pass over every active task; never throws.
  void pollAllTasksSafely(const core::Context& ctx);
  // Records the job's identity and the login generation in a task that is
  // not stored yet; fails the task when the job has the wrong method.
  void recordIdentity(const core::Context& ctx, Task& task);

  int missingJobPolls() const;
  int pollErrorPolls() const;

 private:
  struct JobRead {
    std::optional<core::Json> job;
    uint64_t generation = 0;
  };
  struct Outcome {
    TaskStatus status;
    std::string message;
  };
  struct AppRead {
    AppHealthState state;
    std::optional<core::Error> error;
  };

  // Throws the call's error, or "unexpected core.get_jobs result: ...".
  JobRead readJob(const core::Context& ctx, int64_t jobId);
  void pollAllTasks(const core::Context& ctx);
  void pollOne(const core::Context& ctx, Task& task);
  void pollJobTask(const core::Context& ctx, Task& task);
  // The failure message when job is not the task's job; records the
  // identity when it becomes known (and then sets recorded).
  std::optional<std::string> checkIdentity(Task& task, const core::Json& job, uint64_t generation, bool& recorded);
  void pollFailed(Task& task, const core::Error& error);
  void failTask(Task& task, const std::string& message);
  void updateTaskFromJob(const core::Context& ctx, Task& task, const core::Json& job);
  AppRead appHealth(const core::Context& ctx, const std::string& app);
  Outcome verifyApp(const core::Context& ctx, Task& task);
  void refreshJobApp(Task& task, const std::optional<core::Error>& error, const AppHealthState& state);
  // Writes to the store; a refusal (task finished or gone) is ignored.
  void update(Task& task);
  void save(const Task& task);

  velmora::Caller* const client_;
  TaskStore& store_;
  const PollerConfig config_;
  const Clock clock_;
};

// The job's identity: its method (empty when not text) and the compact JSON
// of its time_started (empty when absent, null or not encodable).
std::pair<std::string, std::string> jobIdentity(const core::Json& job);

// "app NAME not found" ends with this sentinel's text.
extern const core::Error ErrAppNotFound;

}  // namespace tasks

// Manager: the one entry to job task tracking. It owns the task store and the
// poller, turns a middleware job id into a task, reads tasks for the task
// tools, and once started runs the poll loop and the cleanup loop on their own
// threads. Thread-safe: all shared state lives in the store behind its lock.
// Tasks keep their arguments only redacted; no task record or job summary is
// ever written to the log.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tasks/poller.h"
#include "tasks/store.h"
#include "tasks/types.h"
#include "velmora/caller.h"

namespace tasks {

// Changes a new task; CreateJobTask applies options in the order given.
using TaskOption = std::function<void(Task&)>;

// The job must have this method.
TaskOption WithExpectedMethod(std::string method);
// A successful job ends only after app is healthy or timeout has passed.
TaskOption WithAppHealthCheck(std::string app, Nanoseconds timeout);
// The tool that shows the real state after the job, the text for a job that
// a restart of the appliance ends (see Task::restartText) and the text for an
// app still starting when its health wait ends (Task::slowStartText).
TaskOption WithStateCheck(std::string checkTool, std::string restartText = {}, std::string slowStartText = {});
// A successful job's message and result come from outcome.
TaskOption WithJobOutcome(JobOutcome outcome);
// Literal secrets the job's record may repeat (those the redaction of the
// starting call's parameters hides whole), held for the task's lifetime.
TaskOption WithSecrets(std::vector<std::string> secrets);

// Seams for tests; the server leaves them empty.
struct ManagerHooks {
  Clock clock;                         // default: the system clock
  std::function<void()> cleanExpired;  // replaces the store's CleanExpired in cleanup passes
};

class Manager {
 public:
  // client may be null (tasks are then neither checked at creation nor
  // readable by the poller) and must outlive the manager. Nothing runs
  // until Start.
  Manager(velmora::Caller* client, PollerConfig config, ManagerHooks hooks = {});
  ~Manager();  // Shutdown
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the poll and cleanup loops; the first passes come one interval
  // later. Later calls do nothing.
  void Start();
  // Cancels the manager's context and waits for both loops to return; the
  // store stays readable. Idempotent; must not be called from a loop.
  void Shutdown();

  // The store's Get and List.
  Task Get(const std::string& id);
  TaskPage List(const std::string& cursor, int64_t limit);

  // A new working task for jobId (TTL and poll interval in whole seconds),
  // its identity read under ctx when there is a client; already failed when
  // the job found is not the one the tool started. Throws core::Error
  // "failed to store task: ..." when the store refuses it; a failing random
  // source is a fault (std::runtime_error).
  Task CreateJobTask(const core::Context& ctx, const std::string& tool, const core::Json& args, int64_t jobID,
                     Nanoseconds ttl, const std::vector<TaskOption>& options = {});
  // The read tool that lists the appliance's jobs, which every task created
  // afterwards names in its texts (Task::jobsTool). Set while the tools are
  // registered, before any task is created.
  void SetJobsTool(std::string name) { jobsTool_ = std::move(name); }

  // The poller; Start drives it, and one pass can also be run directly.
  Poller& JobPoller() { return poller_; }

 private:
  void cleanupLoop();
  void cleanOnce();

  velmora::Caller* const client_;
  const PollerConfig config_;
  const Clock clock_;
  const std::function<void()> cleanExpired_;
  TaskStore store_;
  Poller poller_;
  const core::Context ctx_;
  std::string jobsTool_;  // written before serving, then only read

  std::mutex threadsMu_;  // guards the two threads and started_
  bool started_ = false;
  std::thread pollThread_;
  std::thread cleanupThread_;
};

// A random version-4 UUID in its 36-character lower-case form. Throws
// std::runtime_error when the random source fails.
std::string NewTaskID();

}  // namespace tasks

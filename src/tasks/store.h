// TaskStore: every task in memory, with the time-out of working tasks whose
// TTL ran out, the retention of finished tasks and the eviction of the oldest
// finished ones beyond a maximum. Tasks go in and come out as copies, so no
// caller ever shares a record with the store. Thread-safe: one mutex is held
// for the whole of every operation, its time-outs and their log lines
// included. Time-outs happen whenever tasks are read; no thread is needed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/errors.h"
#include "tasks/types.h"

namespace tasks {

// Update or Save of a task that is already terminal: "task already finished".
extern const core::Error ErrTaskAlreadyFinished;

inline constexpr Nanoseconds kDefaultRetention = std::chrono::hours(24);
inline constexpr int kDefaultMaxFinished = 500;
inline constexpr int kDefaultPageSize = 50;

struct TaskPage {
  std::vector<Task> tasks;
  std::string nextCursor;  // empty when no task follows the page
};

class TaskStore {
 public:
  // An empty store with retention 24 hours and at most 500 finished tasks;
  // an empty clock means the system clock. onDelete, when set, is called
  // with the id of every task the store drops, under the store's lock: it
  // must not call back into the store.
  explicit TaskStore(Clock clock = {}, std::function<void(const std::string& id)> onDelete = {});
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  // Zero or negative means 24 hours. Expiries already set stay.
  void SetRetention(Nanoseconds d);
  // Zero or negative means 500; evicts at once.
  void SetMaxFinished(int n);

  // Stores a copy (replacing one with the same id). A terminal task is
  // finished at once; a working one is due TTL seconds from now. Throws
  // core::Error "task ID cannot be empty".
  void Add(const Task& task);
  // A copy of the task, timed out first when due. Throws core::Error
  // "task not found: ID" or "task expired: ID".
  Task Get(const std::string& id);
  // Stores a copy of task and sets task.lastUpdatedAt to now; a terminal
  // status finishes it. Throws core::Error "task not found: ID", or
  // ErrTaskAlreadyFinished when the stored task is terminal.
  void Update(Task& task);
  // Stores a copy as it is (no time stamp, no finishing); the same errors as
  // Update. For bookkeeping of working tasks only.
  void Save(const Task& task);
  // One page of the unexpired tasks, newest first, tasks of the same instant
  // by id; the page starts after the task named by cursor (from the first
  // when it names none) and holds limit tasks (50 when limit < 1).
  TaskPage List(const std::string& cursor, int64_t limit);
  // Copies of every working task, after timing out the due ones.
  std::vector<Task> GetActive();
  // Times out due tasks, then removes every task whose expiry has passed.
  void CleanExpired();

 private:
  void finishedLocked(const std::string& id, Time at);
  void evictFinishedLocked();
  void timeOutLocked(const std::string& id, Time now);
  void timeOutAllLocked(Time now);
  void deleteLocked(const std::string& id);
  // Throws unless id names a stored task that is still working.
  void checkWritableLocked(const std::string& id) const;

  const Clock clock_;
  const std::function<void(const std::string& id)> onDelete_;
  std::mutex mu_;  // guards every field below
  std::map<std::string, Task> tasks_;
  std::map<std::string, Time> expiry_;
  Nanoseconds retention_ = kDefaultRetention;
  int maxFinished_ = kDefaultMaxFinished;
  std::map<std::string, uint64_t> finishSeq_;
  uint64_t seq_ = 0;
};

}  // namespace tasks

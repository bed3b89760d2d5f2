#include "tasks/store.h"

#include <algorithm>

#include "internal/core/log.h"
#include "tasks/messages.h"

namespace tasks {

const core::Error ErrTaskAlreadyFinished = core::Error::Sentinel("task already finished");

TaskStore::TaskStore(Clock clock, std::function<void(const std::string& id)> onDelete)
    : clock_(clock ? std::move(clock) : SystemClock()), onDelete_(std::move(onDelete)) {}

void TaskStore::SetRetention(Nanoseconds d) {
  std::lock_guard lock(mu_);
  retention_ = d > Nanoseconds::zero() ? d : kDefaultRetention;
}

void TaskStore::SetMaxFinished(int n) {
  std::lock_guard lock(mu_);
  maxFinished_ = n > 0 ? n : kDefaultMaxFinished;
  evictFinishedLocked();
}

void TaskStore::Add(const Task& task) {
  if (task.taskId.empty()) throw core::Error("task ID cannot be empty");
  std::lock_guard lock(mu_);
  Time now = clock_();
  tasks_[task.taskId] = task;
  // A replaced task loses its old place in the finish order; a terminal one gets a new place below.
  finishSeq_.erase(task.taskId);
  // expiry_ holds a working task's TTL deadline (when it times out) and a finished task's end of retention
  // (when it is removed); finishing a task moves it from the one to the other.
  if (Terminal(task.status)) {
    finishedLocked(task.taskId, now);
  } else {
    expiry_[task.taskId] = now + Seconds(task.ttl);
  }
}

Task TaskStore::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) throw core::Error("task not found: " + id);
  Time now = clock_();
  // A task that times out here is finished with a fresh retention, so it comes back failed, not expired. The
  // eviction this may set off never removes the task just finished (it has the newest finish sequence and
  // at least one finished task is kept), so the iterator found above stays valid.
  timeOutLocked(id, now);
  if (now > expiry_.at(id)) throw core::Error("task expired: " + id);
  return it->second;
}

void TaskStore::checkWritableLocked(const std::string& id) const {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) throw core::Error("task not found: " + id);
  // The first terminal state is final: a late poll result must not overwrite a time-out that won the race.
  if (Terminal(it->second.status)) throw ErrTaskAlreadyFinished;
}

void TaskStore::Update(Task& task) {
  std::lock_guard lock(mu_);
  checkWritableLocked(task.taskId);
  Time now = clock_();
  // Stamped on the caller's copy too, so the poller goes on with exactly what is stored.
  task.lastUpdatedAt = now;
  tasks_[task.taskId] = task;
  if (Terminal(task.status)) finishedLocked(task.taskId, now);
}

void TaskStore::Save(const Task& task) {
  std::lock_guard lock(mu_);
  checkWritableLocked(task.taskId);
  // No time stamp: bookkeeping (counters, identity) is not a change a reader should see as an update.
  tasks_[task.taskId] = task;
}

TaskPage TaskStore::List(const std::string& cursor, int64_t limit) {
  std::lock_guard lock(mu_);
  Time now = clock_();
  // Time-outs first, so that no page shows a working task whose TTL has passed.
  timeOutAllLocked(now);
  // Pointers into the map stay valid while the lock is held; only the tasks of the page are copied.
  std::vector<const Task*> live;
  live.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) {
    // A finished task past its retention but not yet cleaned up is left out, as Get refuses it.
    if (!(now > expiry_.at(id))) live.push_back(&task);
  }
  // Ties on the creation time are broken by id, so that a cursor into a run
  // of tasks created in the same instant neither skips nor repeats one.
  std::sort(live.begin(), live.end(), [](const Task* a, const Task* b) {
    if (a->createdAt != b->createdAt) return a->createdAt > b->createdAt;
    return a->taskId < b->taskId;
  });
  size_t start = 0;
  // A cursor whose task is gone meanwhile (removed or evicted) starts again from the first task rather than
  // failing the listing.
  if (!cursor.empty()) {
    auto it = std::find_if(live.begin(), live.end(), [&](const Task* t) { return t->taskId == cursor; });
    if (it != live.end()) start = static_cast<size_t>(it - live.begin()) + 1;
  }
  size_t size = limit > 0 ? static_cast<size_t>(limit) : kDefaultPageSize;
  size_t end = start + std::min(size, live.size() - start);
  TaskPage page;
  for (size_t i = start; i < end; ++i) page.tasks.push_back(*live[i]);
  // The cursor names the last task shown, so the next page starts right after it.
  if (end < live.size() && !page.tasks.empty()) page.nextCursor = page.tasks.back().taskId;
  return page;
}

std::vector<Task> TaskStore::GetActive() {
  std::lock_guard lock(mu_);
  timeOutAllLocked(clock_());
  std::vector<Task> active;
  for (const auto& [id, task] : tasks_) {
    if (!Terminal(task.status)) active.push_back(task);
  }
  return active;
}

void TaskStore::CleanExpired() {
  std::lock_guard lock(mu_);
  Time now = clock_();
  // Time out first: a working task past its TTL becomes a finished one with a retention, so it stays readable
  // as failed for a while instead of vanishing unseen.
  timeOutAllLocked(now);
  // Ids are gathered first, as erasing from expiry_ while walking it would break the walk.
  std::vector<std::string> gone;
  for (const auto& [id, at] : expiry_) {
    if (at < now) gone.push_back(id);
  }
  for (const auto& id : gone) deleteLocked(id);
}

void TaskStore::finishedLocked(const std::string& id, Time at) {
  expiry_[id] = at + retention_;
  // The sequence orders finishing, not creation: eviction drops the tasks that finished longest ago, and the
  // counter, unlike a clock reading, never ties.
  finishSeq_[id] = ++seq_;
  evictFinishedLocked();
}

void TaskStore::evictFinishedLocked() {
  auto excess = static_cast<int64_t>(finishSeq_.size()) - maxFinished_;
  if (excess < 1) return;
  // finishSeq_ is keyed by id; sorting (sequence, id) pairs puts the oldest finished first.
  std::vector<std::pair<uint64_t, std::string>> finished;
  finished.reserve(finishSeq_.size());
  for (const auto& [id, seq] : finishSeq_) finished.emplace_back(seq, id);
  std::sort(finished.begin(), finished.end());
  for (int64_t i = 0; i < excess; ++i) deleteLocked(finished[static_cast<size_t>(i)].second);
}

void TaskStore::timeOutLocked(const std::string& id, Time now) {
  auto it = tasks_.find(id);
  if (it == tasks_.end() || Terminal(it->second.status)) return;
  auto due = expiry_.find(id);
  // Due only strictly after the deadline, the same rule by which Get and List judge expiry.
  if (due == expiry_.end() || !(now > due->second)) return;
  Task task = it->second;
  task.status = TaskStatus::kFailed;
  task.statusMessage = timedOutMessage(task);
  task.lastUpdatedAt = now;
  it->second = task;
  finishedLocked(id, now);
  // Logged under the store's lock: the logger's lock is a leaf that takes nothing, so this cannot deadlock.
  core::Logf("task {} ({}): {}", task.taskId, task.toolName, task.statusMessage);
}

void TaskStore::timeOutAllLocked(Time now) {
  std::vector<std::string> ids;
  ids.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) ids.push_back(id);
  // Eviction inside a time-out can remove tasks, so walk a list of ids.
  for (const auto& id : ids) timeOutLocked(id, now);
}

void TaskStore::deleteLocked(const std::string& id) {
  tasks_.erase(id);
  expiry_.erase(id);
  finishSeq_.erase(id);
  if (onDelete_) onDelete_(id);
}

}  // namespace tasks

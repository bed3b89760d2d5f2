#include "tasks/store.h"

#include <algorithm>

#include "internal/core/log.h"
#include "tasks/messages.h"

namespace tasks {

const core::Error ErrTaskAlreadyFinished = core::Error::Sentinel("task already finished");

TaskStore::TaskStore(Clock clock) : clock_(clock ? std::move(clock) : SystemClock()) {}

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
  finishSeq_.erase(task.taskId);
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
  timeOutLocked(id, now);
  if (now > expiry_.at(id)) throw core::Error("task expired: " + id);
  return it->second;
}

void TaskStore::checkWritableLocked(const std::string& id) const {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) throw core::Error("task not found: " + id);
  if (Terminal(it->second.status)) throw ErrTaskAlreadyFinished;
}

void TaskStore::Update(Task& task) {
  std::lock_guard lock(mu_);
  checkWritableLocked(task.taskId);
  Time now = clock_();
  task.lastUpdatedAt = now;
  tasks_[task.taskId] = task;
  if (Terminal(task.status)) finishedLocked(task.taskId, now);
}

void TaskStore::Save(const Task& task) {
  std::lock_guard lock(mu_);
  checkWritableLocked(task.taskId);
  tasks_[task.taskId] = task;
}

TaskPage TaskStore::List(const std::string& cursor, int64_t limit) {
  std::lock_guard lock(mu_);
  Time now = clock_();
  timeOutAllLocked(now);
  std::vector<const Task*> live;
  live.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) {
    if (!(now > expiry_.at(id))) live.push_back(&task);
  }
  // Ties on the creation time are broken by id, so that a cursor into a run
  // of tasks created in the same instant neither skips nor repeats one.
  std::sort(live.begin(), live.end(), [](const Task* a, const Task* b) {
    if (a->createdAt != b->createdAt) return a->createdAt > b->createdAt;
    return a->taskId < b->taskId;
  });
  size_t start = 0;
  if (!cursor.empty()) {
    auto it = std::find_if(live.begin(), live.end(), [&](const Task* t) { return t->taskId == cursor; });
    if (it != live.end()) start = static_cast<size_t>(it - live.begin()) + 1;
  }
  size_t size = limit > 0 ? static_cast<size_t>(limit) : kDefaultPageSize;
  size_t end = start + std::min(size, live.size() - start);
  TaskPage page;
  for (size_t i = start; i < end; ++i) page.tasks.push_back(*live[i]);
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
  timeOutAllLocked(now);
  std::vector<std::string> gone;
  for (const auto& [id, at] : expiry_) {
    if (at < now) gone.push_back(id);
  }
  for (const auto& id : gone) deleteLocked(id);
}

void TaskStore::finishedLocked(const std::string& id, Time at) {
  expiry_[id] = at + retention_;
  finishSeq_[id] = ++seq_;
  evictFinishedLocked();
}

void TaskStore::evictFinishedLocked() {
  auto excess = static_cast<int64_t>(finishSeq_.size()) - maxFinished_;
  if (excess < 1) return;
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
  if (due == expiry_.end() || !(now > due->second)) return;
  Task task = it->second;
  task.status = TaskStatus::kFailed;
  task.statusMessage = timedOutMessage(task);
  task.lastUpdatedAt = now;
  it->second = task;
  finishedLocked(id, now);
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
}

}  // namespace tasks

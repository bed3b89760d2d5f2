#include "mcp/workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace mcp {

// Workers start on demand and end when idle too long, so the pool costs no threads between bursts of calls.
struct WorkerPool::state {
  state(int maxIdle, core::Duration idleTime) : maxIdle(maxIdle), idleTime(idleTime) {}

  const int maxIdle;
  const core::Duration idleTime;

  std::mutex mu;  // guards jobs, idle, stopped
  std::condition_variable cv;
  // Jobs handed to idle workers and not yet taken; never more than idle.
  std::deque<std::function<void()>> jobs;
  int idle = 0;  // workers waiting for a job
  bool stopped = false;

  static void work(std::shared_ptr<state> s, std::function<void()> job);
};

void WorkerPool::state::work(std::shared_ptr<state> s, std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;  // the job's captures go before the worker waits
    std::unique_lock<std::mutex> lock(s->mu);
    // Beyond maxIdle a finished worker ends instead of waiting, keeping the idle threads bounded.
    if (s->stopped || s->idle >= s->maxIdle) return;
    s->idle++;
    // Bounded by the idle time, so a pool left alone drops its threads.
    s->cv.wait_for(lock, s->idleTime, [&] { return !s->jobs.empty() || s->stopped; });
    s->idle--;
    if (s->jobs.empty()) return;  // idle too long, or the pool is gone
    job = std::move(s->jobs.front());
    s->jobs.pop_front();
  }
}

WorkerPool::WorkerPool(int maxIdle, core::Duration idleTime) : state_(std::make_shared<state>(maxIdle, idleTime)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Stopping only wakes the idle workers; running jobs finish on their detached threads.
    state_->stopped = true;
  }
  state_->cv.notify_all();
}

void WorkerPool::Go(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // A handed job always finds its worker: only as many jobs queue as there are idle workers.
    if (static_cast<size_t>(state_->idle) > state_->jobs.size()) {
      state_->jobs.push_back(std::move(job));
      // One job, one idle worker woken.
      state_->cv.notify_one();
      return;
    }
  }
  // Beyond the idle workers a new thread is started, so a job never waits behind another.
  std::thread(&state::work, state_, std::move(job)).detach();
}

}  // namespace mcp

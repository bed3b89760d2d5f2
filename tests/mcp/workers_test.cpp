#include "mcp/workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mcp {
namespace {

// A count that jobs raise and a test waits on; jobs share it, so it lives
// until the last job is done with it.
class Count {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    n_++;
    cv_.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }
  int Value() {
    std::lock_guard<std::mutex> lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;  // guards n_
  std::condition_variable cv_;
  int n_ = 0;
};

// More jobs than the pool keeps idle workers for, each waiting until all
// have started: a pool that queued jobs behind busy workers would hang. The
// second round runs partly on reused workers.
TEST(WorkerPool, JobsThatWaitForEachOtherAllRun) {
  WorkerPool pool(2);
  constexpr int kJobs = 12;
  for (int round = 0; round < 2; ++round) {
    auto started = std::make_shared<Count>();
    auto finished = std::make_shared<Count>();
    for (int i = 0; i < kJobs; ++i) {
      pool.Go([started, finished] {
        started->Add();
        started->WaitFor(kJobs);
        finished->Add();
      });
    }
    finished->WaitFor(kJobs);
  }
}

// A job still running when the pool goes keeps what it needs and finishes.
TEST(WorkerPool, JobOutlivesPool) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto result = std::make_shared<std::promise<int>>();
  std::future<int> got = result->get_future();
  {
    WorkerPool pool(1, std::chrono::hours(1));
    pool.Go([released, result] {
      released.wait();
      result->set_value(7);
    });
  }
  release.set_value();
  EXPECT_EQ(got.get(), 7);
}

// Jobs handed over from several threads at once, to idle and new workers
// alike, each run exactly once.
TEST(WorkerPool, EveryJobRunsOnce) {
  WorkerPool pool(4);
  constexpr int kSenders = 4;
  constexpr int kPerSender = 200;
  auto runs = std::make_shared<Count>();
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&pool, runs] {
      for (int i = 0; i < kPerSender; ++i) pool.Go([runs] { runs->Add(); });
    });
  }
  for (std::thread& s : senders) s.join();
  runs->WaitFor(kSenders * kPerSender);
  EXPECT_EQ(runs->Value(), kSenders * kPerSender);
}

}  // namespace
}  // namespace mcp

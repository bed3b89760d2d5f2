// CallSlots: how many tool calls run at once. A counting semaphore with a
// bounded queue of waiting calls; a queued call is a function to run once it
// holds a slot, so that a waiting call costs memory, not a thread. A released
// slot goes to the first waiter in the queue. Safe for concurrent use; its
// one lock guards the free count and the queue and is never held while a
// waiter's start runs.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace mcp {

class CallSlots {
 public:
  // A call waiting for a slot; start runs (on the thread that released the
  // slot, without the lock) once it holds one.
  struct Waiter {
    std::function<void()> start;
    bool queued = false;                               // guarded by the slots' mu_
    std::list<std::shared_ptr<Waiter>>::iterator pos;  // guarded by the slots' mu_
  };
  enum class Taken { kNow, kQueued, kFull };

  CallSlots(int n, int maxWaiting) : free_(n), maxWaiting_(maxWaiting) {}

  // True when the caller now holds a slot; queues nothing.
  bool TryTake();
  // kNow: the caller holds a slot (start is not run). kQueued: w->start runs
  // once a slot is released to it. kFull: maxWaiting calls wait already;
  // nothing is queued.
  Taken Take(const std::shared_ptr<Waiter>& w);
  // Takes w out of the queue: true when it was still waiting, so that its
  // start never runs.
  bool Withdraw(const std::shared_ptr<Waiter>& w);
  // Gives the slot to the first waiter (running its start) or frees it.
  void Release();

 private:
  std::mutex mu_;  // guards free_, queue_ and each queued waiter's queued and pos
  int free_;
  const int maxWaiting_;
  std::list<std::shared_ptr<Waiter>> queue_;
};

}  // namespace mcp

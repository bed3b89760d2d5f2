#include "mcp/slots.h"

namespace mcp {

bool CallSlots::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_ == 0) return false;
  free_--;
  return true;
}

CallSlots::Taken CallSlots::Take(const std::shared_ptr<Waiter>& w) {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_ > 0) {
    free_--;
    return Taken::kNow;
  }
  if (static_cast<int>(queue_.size()) >= maxWaiting_) return Taken::kFull;
  w->pos = queue_.insert(queue_.end(), w);
  w->queued = true;
  return Taken::kQueued;
}

bool CallSlots::Withdraw(const std::shared_ptr<Waiter>& w) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!w->queued) return false;
  queue_.erase(w->pos);
  w->queued = false;
  return true;
}

void CallSlots::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A waiter takes the released slot directly, so free_ never rises while calls wait.
    if (queue_.empty()) {
      free_++;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
    next->queued = false;
  }
  // Outside the lock: start hands work to the pool, which takes locks of its own.
  next->start();
}

}  // namespace mcp

#include "internal/core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;  // guards err, callbacks, nextId
  std::condition_variable cv;
  std::optional<Error> err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  std::optional<TimePoint> deadline;
  Registration parentReg;                                  // this context's callback in its parent
  std::optional<std::pair<TimePoint, uint64_t>> timerKey;  // set once, before the state is shared

  ~State();

  void end(const Error& why) {
    // The first end wins: a deadline that passes after a cancellation leaves
    // ErrCanceled in place.
    std::map<uint64_t, std::function<void()>> fire;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      fire.swap(callbacks);
    }
    cv.notify_all();
    // Callbacks run after the lock is released: one may cancel, derive from or
    // register on this context, and OnDone on an ended context calls at once.
    // Swapping the map out makes every callback run exactly once.
    for (auto& [id, f] : fire) f();
  }

  // Read paths check the deadline themselves, so a context whose time has
  // passed reports it even before the timer thread gets to it.
  bool expired() {
    if (deadline && Clock::now() >= *deadline) {
      end(ErrDeadlineExceeded);
      return true;
    }
    return false;
  }
};

namespace {

// One thread that ends contexts whose deadline has passed. Never destroyed,
// so it outlives every static context user at process exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  using Key = std::pair<TimePoint, uint64_t>;

  // Queues state to end at when; the key removes it again.
  Key Add(TimePoint when, std::weak_ptr<Context::State> state) {
    bool earlier = false;
    Key key;
    {
      std::lock_guard<std::mutex> lock(mu_);
      key = Key(when, ++nextId_);
      // The queue holds weak references: a pending deadline must not keep a
      // dropped context alive. The id keeps equal deadlines apart.
      queue_.emplace(key, std::move(state));
      // Only a deadline before the planned wake-up needs the thread now; a
      // later one is found when it wakes, also when the entry it planned
      // for has gone meanwhile.
      earlier = when < wakeAt_;
      if (earlier) wakeAt_ = when;
    }
    if (earlier) cv_.notify_one();
    return key;
  }

  void Remove(const Key& key) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.erase(key);
  }

 private:
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // Spurious wake-ups only bring the loop back here, where the queue decides.
      if (queue_.empty()) {
        wakeAt_ = TimePoint::max();
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be removed while the wait has the lock released.
      const TimePoint when = first->first.first;
      if (Clock::now() < when) {
        wakeAt_ = when;
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      queue_.erase(first);
      // Ending a context runs its callbacks, which may add or remove timer
      // entries: the lock must not be held meanwhile.
      lock.unlock();
      // A context dropped meanwhile has nothing left to end.
      if (auto s = weak.lock()) s->end(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;  // guards queue_ and nextId_
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> queue_;
  uint64_t nextId_ = 0;
  // When the thread wakes next by itself; max while it waits for an entry.
  TimePoint wakeAt_ = TimePoint::max();
};

}  // namespace

// A context that ends early or is dropped leaves the timer's queue at once,
// so the queue holds only deadlines that can still fire.
Context::State::~State() {
  if (timerKey) DeadlineTimer::Get().Remove(*timerKey);
}

// The moved-from registration must not unregister the callback it handed on;
// id 0 marks an empty registration.
Context::Registration::Registration(Registration&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Context::Registration::Reset() {
  if (id_ == 0) return;
  // A context that is gone has dropped its callbacks already.
  if (auto s = state_.lock()) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

Context Context::derive(std::optional<TimePoint> deadline) const {
  auto s = std::make_shared<State>();
  // A child never outlives its parent's deadline: the earlier one is its own.
  if (state_ && state_->deadline && (!deadline || *state_->deadline < *deadline)) {
    deadline = state_->deadline;
  }
  s->deadline = deadline;
  if (state_) {
    // The parent's callback holds only weak references, so the parent keeps no
    // dropped child alive; the child owns the registration, so dropping the child
    // unregisters it. The child ends with the parent's own reason, canceled or
    // deadline exceeded. A parent that has already ended calls it at once.
    std::weak_ptr<State> weak = s;
    std::weak_ptr<State> parent = state_;
    s->parentReg = Context(state_).OnDone([weak, parent] {
      auto child = weak.lock();
      auto p = parent.lock();
      if (!child || !p) return;
      std::optional<Error> why;
      {
        std::lock_guard<std::mutex> lock(p->mu);
        why = p->err;
      }
      if (why) child->end(*why);
    });
  }
  if (deadline) {
    // A deadline already past ends the context here and never enters the timer's
    // queue. timerKey is written before the state is shared, so the destructor
    // reads it without the lock.
    if (Clock::now() >= *deadline) {
      s->end(ErrDeadlineExceeded);
    } else {
      s->timerKey = DeadlineTimer::Get().Add(*deadline, s);
    }
  }
  return Context(s);
}

Context Context::WithCancel() const { return derive(std::nullopt); }
Context Context::WithDeadline(TimePoint deadline) const { return derive(deadline); }
Context Context::WithTimeout(Duration timeout) const { return derive(Clock::now() + timeout); }

void Context::Cancel() const {
  if (state_) state_->end(ErrCanceled);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->err) return state_->err;
  }
  // expired() takes the lock itself (through end), so it runs outside the one above.
  if (state_->expired()) {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->err;
  }
  return std::nullopt;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::WaitUntil(TimePoint t) const {
  if (!state_) {
    // The background context never ends: the wait is only the time.
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  while (!state_->err) {
    // The context's own deadline bounds the wait too, so a waiter does not rely
    // on the timer thread to wake it.
    TimePoint until = t;
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    // A timeout counts only once the clock agrees; any other wake-up goes round
    // the loop and checks err again.
    if (state_->cv.wait_until(lock, until) == std::cv_status::timeout && Clock::now() >= until) {
      if (state_->err) break;
      if (state_->deadline && Clock::now() >= *state_->deadline) {
        // The deadline came first: end the context here (end takes the lock) and
        // report it ended.
        lock.unlock();
        state_->expired();
        return true;
      }
      return false;
    }
  }
  return true;
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

Context::Registration Context::OnDone(std::function<void()> f) const {
  if (!state_) return Registration();
  // A deadline that has passed ends the context here, so f runs at once
  // rather than later, when the timer thread gets to it.
  state_->expired();
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->err) {
    lock.unlock();
    // f runs outside the lock: it may use this context.
    f();
    return Registration();
  }
  uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(f));
  return Registration(state_, id);
}

void Context::ThrowIfDone() const {
  if (auto err = Err()) throw *err;
}

}  // namespace core

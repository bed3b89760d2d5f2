// Context: cancellation and deadlines passed down a call, in the manner of a
// request context. A Context is a cheap handle to shared state; copies refer
// to the same context. A derived context ends when its parent ends, when it
// is cancelled, or when its deadline passes, and then reports ErrCanceled or
// ErrDeadlineExceeded. All operations are thread-safe. Deadlines use the
// steady clock and are enforced by one shared timer thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/core/errors.h"

namespace core {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The two ways a context ends; compare with Is().
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  struct State;
  // A registered end callback; destroying it (or calling Reset) unregisters.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // The background context: never ends, has no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  Context WithCancel() const;
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(Duration timeout) const;

  // Ends this context (and everything derived from it) with ErrCanceled.
  // No effect on the background context or on one that already ended.
  void Cancel() const;

  bool Done() const;
  // The reason the context ended, or nullopt while it has not.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context ends or the time passes; true when it ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;

  // Runs f once when the context ends (at once, on this thread, when it
  // already has). f runs on whichever thread ends the context and must not
  // block. The callback stays registered while the Registration lives.
  [[nodiscard]] Registration OnDone(std::function<void()> f) const;

  // Throws Err() when the context has ended.
  void ThrowIfDone() const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context derive(std::optional<TimePoint> deadline) const;
  std::shared_ptr<State> state_;  // null for the background context
};

}  // namespace core

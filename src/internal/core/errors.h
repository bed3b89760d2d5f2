// The project's one error hierarchy. An Error carries its whole message (the
// context prefix already joined to the cause's text) and, when it wraps
// another error, that cause, so callers can look for typed errors and fixed
// sentinels anywhere in the chain. Errors are immutable values, cheap to copy
// (the cause is shared), and safe to read from any thread.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace core {

class Error;
using ErrorPtr = std::shared_ptr<const Error>;

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // message is the full text; cause becomes the next link of the chain.
  Error(std::string message, const Error& cause) : message_(std::move(message)), cause_(cause.Clone()) {}
  Error(std::string message, ErrorPtr cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  ~Error() override = default;
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const ErrorPtr& cause() const noexcept { return cause_; }

  // A polymorphic copy; every subclass overrides it (ErrorBase does).
  virtual ErrorPtr Clone() const { return std::make_shared<Error>(*this); }

  // A sentinel: compared by identity with Is(), shared by all its copies.
  static Error Sentinel(std::string message);
  bool SameSentinel(const Error& other) const noexcept { return tag_ != nullptr && tag_ == other.tag_; }

 private:
  std::string message_;
  ErrorPtr cause_;
  std::shared_ptr<const int> tag_;  // identity of a sentinel; null otherwise
};

// Base for typed errors: provides Clone for the derived type.
template <class Derived, class Base = Error>
class ErrorBase : public Base {
 public:
  using Base::Base;
  ErrorPtr Clone() const override { return std::make_shared<Derived>(static_cast<const Derived&>(*this)); }
};

// "prefix: cause", keeping cause in the chain (Go's fmt.Errorf("prefix: %w")).
Error Wrap(std::string_view prefix, const Error& cause);

// The first error of type T in the chain that starts at err (err itself
// included), or null.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause().get()) {
    if (const T* t = dynamic_cast<const T*>(e)) return t;
  }
  return nullptr;
}

// Whether sentinel appears in the chain that starts at err.
bool Is(const Error& err, const Error& sentinel);

// Converts any exception in flight (inside a catch block) into an Error;
// non-project exceptions keep their what() text.
Error CurrentError();

}  // namespace core

// The error text of a step that must fail, for tests that compare refusals.
#pragma once

#include <functional>
#include <string>

#include "internal/core/errors.h"

namespace testsupport {

// The message of the core::Error that f throws, or none when f returns.
inline std::string errorOf(const std::function<void()>& f, const std::string& none = "") {
  try {
    f();
  } catch (const core::Error& e) {
    return e.message();
  }
  return none;
}

}  // namespace testsupport

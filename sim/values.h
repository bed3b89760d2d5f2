// The building blocks that the areas of the simulated appliance share when
// they build rows and answer calls: sizes, times and the way a handler
// refuses a call. Times come from the system clock. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "internal/core/json.h"

namespace sim {

inline constexpr int64_t kGiB = 1024LL * 1024 * 1024;
inline constexpr int64_t kTiB = 1024 * kGiB;
inline constexpr int64_t kDayMs = 86400LL * 1000;

int64_t NowMs();                       // the system clock in ms since the epoch
core::Json DateMs(int64_t ms);         // the middleware's time value {"$date": ms}
std::string HumanSize(int64_t bytes);  // "1.50G"-style, as the middleware writes sizes
// The first call parameter, or null when there is none.
core::Json FirstParam(const core::Json& params);
// Throws the middleware-style error (MiddlewareError) that a refused call
// answers with.
[[noreturn]] void Fail(const std::string& errname, const std::string& reason, int errnoValue);

}  // namespace sim

/*
 * Stateless helpers for reply values and refusals; only NowMs depends on more than its arguments,
 * and its wall clock can jump when the system time is set.
 */
#include "values.h"

#include <chrono>
#include <cstdio>

#include "appliance.h"

namespace sim {

using core::Json;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json DateMs(int64_t ms) { return {{"$date", ms}}; }

std::string HumanSize(int64_t bytes) {
  static const char* const kUnits[] = {"B", "K", "M", "G", "T", "P"};
  double v = static_cast<double>(bytes);
  int unit = 0;
  // 1536 is divided once and prints as 1.50K. The bound of 5 stops at P, the last unit, and
  // negative counts stay in B.
  while (v >= 1024 && unit < 5) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f%s" : "%.2f%s", v, kUnits[unit]);
  return buf;
}

Json FirstParam(const Json& params) { return params.is_array() && !params.empty() ? params[0] : Json(); }

void Fail(const std::string& errname, const std::string& reason, int errnoValue) {
  throw MiddlewareError(errname, reason, errnoValue);
}

}  // namespace sim

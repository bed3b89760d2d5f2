// Middleware time values: seconds or milliseconds since the Unix epoch (as a
// number or numeric text), an object with a "$date" member, RFC 3339 text, or
// a date and time without a zone, normalised to UTC RFC 3339 text and Unix
// seconds. Values outside 2000-01-01T00:00:00Z .. now + 3650 days are not
// times. Pure functions; thread-safe; never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/core/json.h"

namespace mwtime {

struct Normalized {
  std::string text;     // UTC RFC 3339 without fractional seconds, or the raw text of a non-time
  int64_t seconds = 0;  // Unix seconds; 0 means the value was not a time
};

// The value as a time; a non-time gives its raw text (a text as it is, any
// other value as compact JSON) and 0 seconds; null gives "" and 0.
Normalized Normalize(const core::Json& value);
// The same, with "now" (the upper end of the window) given.
Normalized Normalize(const core::Json& value, std::chrono::system_clock::time_point now);

}  // namespace mwtime

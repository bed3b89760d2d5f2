#include "internal/mwtime/mwtime.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace mwtime {

namespace {

constexpr int64_t kWindowStart = 946684800;              // 2000-01-01T00:00:00Z
constexpr int64_t kWindowAhead = 3650LL * 24 * 60 * 60;  // ten years of 365 days
// Epoch values from here up are milliseconds: no time in the window comes near 1e12 in seconds (that is
// some 30,000 years on), while in milliseconds every time from September 2001 on lies above it.
constexpr double kMillisThreshold = 1e12;

struct Instant {
  int64_t seconds = 0;
  int64_t nanos = 0;  // 0 .. 999,999,999
};

// Days since 1970-01-01 of a proleptic Gregorian date. Years are counted from March, so that the leap day
// is the last day of a year, in 400-year eras of 146,097 days; the era is floored so that years before 0
// need no special case. 719,468 is the day count from 0000-03-01 to 1970-01-01.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil: the date of day z since 1970-01-01, by the same March-based eras.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// Whole seconds as UTC RFC 3339 text without fraction.
std::string formatUtc(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // Floor, not truncation: a time before 1970 belongs to the day before. The window never passes one here,
  // but the arithmetic stays right for any value.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

// Reads exactly n ASCII digits at s[i].
bool digits(std::string_view s, size_t& i, size_t n, int& out) {
  if (i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += n;
  out = v;
  return true;
}

// Consumes c at s[i] when it is there.
bool expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// Date "T" time with optional fractional seconds, then, when withZone, "Z"
// or a numeric offset; without a zone the time is read as UTC.
std::optional<Instant> parseDateTime(std::string_view s, bool withZone) {
  size_t i = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, i, 4, year) || !expect(s, i, '-') || !digits(s, i, 2, month) || !expect(s, i, '-') ||
      !digits(s, i, 2, day) || !expect(s, i, 'T') || !digits(s, i, 2, hour) || !expect(s, i, ':') ||
      !digits(s, i, 2, minute) || !expect(s, i, ':') || !digits(s, i, 2, second)) {
    return std::nullopt;
  }
  // Checked against the real length of the month, so that 02-30 is refused instead of rolling into March.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  // Both separators of a decimal fraction are accepted. Digits past the ninth are read but add nothing: the
  // scale has reached 0 by then, so a long fraction is cut to nanoseconds, never rounded up into the next second.
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (withZone) {
    if (i >= s.size()) return std::nullopt;
    if (s[i] == 'Z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      int sign = s[i] == '-' ? -1 : 1;
      ++i;
      int oh = 0, om = 0;
      if (!digits(s, i, 2, oh) || !expect(s, i, ':') || !digits(s, i, 2, om) || oh > 23 || om > 59) {
        return std::nullopt;
      }
      // An offset east of UTC means the local clock is ahead, so it is subtracted below to reach UTC.
      offset = sign * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
  }
  // Trailing text of any kind makes the whole value a non-time rather than a partly read one.
  if (i != s.size()) return std::nullopt;
  int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Instant{secs, nanos};
}

// The whole text as a decimal floating-point number: an optional sign,
// digits with an optional fraction, and an optional exponent.
// Stricter than strtod alone, which would also take leading spaces, hexadecimal, "inf" and "nan".
std::optional<double> parseFloatText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The grammar above has matched the whole text, so strtod (which needs a terminated copy) reads all of it.
  double v = std::strtod(std::string(s).c_str(), nullptr);
  if (std::isinf(v)) return std::nullopt;  // out of range: not a number text
  return v;
}

// An epoch number as an instant, seconds or milliseconds by its magnitude, or nullopt outside the window.
std::optional<Instant> epochTime(double x, int64_t nowSeconds) {
  if (std::isnan(x) || std::isinf(x)) return std::nullopt;
  bool millis = std::fabs(x) >= kMillisThreshold;
  double s = millis ? x / 1000 : x;
  // The window is checked on the double, before any conversion, so a huge value never overflows the cast below.
  if (s < static_cast<double>(kWindowStart) || s > static_cast<double>(nowSeconds + kWindowAhead)) {
    return std::nullopt;
  }
  // Fractions of a second are dropped for a value in seconds; milliseconds keep theirs as nanoseconds.
  if (!millis) return Instant{static_cast<int64_t>(std::trunc(x)), 0};
  auto ms = static_cast<int64_t>(std::trunc(x));
  return Instant{ms / 1000, (ms % 1000) * 1000000};
}

// The order matters: a number or numeric text is an epoch value, then RFC 3339 with a zone is tried, and
// last a date and time without a zone, read as UTC.
std::optional<Instant> parseEpochOrRFC3339(const core::Json& value, int64_t nowSeconds) {
  if (core::IsNumber(value)) {
    auto x = core::NumberValue(value);
    // A number that has no double value cannot be placed in time.
    if (!x) return std::nullopt;
    return epochTime(*x, nowSeconds);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (auto x = parseFloatText(text)) return epochTime(*x, nowSeconds);
  if (auto t = parseDateTime(text, true)) return t;
  return parseDateTime(text, false);
}

// The window's upper end is inclusive to the second: an instant with a fraction past that second is out.
bool inRange(const Instant& t, int64_t nowSeconds) {
  if (t.seconds < kWindowStart) return false;
  int64_t last = nowSeconds + kWindowAhead;
  return t.seconds < last || (t.seconds == last && t.nanos == 0);
}

// The text a non-time is shown as: a text unchanged, anything else as compact JSON with sorted keys.
std::string rawString(const core::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  try {
    core::EncodeOptions options;
    options.sortKeys = true;
    return core::Encode(value, options);
  } catch (const std::exception&) {
    // Encode refuses NaN and infinities; nlohmann's own dump writes them (as null) instead of failing.
    return value.dump();
  }
}

}  // namespace

Normalized Normalize(const core::Json& value) { return Normalize(value, std::chrono::system_clock::now()); }

Normalized Normalize(const core::Json& value, std::chrono::system_clock::time_point now) {
  const core::Json* v = &value;
  // A {"$date": ...} wrapper is unwrapped first; any other object is a non-time and shown as its JSON.
  if (value.is_object()) {
    auto it = value.find("$date");
    if (it != value.end()) v = &*it;
  }
  if (v->is_null()) return {};
  int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto t = parseEpochOrRFC3339(*v, nowSeconds);
  if (!t || !inRange(*t, nowSeconds)) return {rawString(*v), 0};
  return {formatUtc(t->seconds), t->seconds};
}

}  // namespace mwtime

// Text helpers for messages: the quoting, duration and number forms that the
// program's fixed message texts use, and cutting at UTF-8 boundaries.
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// %q: the text in double quotes with backslash escapes for quotes,
// backslashes and non-printable characters (\n, \t, \x01, \u00a0 ...);
// invalid UTF-8 bytes are written as \x hex escapes.
std::string Quote(std::string_view s);

// A duration as hours, minutes and seconds with leading zero units left out:
// 2m0s, 30s, 10m0s, 1h0m0s, 1.5s, 250ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// %v of a double: the fewest digits that read back exactly, in exponent form
// when the decimal exponent is below -4 or is 6 or more: 999999 -> "999999",
// 1e6 -> "1e+06", 1234567 -> "1.234567e+06", 0.0001 -> "0.0001", 1e-05.
// NaN and infinities print as NaN, +Inf, -Inf.
std::string FormatDouble(double v);

// The shortest digits that read back exactly, written without an exponent
// (0.000001, 18446744073709552000). v must be finite.
std::string ShortestFixed(double v);

// The longest prefix of s of at most maxBytes bytes that does not end inside
// a UTF-8 sequence.
std::string_view CutUtf8(std::string_view s, size_t maxBytes);

// Whether s is valid UTF-8.
bool ValidUtf8(std::string_view s);

// Where a run of plain bytes inside a JSON string ends: the index of the
// first byte at or after pos that is a quote, a backslash or a control
// character (below 0x20), or, with stopAtHigh, one from 0x80 up, or, with
// stopAtHtml, one of '<', '>' and '&'; s.size() when there is none.
size_t StringRunEnd(std::string_view s, size_t pos, bool stopAtHigh, bool stopAtHtml = false);

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r)
// and Unicode white space.
std::string_view TrimSpace(std::string_view s);

std::string ToLower(std::string_view s);  // ASCII only
std::string ToUpper(std::string_view s);  // ASCII only

// The parts with sep between each two.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace core

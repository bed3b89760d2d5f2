#include "velmora/version.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "internal/core/json.h"
#include "internal/core/text.h"

namespace velmora {

namespace {

// A run of ASCII digits as a number, saturating at the largest 64-bit value.
int64_t digitsValue(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
    v = v * 10 + d;
  }
  return v;
}

size_t digitRun(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  return j - i;
}

// Three cases: no version could be read at all, an old release, and a text
// that names no release; each says which release is needed.
std::string unsupportedText(const std::string& reported, const Version& parsed) {
  const std::string min = MinSupportedVersion.String();
  if (reported.empty()) {
    return fmt::format("Velmora version could not be read from system.info; Velmora {} or later is required", min);
  }
  if (!parsed.IsZero())
    return fmt::format("Velmora {} is not supported; Velmora {} or later is required", reported, min);
  return fmt::format("Velmora {} is not supported: the version could not be parsed; Velmora {} or later is required",
                     reported, min);
}

}  // namespace

const Version MinSupportedVersion{25, 10, 0, "25.10"};

std::string Version::String() const {
  if (!Raw.empty()) return Raw;
  if (Patch != 0) return fmt::format("{}.{}.{}", Major, Minor, Patch);
  return fmt::format("{}.{}", Major, Minor);
}

bool Version::Less(const Version& other) const {
  if (Major != other.Major) return Major < other.Major;
  if (Minor != other.Minor) return Minor < other.Minor;
  return Patch < other.Patch;
}

Version ParseVersion(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  if (t.empty()) throw core::Error("empty version");
  // The leftmost match of (?i)v?(\d+)\.(\d+)(?:\.(\d+))?: an optional v only
  // widens a match, so the leftmost match starts at the first digit run
  // followed by "." and a digit.
  for (size_t i = 0; i < t.size(); ++i) {
    size_t n1 = digitRun(t, i);
    if (n1 == 0) continue;
    if (i + n1 < t.size() && t[i + n1] == '.') {
      size_t n2 = digitRun(t, i + n1 + 1);
      if (n2 > 0) {
        Version v;
        v.Major = digitsValue(t.substr(i, n1));
        size_t pos = i + n1 + 1;
        v.Minor = digitsValue(t.substr(pos, n2));
        pos += n2;
        if (pos < t.size() && t[pos] == '.') {
          if (size_t n3 = digitRun(t, pos + 1); n3 > 0) v.Patch = digitsValue(t.substr(pos + 1, n3));
        }
        // The whole text is kept as reported, whatever surrounds the numbers, for messages.
        v.Raw = std::string(t);
        return v;
      }
    }
    i += n1 - 1;  // no match can start inside this run of digits
  }
  throw core::Error("not a Velmora version");
}

UnsupportedVersionError::UnsupportedVersionError(std::string reported, Version parsed)
    : ErrorBase(unsupportedText(reported, parsed)), reported_(std::move(reported)), parsed_(std::move(parsed)) {}

Version parseSystemInfoVersion(std::string_view result) {
  auto doc = core::TryParse(result);
  // Every way of not naming a version is the same error with nothing reported,
  // so the caller gets one text for "could not be read".
  if (!doc || !doc->is_object()) throw UnsupportedVersionError("", {});
  auto it = doc->find("version");
  if (it == doc->end() || !it->is_string()) throw UnsupportedVersionError("", {});
  const std::string& text = it->get_ref<const std::string&>();
  if (core::TrimSpace(text).empty()) throw UnsupportedVersionError("", {});
  try {
    return ParseVersion(text);
  } catch (const core::Error&) {
    // A text was sent but names no release: it is reported as sent.
    throw UnsupportedVersionError(text, {});
  }
}

}  // namespace velmora

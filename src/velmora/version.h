// Middleware releases: the Version value read from system.info, its parsing
// and ordering, the minimum supported release and the error that refuses an
// older or unreadable one. Plain values and pure functions; thread-safe. The
// per-login cache of the version lives in Client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/errors.h"

namespace velmora {

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Raw;  // the whole version text as read, trimmed

  bool IsZero() const { return Major == 0 && Minor == 0 && Patch == 0 && Raw.empty(); }
  // Raw when set; otherwise "%d.%d.%d", or "%d.%d" when Patch is 0.
  std::string String() const;
  // By Major, then Minor, then Patch; Raw plays no part.
  bool Less(const Version& other) const;
};

extern const Version MinSupportedVersion;  // 25.10

// Throws core::Error "empty version" or "not a Velmora version".
Version ParseVersion(std::string_view text);

// A release below the minimum, or one that could not be read or parsed.
class UnsupportedVersionError : public core::ErrorBase<UnsupportedVersionError> {
 public:
  UnsupportedVersionError(std::string reported, Version parsed);
  const std::string& Reported() const { return reported_; }  // as sent; empty when none could be read
  const Version& Parsed() const { return parsed_; }          // zero when not parsed

 private:
  std::string reported_;
  Version parsed_;
};

// The version in a system.info result; throws UnsupportedVersionError when
// it is missing, not a text, blank or not parsable.
Version parseSystemInfoVersion(std::string_view result);

}  // namespace velmora

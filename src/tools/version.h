// Version gating: the range of middleware releases on which each tool may
// run. The listing hides a tool whose range excludes the connected release
// (judged from the cached version, never asking the middleware), and a call
// of it is refused before anything runs. The ranges are the catalogue's
// (catalogue.h); thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "internal/core/errors.h"
#include "tools/catalogue.h"
#include "velmora/version.h"

namespace tools {

// The tool's row, or {MinSupportedVersion, no upper bound} without one.
VersionRange versionRangeOf(std::string_view name);

// Whether a tool makes no middleware call (the task tools): its version gate
// reads the cached version only, and the server may answer it in memory.
bool usesCachedVersionOnly(std::string_view name);

// "tool %s is not available on Velmora %s (requires %s or later|earlier);
// nothing was executed" when version lies outside range, else nullopt.
std::optional<core::Error> versionRangeError(std::string_view name, const VersionRange& range,
                                             const velmora::Version& version);
// versionRangeError with the tool's own range.
std::optional<core::Error> toolUnavailableError(std::string_view name, const velmora::Version& version);

}  // namespace tools

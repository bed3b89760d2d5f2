// Version gating: the range of middleware releases on which each tool may
// run. The listing hides a tool whose range excludes the connected release
// (judged from the cached version, never asking the middleware), and a call
// of it is refused before anything runs. The ranges are the tool records'
// (record.h); thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "internal/core/errors.h"
#include "tools/record.h"
#include "velmora/version.h"

namespace tools {

// "tool %s is not available on Velmora %s (requires %s or later|earlier);
// nothing was executed" when version lies outside range, else nullopt.
std::optional<core::Error> versionRangeError(std::string_view name, const VersionRange& range,
                                             const velmora::Version& version);
}  // namespace tools

#include "tools/version.h"

#include <fmt/format.h>

#include "tools/registry.h"
#include "velmora/client.h"

namespace tools {

namespace {

// Tools that make no middleware call: their gate judges the cached version
// only, so they keep answering while the appliance is unreachable.
bool usesCachedVersionOnly(std::string_view name) { return name == "tasks_list" || name == "tasks_get"; }

}  // namespace

VersionRange versionRangeOf(std::string_view name) {
  const CatalogueRow* row = catalogueRow(name);
  if (row == nullptr) return VersionRange{.min = velmora::MinSupportedVersion, .max = {}};
  return row->versions;
}

std::optional<core::Error> versionRangeError(std::string_view name, const VersionRange& range,
                                             const velmora::Version& version) {
  const velmora::Version& lower = range.lower();
  if (version.Less(lower)) {
    return core::Error(
        fmt::format("tool {} is not available on Velmora {} (requires {} or later); nothing was executed", name,
                    version.String(), lower.String()));
  }
  if (range.max.IsZero()) return std::nullopt;
  if (range.max.Less(version)) {
    return core::Error(
        fmt::format("tool {} is not available on Velmora {} (requires {} or earlier); nothing was executed", name,
                    version.String(), range.max.String()));
  }
  return std::nullopt;
}

std::optional<core::Error> toolUnavailableError(std::string_view name, const velmora::Version& version) {
  return versionRangeError(name, versionRangeOf(name), version);
}

void Registry::checkVersion(const core::Context& ctx, std::string_view name) const {
  if (client_ == nullptr) return;
  velmora::VersionState v = usesCachedVersionOnly(name) ? client_->CachedServerVersion() : client_->SessionVersion(ctx);
  if (!v.loaded) return;
  // The error as it is: same text, and its typed record stays in the chain.
  if (v.err) throw core::Error(v.err->message(), v.err);
  if (v.version.Less(velmora::MinSupportedVersion)) {
    throw velmora::UnsupportedVersionError(v.version.Raw, v.version);
  }
  if (std::optional<core::Error> err = toolUnavailableError(name, v.version)) throw *err;
}

bool Registry::toolHiddenByVersion(std::string_view name) const {
  if (client_ == nullptr) return false;
  velmora::VersionState v = client_->CachedServerVersion();
  if (!v.loaded || v.err) return false;
  if (v.version.Less(velmora::MinSupportedVersion)) return false;
  return toolUnavailableError(name, v.version).has_value();
}

}  // namespace tools

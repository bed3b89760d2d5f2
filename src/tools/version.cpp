#include "tools/version.h"

#include <fmt/format.h>

#include "tools/registry.h"
#include "velmora/client.h"

namespace tools {

std::optional<core::Error> versionRangeError(std::string_view name, const VersionRange& range,
                                             const velmora::Version& version) {
  const velmora::Version& lower = range.lower();
  if (version.Less(lower)) {
    return core::Error(
        fmt::format("tool {} is not available on Velmora {} (requires {} or later); nothing was executed", name,
                    version.String(), lower.String()));
  }
  // A zero max is no upper bound.
  if (range.max.IsZero()) return std::nullopt;
  if (range.max.Less(version)) {
    return core::Error(
        fmt::format("tool {} is not available on Velmora {} (requires {} or earlier); nothing was executed", name,
                    version.String(), range.max.String()));
  }
  return std::nullopt;
}

void Registry::checkVersion(const core::Context& ctx, const ToolRecord& record) const {
  // Without a client no handler can run, so there is nothing to gate.
  if (client_ == nullptr) return;
  // Every other tool asks for the version of the current login, which may
  // cost a middleware call; the task tools must not wait for an unreachable
  // appliance.
  velmora::VersionState v = record.inMemory ? client_->CachedServerVersion() : client_->SessionVersion(ctx);
  // No version was ever stored: there is nothing to judge yet, so the call
  // goes on.
  if (!v.loaded) return;
  // The error as it is: same text, and its typed record stays in the chain.
  if (v.err) throw core::Error(v.err->message(), v.err);
  // Below the client's minimum every tool is refused with the client's own typed
  // error.
  if (v.version.Less(velmora::MinSupportedVersion)) {
    throw velmora::UnsupportedVersionError(v.version.Raw, v.version);
  }
  if (std::optional<core::Error> err = versionRangeError(record.name, record.versions, v.version)) throw *err;
}

bool Registry::toolHiddenByVersion(const ToolRecord& record) const {
  if (client_ == nullptr) return false;
  // Cached only: a listing must never wait on the appliance.
  velmora::VersionState v = client_->CachedServerVersion();
  // An unknown or failed version hides nothing; a call reports the problem.
  if (!v.loaded || v.err) return false;
  // Nor does an unsupported release: each call is refused with the reason, which
  // says more than an empty listing would.
  if (v.version.Less(velmora::MinSupportedVersion)) return false;
  return versionRangeError(record.name, record.versions, v.version).has_value();
}

}  // namespace tools

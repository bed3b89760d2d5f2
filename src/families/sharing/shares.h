// The share query (query_shares, whose definition the framework owns) and
// the rules both share-creating tools apply before they plan: the share
// path rule, the SMB share name rule and the appliance's host name for the
// network path and mount examples. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "velmora/caller.h"

namespace tools {

// The handler of query_shares. Throws "failed to query SMB shares: %w",
// "failed to parse SMB shares: %w" and their NFS twins.
std::string handleQueryShares(const core::Context& ctx, velmora::Caller& client, const core::Json& args);

// The path the share is created at: the checked path cleaned lexically
// ("." and ".." segments resolved, a trailing "/" dropped), or "EXTERNAL".
// The cleaned form is what the callers send, so the appliance never resolves
// a ".." of its own (through symbolic links) out of what was checked.
// Throws core::Error with the first rule the path breaks.
std::string validateSharePath(std::string_view path);
// Throws core::Error with the first rule the SMB share name breaks.
void validateShareName(std::string_view name);

inline constexpr std::string_view kNASHostnamePlaceholder = "NAS_HOSTNAME";
inline constexpr std::string_view kNASHostnameNote = "NAS hostname unavailable; NAS_HOSTNAME is a placeholder";

struct NASHostname {
  std::string name;
  std::string note;  // empty when the name came from the appliance
};
// The appliance's host name from system.info, or the placeholder and its
// note; never fails.
NASHostname lookupNASHostname(const core::Context& ctx, velmora::Caller* client);

}  // namespace tools

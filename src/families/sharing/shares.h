// The share query (query_shares) and the rules both share-creating tools apply before they plan: the share
// path rule, the SMB share name rule and the appliance's host name for the
// network path and mount examples. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "tools/record.h"

namespace tools {

// query_shares.
ToolTable shareTools();
// The handler of query_shares. Throws "failed to query SMB shares: %w",
// "failed to parse SMB shares: %w" and their NFS twins.
mcp::Reply handleQueryShares(const Env& env, const core::Json& args);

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
NASHostname lookupNASHostname(const Env& env);

// Pieces both share-creating tools use.
//
// A schema property with a default.
core::Json withSchemaDefault(core::Json property, core::Json value);
// An array-of-strings schema property.
core::Json stringListProp(std::string description);
// The member when it is a non-empty list, else null.
const core::Json* nonEmptyList(const core::Json& object, std::string_view key);
// The enabled argument when it is a boolean, else true.
core::Json enabledOrTrue(const core::Json& args);

// What a share-creating plan shows and hands on: the payload and the one
// example (the network path of SMB, the mount command of NFS) under
// exampleKey, the host-name note when there is one.
struct ShareCreation {
  std::string tool;         // "create_smb_share"
  std::string method;       // "sharing.smb.create"
  std::string target;       // the share name or path
  std::string description;  // of the one planned action
  core::Json payload;
  std::string exampleKey;  // "network_path" or "mount_example"
  std::string example;
  NASHostname host;
  std::vector<std::string> warnings;
};
// The plan of a share creation: one call with the payload as its data
// parameter; its result carries the example, the host-name note and
// resultKey: target.
writePlan shareCreationPlan(ShareCreation c, std::string_view resultKey);
// Makes the plan's one creating call and decodes the created record. Throws
// "failed to create KIND share: %w" or "failed to parse KIND share response:
// %w".
core::Json createShare(const Env& env, const writePlan& plan, std::string_view kind);

}  // namespace tools

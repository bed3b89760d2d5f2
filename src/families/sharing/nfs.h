// The create_nfs_share tool: the payload of sharing.nfs.create built from
// the arguments after the share path rule and the network and host entry
// rules, the mount command example from the appliance's host name, the
// warnings (restrictions, read-write access, how root and other client
// users are mapped, directory-service notices), and the one creating call.
// A write tool: dry runs show the plan, real runs create at once.
// Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "tools/record.h"

namespace tools {

// create_nfs_share.
ToolTable nfsShareTools();

// Throws the first argument, path, network or host refusal; the payload's
// path is the cleaned one that the path rule approved.
core::Json buildCreateNFSSharePayload(const core::Json& args);
// Each throws core::Error with the rule the entry breaks.
void validateCIDR(std::string_view cidr);
void validateNFSHost(std::string_view host);

std::vector<std::string> nfsShareSecurityWarnings(const Env& env, const core::Json& payload);
std::string nfsRootMappingWarning(const core::Json& payload);
std::string nfsMappedAccount(std::string_view user, std::string_view group);
bool nfsRootIDName(std::string_view name, bool group);

// "mount -t nfs HOST:PATH /mnt/point", host and path quoted for a POSIX
// shell when they hold a character the shell would interpret.
std::string nfsMountExample(std::string_view host, std::string_view path);
// text unchanged when every byte is plainly literal to a POSIX shell, else
// in single quotes (an inner ' written as '\'').
std::string shellQuoted(std::string_view text);

// Throws the payload error.
writePlan planCreateNFSShare(const Env& env, const core::Json& args);
// Throws "failed to create NFS share: %w" or "failed to parse NFS share
// response: %w".
mcp::Reply executeCreateNFSShare(const Env& env, const core::Json& args, const writePlan& plan);

}  // namespace tools

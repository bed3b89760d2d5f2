// The create_smb_share tool: the payload of sharing.smb.create built from
// the arguments after the share name and path rules, the share's network
// path from the appliance's host name, the security warnings and
// directory-service notices, and the one creating call. A write tool:
// dry runs show the plan, real runs create at once. Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "tools/record.h"

namespace tools {

// create_smb_share.
ToolTable smbShareTools();

// Throws the first argument, name or path refusal; the payload's path is
// the cleaned one that the path rule approved.
core::Json buildCreateSMBSharePayload(const core::Json& args);
std::vector<std::string> smbShareSecurityWarnings(const Env& env, const core::Json& payload);
// Throws the payload error.
writePlan planCreateSMBShare(const Env& env, const core::Json& args);
// Throws "failed to create SMB share: %w" or "failed to parse SMB share
// response: %w".
mcp::Reply executeCreateSMBShare(const Env& env, const core::Json& args, const writePlan& plan);

}  // namespace tools

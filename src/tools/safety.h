// Safety classes and the tool policy. Every tool's record (record.h) gives
// its class (read, write, destructive); from it come the MCP annotations,
// the destructive additions to schema and description, and the read-only
// rules. The constants are built once and only read; the policy itself
// lives in the Registry (SetPolicy, checkPolicy, applySafety in
// registry.h). Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/record.h"

namespace tools {

// Appended to the description of every destructive tool (410 bytes).
extern const std::string_view kDestructiveDescriptionSuffix;
// The confirmation_token property every destructive tool's schema gains.
core::Json confirmationTokenProperty();

// The names of a comma-separated list, trimmed, empty pieces dropped; case
// and duplicates kept.
std::vector<std::string> ParseToolList(std::string_view text);

// Throws core::Error "invalid arguments for tool %s: %s must be a JSON boolean
// (true or false); nothing was executed" when dry_run (checked first) or
// confirm is present and not a JSON boolean.
void validateSafetyBooleans(std::string_view name, const core::Json& args);

// The definition under which a read-only dry-run tool is listed in read-only
// mode: dry_run required and fixed to true, no confirmation arguments, the
// read-only prefix instead of the destructive suffix, read-only annotations.
// The inputs are not changed.
mcp::Tool readOnlyDryRunDefinition(const std::string& name, const std::string& description,
                                   const core::Json& inputSchema,
                                   const std::optional<mcp::ToolAnnotations>& annotations);

// Whether schema's properties member is an object with key.
bool hasParam(const core::Json& schema, std::string_view key);

}  // namespace tools

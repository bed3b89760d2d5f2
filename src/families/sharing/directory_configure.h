// The configure_directory_service tool: configures, joins, changes or
// disables Active Directory, LDAP or IPA through the middleware job
// directoryservices.update. Its payload is checked against the field tables
// (directory_payloads.h), secrets sent back as "[REDACTED]" are kept only
// under the guards of directory_secrets.h, and the preview, the prompt and
// the stored task show every secret masked. Destructive: the framework
// confirms before the execute step runs. Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "tools/record.h"

namespace tools {

// configure_directory_service (part of directoryServiceTools()).
ToolTable directoryConfigureTools();
// The confirmation facts of the servers a payload names: domain, hostname,
// target_server and server_urls of its configuration, those set.
std::vector<std::string> directoryServiceTargetFacts(const core::Json& payload);
// Throws the payload, kept-secret or status refusal.
writePlan planConfigureDirectoryService(const Env& env, const core::Json& args);
// Throws "failed to configure %s: %w", or "directoryservices.update was
// submitted as job %d but task creation failed: %w". A reply without a job
// id is a success with a warning and no task.
mcp::Reply executeConfigureDirectoryService(const Env& env, const core::Json& args, const writePlan& plan);

}  // namespace tools

// The system tools: system_info, system_health, check_updates and
// update_status read what the appliance is, how healthy it is and which
// update it offers; systemTools also holds the update tools (updates.h)
// and system_reboot (reboot.h). Stateless apart from the shared
// client and task manager; thread-safe. Replies are redacted by the server
// on their way out.
#pragma once

#include <string>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// The seven system tools; the update tools hand their jobs to manager.
// system_info, system_health, check_updates, download_update,
// apply_update, update_status and system_reboot, in that order.
ToolTable systemTools();

// Each throws the client's error or its own "failed to ..." text.
mcp::Reply handleSystemInfo(const Env& env, const core::Json& args);
mcp::Reply handleSystemHealth(const Env& env, const core::Json& args);
mcp::Reply handleCheckUpdates(const Env& env, const core::Json& args);
mcp::Reply handleUpdateStatus(const Env& env, const core::Json& args);

// system.info as an object, for the plans that name the running system.
// Throws "failed to get system info: %w" or "failed to parse system info:
// %w".
core::Json systemInfoRecord(const Env& env);

// The verdict of system_health from its three findings.
std::string healthVerdict(bool activeAlerts, bool runningJobs, bool warningLines);

}  // namespace tools

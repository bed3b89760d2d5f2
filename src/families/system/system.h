// The system tools: system_info, system_health, check_updates and
// update_status read what the appliance is, how healthy it is and which
// update it offers; registerSystemTools also stores the update tools
// (updates.h) and system_reboot (reboot.h). Stateless apart from the shared
// client and task manager; thread-safe. Replies are redacted by the server
// on their way out.
#pragma once

#include <string>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "velmora/caller.h"

namespace tasks {
class Manager;
}

namespace tools {

class Registry;

// The seven system tools; the update tools hand their jobs to manager.
void registerSystemTools(Registry& registry, tasks::Manager* manager);

// Each throws the client's error or its own "failed to ..." text.
std::string handleSystemInfo(const core::Context& ctx, velmora::Caller& client, const core::Json& args);
std::string handleSystemHealth(const core::Context& ctx, velmora::Caller& client, const core::Json& args);
std::string handleCheckUpdates(const core::Context& ctx, velmora::Caller& client, const core::Json& args);
std::string handleUpdateStatus(const core::Context& ctx, velmora::Caller& client, const core::Json& args);

// system.info as an object, for the plans that name the running system.
// Throws "failed to get system info: %w" or "failed to parse system info:
// %w".
core::Json systemInfoRecord(const core::Context& ctx, velmora::Caller& client);

// The verdict of system_health from its three findings.
std::string healthVerdict(bool activeAlerts, bool runningJobs, bool warningLines);

}  // namespace tools

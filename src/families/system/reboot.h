// system_reboot: reboots the appliance through system.reboot, at once or
// after a delay of up to a day. Destructive, behind the confirmation gate;
// the confirmation is bound to the delay. The reboot is no middleware job:
// no task follows it, and the client reconnects on its next call once the
// appliance is back. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/plan.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

inline constexpr int64_t kMaxRebootDelay = 86400;

// system_reboot.
ToolTable rebootTools();

// The delay argument in whole seconds (absent or null: 0). Throws "delay
// must be an integer number of seconds between 0 and 86400" otherwise.
int64_t rebootDelay(const core::Json& args);
// Throws the rebootDelay error or "failed to get system info: %w" /
// "failed to parse system info: %w".
writePlan planSystemReboot(const Env& env, const core::Json& args);
// Throws "failed to initiate system reboot: %w".
mcp::Reply executeSystemReboot(const Env& env, const core::Json& args, const writePlan& plan);

}  // namespace tools

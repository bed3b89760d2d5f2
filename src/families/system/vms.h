// query_vms: the appliance's virtual machines in a compact form (identity,
// CPU topology, memory, boot settings, run state and a summary of disks,
// network adapters and displays), filtered, sorted and cut by the tool
// itself after one vm.query call. Only the members the compact form names
// reach the reply, so display passwords never do. Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// query_vms.
ToolTable vmTools();

// Throws the client's error unchanged, or "failed to parse VMs: %w".
mcp::Reply handleQueryVMs(const Env& env, const core::Json& args);

// The members vm.query is asked for.
const std::vector<std::string>& vmSelectFields();
core::Json simplifyVM(const core::Json& vm);
core::Json simplifyVMDevices(const core::Json& devices);
// Orders by "memory" (largest first), "status" (running first, then by
// name) or name (any other order). The order is total and the sort stable:
// records without the key go last, and ties fall to the id (numbers
// ascending, then records without one) and then to the input order.
void sortVMs(std::vector<core::Json>& records, const std::string& order);

}  // namespace tools

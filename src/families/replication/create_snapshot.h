// create_snapshot: one ZFS snapshot of a dataset (and, recursively, of its
// children) now. A write tool: the framework's plan-backed handler previews
// on dry_run and otherwise creates at once. The plan refuses a name that
// already exists on a covered dataset and warns when the name falls under a
// periodic snapshot task's retention, a push replication would ship it, or
// the dataset is a replication target. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// create_snapshot.
ToolTable createSnapshotTools();

// Throws the argument refusals, "failed to look up dataset: %w", "dataset
// '%s' not found" or "failed to check existing snapshots: %w".
writePlan planCreateSnapshot(const Env& env, const core::Json& args);
// Throws "failed to create snapshot: %w" or "snapshot create returned an
// unexpected result: %w"; a failed read-back is a note of the reply.
mcp::Reply executeCreateSnapshot(const Env& env, const writePlan& plan);

// What the snapshot meets in the appliance's tasks; never fails.
std::vector<std::string> snapshotTaskInteractionWarnings(const core::Context& ctx, velmora::Caller& client,
                                                         const std::vector<std::string>& covered,
                                                         const std::string& name);
// dataset is root, or (recursive) below root and not at or below an exclude.
bool datasetUnder(std::string_view dataset, std::string_view root, bool recursive,
                  const std::vector<std::string>& excludes);

}  // namespace tools

// The task look-ups that run_snapshot_task, run_replication and
// create_snapshot share: the required task id, one task by id, the datasets
// a task covers, which of them hold a snapshot of a name, and the
// replications that start when a periodic snapshot task finishes. Each
// makes the middleware calls it names and throws the errors it names;
// thread-safe and stateless.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// The task_id argument: a JSON number of at least 1, truncated. Throws
// "task_id is required" otherwise.
int64_t requiredTaskID(const core::Json& args);

// The first row of method [[["id", "=", id]]]. Throws "failed to query
// KIND: cause", "unexpected KIND result: cause" or "KIND ID not found".
core::Json queryOneTask(const Env& env, const std::string& method, std::string_view kind, int64_t id);

// The datasets a task object (dataset, recursive, exclude) covers: the
// dataset alone when it exists, or for a recursive task every filesystem and
// volume at or below it that no exclude covers, sorted. Throws the query's
// error unchanged.
std::vector<std::string> taskDatasets(const core::Context& ctx, velmora::Caller& client, const core::Json& task);

// Those of names that hold a snapshot called name; no call for no names.
// Throws the call's error unchanged or "unexpected pool.snapshot.query
// result".
std::set<std::string> datasetsWithSnapshot(const core::Context& ctx, velmora::Caller& client,
                                           const std::vector<std::string>& names, const std::string& name);

// The automatic, enabled replications without a schedule of their own that
// are bound to the snapshot task, as {id, name, target_dataset,
// retention_policy}. Throws the call's error unchanged or "unexpected
// replication.query result".
std::vector<core::Json> replicationsAfterSnapshotTask(const core::Context& ctx, velmora::Caller& client,
                                                      int64_t taskId);

// [[], {"order_by": ["id"]}]: every row of a task query.
core::Json allTasksParams();

}  // namespace tools

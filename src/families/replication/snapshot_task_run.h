// run_snapshot_task: runs one periodic snapshot task now. The middleware
// queues the run and returns no job, so the execute step follows the task's
// own state on the calling thread (one read per interval, for up to the
// time-out, each wait ending early with the call's context) and then reads
// back which covered datasets got the new snapshot. Destructive: the
// confirmation gate runs the plan and the execute step. Stateless;
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/plan.h"
#include "tools/record.h"

namespace tools {

// How the execute step follows a queued run; tests shorten both.
struct SnapshotTaskWait {
  core::Duration timeout = std::chrono::minutes(2);
  core::Duration interval = std::chrono::seconds(1);
};

// A periodic snapshot task's state as a run changes it.
struct SnapshotTaskState {
  std::string state;
  double datetimeMs = 0;  // state.datetime as a number or {"$date": number}; 0 otherwise
  std::string lastSnapshot;
  std::string error;

  // Finished or failed, stamped later than before.
  bool finishedAfter(const SnapshotTaskState& before) const;
  core::Json toJson() const;
  static SnapshotTaskState fromJson(const core::Json& value);
};
// The state of a pool.snapshottask.query row; the zero state without one.
SnapshotTaskState readSnapshotTaskState(const core::Json& row);

writePlan planRunSnapshotTask(const Env& env, const core::Json& args);

struct SnapshotTaskWaitResult {
  std::optional<core::Json> row;  // the last row read
  bool finished = false;
  std::optional<core::Error> err;  // the context's end, or the last pass's read error
};
// Reads the task once per interval until its run is seen to finish after
// before, the time-out passes, or ctx ends. Never throws a read error.
SnapshotTaskWaitResult waitForSnapshotTaskRun(const Env& env, int64_t id, const SnapshotTaskWait& wait,
                                              const SnapshotTaskState& before);

// Throws the blocked reply, "failed to run periodic snapshot task %d: %w" or
// "periodic snapshot task %d failed: %s"; every other outcome is a reply.
mcp::Reply executeRunSnapshotTask(const Env& env, const core::Json& args, const writePlan& plan,
                                  const SnapshotTaskWait& wait);

}  // namespace tools

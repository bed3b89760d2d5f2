// The run and create tools of the family, registered together:
// run_snapshot_task (snapshot_task_run.h), run_replication (here) and
// create_snapshot (create_snapshot.h). run_replication starts a replication
// job and hands it to the task manager with an outcome hook that reads the
// job's last progress text; its preview estimates from the source's
// snapshots whether anything would be sent. Stateless apart from the shared
// client and manager; thread-safe. The outcome hook runs on the poller's
// thread and keeps nothing.
#pragma once

#include <string>
#include <vector>

#include "families/replication/snapshot_task_run.h"
#include "internal/core/context.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tasks/types.h"
#include "tools/plan.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// run_snapshot_task, run_replication and create_snapshot; run_replication
// hands its jobs to the environment's task manager.
ToolTable replicationRunTools(SnapshotTaskWait wait = {});

writePlan planRunReplication(const Env& env, const core::Json& args);
// Starts the replication job and, with a task manager, its task (env.job
// holds the record's job facts). Throws the blocked reply, "failed to run
// replication task %d: %w", "replication task %d returned no job id; nothing
// was confirmed started" or the task-creation error of startJob.
mcp::Reply executeRunReplication(const Env& env, const core::Json& args, const writePlan& plan);

// The estimate of whether a run would send anything; never fails.
core::Json replicationSendEstimate(const core::Context& ctx, velmora::Caller& client, const core::Json& row);
// "refused" (a release below 26), "runs", or "" when no release is known;
// reads the client's cached version only.
std::string disabledReplicationRuns(velmora::Caller& client);
// The hook that turns a finished replication job into the task's message
// and result.
tasks::JobOutcome replicationOutcome(const std::vector<std::string>& sources);

}  // namespace tools

// The one path of every execute step that starts a middleware job: make the
// plan's call, read the job id from its reply, and hand the job to the task
// manager, whose poller then follows it. The reply members that name the job
// and its task come from here too, so every job-starting tool answers alike.
// Thread-safe; startJob makes one middleware call and creates at most one
// task. Does not redact: tool replies are redacted on their way out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tasks/manager.h"
#include "tools/plan.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

struct StartedJob {
  int64_t jobId = 0;                // 0: the reply named no job (JobFacts::noJobIdWarning)
  std::optional<tasks::Task> task;  // none without a task manager
  std::string warning;              // JobFacts::noJobIdWarning when the reply named no job

  // job_id and, with a task, task_id, task_status and poll_interval.
  core::Json members() const;
};

// The task option that holds the literal secrets of plan's call and of the
// tool's arguments (what their redaction hides whole) for the task's life,
// so that no record of the job repeats them.
tasks::TaskOption jobSecrets(const writePlan& plan, const core::Json& args);

// The one job-start path of every job-starting tool: calls plan.method with
// plan.callParams, reads the job id and, with a task manager, creates the
// job's task with args, the job method, jobSecrets and the state check, so
// the task checks that the job it finds is the one this plan started. The
// tool's job facts (env.job, which must be set) give the texts: refused
// before any call without a task manager when the facts require one
// ("failed to create task: no task manager; nothing was started"); the
// call's error wrapped in callError; a reply without a job id the job-id
// error, or a success with noJobIdWarning; and the task named with its
// facts' method, state check and restart text, extra after them. A task
// that cannot be made is taskFailedText's error (or "failed to create task:
// cause; job N was started and is running on the appliance, untracked"):
// the job must not be started a second time.
StartedJob startJob(const Env& env, const core::Json& args, const writePlan& plan,
                    std::vector<tasks::TaskOption> extra = {});

}  // namespace tools

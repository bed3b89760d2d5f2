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

// How one tool starts its job: the transitional form of the job facts of a
// tool record (record.h), for the families not yet declared as records.
struct JobStart {
  std::string tool;                        // the task's tool name
  tasks::Nanoseconds ttl{};                // how long the task follows the job
  std::string callError;                   // prefix of a failed call: "failed to start scrub"
  std::string jobIdError;                  // replaces "missing or invalid job id" when not empty
  std::string checkTool;                   // the read tool that shows the real state afterwards
  std::string restartText;                 // the task's text when a restart ends the job; empty: the common one
  std::vector<tasks::TaskOption> options;  // after WithExpectedMethod of the plan's jobMethod
};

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

// Calls plan.method with plan.callParams, reads the job id and, when manager
// is set, creates the job's task with args, the plan's expected job method,
// jobSecrets, how's state check and how.options. Throws "callError: cause" for a failed call, the job-id
// error for a reply without one, and, once the job is running,
// "failed to create task: cause; job N was started and is running on the
// appliance, untracked" when the task cannot be made: the job must not be
// started a second time.
StartedJob startJob(const core::Context& ctx, velmora::Caller& client, tasks::Manager* manager, const core::Json& args,
                    const writePlan& plan, const JobStart& how);

// The one job-start path of a tool record: the same steps, with the tool's
// job facts (env.job, which must be set) as the texts and options: refused
// before any call without a task manager when the facts require one
// ("failed to create task: no task manager; nothing was started"); the
// call's error wrapped in callError; a reply without a job id the job-id
// error, or a success with noJobIdWarning; and the task named with its
// facts' method, state check and restart text, extra after them. A task
// that cannot be made is taskFailedText's error (or the common one).
StartedJob startJob(const Env& env, const core::Json& args, const writePlan& plan,
                    std::vector<tasks::TaskOption> extra = {});

}  // namespace tools

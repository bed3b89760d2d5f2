#include "tools/jobs.h"

#include <fmt/format.h>

#include <stdexcept>

#include "internal/core/errors.h"
#include "tasks/types.h"
#include "velmora/rpc.h"

namespace tools {

core::Json StartedJob::members() const {
  // job_id leads: every job-starting reply names the job the same way first.
  core::Json out = {{"job_id", jobId}};
  if (task) {
    out["task_id"] = task->taskId;
    out["task_status"] = std::string(tasks::ToString(task->status));
    out["poll_interval"] = task->pollInterval;
  }
  return out;
}

tasks::TaskOption jobSecrets(const writePlan& plan, const core::Json& args) {
  std::vector<std::string> secrets = velmora::callSecrets(core::Json(plan.callParams));
  for (std::string& s : velmora::callSecrets(args)) secrets.push_back(std::move(s));
  return tasks::WithSecrets(std::move(secrets));
}

StartedJob startJob(const Env& env, const core::Json& args, const writePlan& plan,
                    std::vector<tasks::TaskOption> extra) {
  if (env.job == nullptr) throw std::logic_error(plan.tool + ": startJob needs the tool's job facts");
  const JobFacts& facts = *env.job;
  // A tool whose reply names its task starts nothing it could not follow.
  if (facts.requiresTaskManager && env.tasks == nullptr) {
    throw core::Error("failed to create task: no task manager; nothing was started");
  }
  std::string raw;
  try {
    raw = callPlan(env.ctx, env.caller, plan);
  } catch (const core::Error& e) {
    // Nothing was started: the tool's prefix says what failed to start.
    throw core::Wrap(facts.callError, e);
  }
  StartedJob job;
  try {
    job.jobId = parseJobID(raw);
  } catch (const core::Error&) {
    // The job may have been submitted all the same; only its progress is
    // unknown to a tool that says so.
    if (!facts.noJobIdWarning.empty()) {
      job.warning = facts.noJobIdWarning;
      return job;
    }
    if (facts.jobIdError.empty()) throw;
    throw core::Error(facts.jobIdError);
  }
  // Without a task manager the job runs untracked; the reply names it by its id.
  if (env.tasks == nullptr) return job;

  std::vector<tasks::TaskOption> options;
  // The expected method comes first, so the task checks that the job it finds is
  // the one this plan started; the tool's own options follow.
  if (!facts.method.empty()) options.push_back(tasks::WithExpectedMethod(facts.method));
  options.push_back(jobSecrets(plan, args));
  options.push_back(tasks::WithStateCheck(facts.checkTool, facts.restartText, facts.slowStartText));
  for (tasks::TaskOption& o : extra) options.push_back(std::move(o));
  try {
    job.task = env.tasks->CreateJobTask(env.ctx, plan.tool, args, job.jobId, facts.ttl, options);
  } catch (const core::Error& e) {
    // The job is already running on the appliance: say so, with its id, so
    // that nobody starts it again to get a task.
    if (!facts.taskFailedText.empty()) {
      throw core::Error(fmt::format(fmt::runtime(facts.taskFailedText), fmt::arg("method", plan.method),
                                    fmt::arg("job", job.jobId), fmt::arg("error", e.message())),
                        e);
    }
    throw core::Error(fmt::format("failed to create task: {}; job {} was started and is running on the appliance, "
                                  "untracked",
                                  e.message(), job.jobId),
                      e);
  }
  return job;
}

}  // namespace tools

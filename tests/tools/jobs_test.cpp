// The shared start of a middleware job: the call, the job id, the task and
// the members every job-starting reply carries.
#include "tools/jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "support/error_of.h"
#include "tasks/manager.h"

namespace tools {
namespace {

// Answers every call with one raw reply, or fails it, and counts the calls.
class OneReplyCaller : public velmora::Caller {
 public:
  // The reply is raw JSON text such as "[42]" or "7". With fail set it is not used, because Call
  // throws first.
  explicit OneReplyCaller(std::string reply, bool fail = false) : reply_(std::move(reply)), fail_(fail) {}
  std::string Call(const core::Context&, const std::string& method, const core::Json&) override {
    // Counted before the possible throw, so a failed attempt shows up in the counter as well.
    ++calls;
    lastMethod = method;
    if (fail_) throw core::Error("connection lost");
    return reply_;
  }
  std::string CallWithTimeout(const core::Context& ctx, core::Duration, const std::string& method,
                              const core::Json& params) override {
    // Drops the timeout and forwards, so both entry points record the method and the count in the
    // same way.
    return Call(ctx, method, params);
  }
  uint64_t SessionGeneration(const core::Context&) override { return 1; }

  int calls = 0;
  std::string lastMethod;

 private:
  std::string reply_;
  bool fail_;
};

// The plan stays the same whatever arguments a test passes to start. The tool name given here is
// the one the first test finds on the stored task.
writePlan scrubPlan() {
  writePlan p;
  p.tool = "run_scrub";
  p.method = "pool.scrub.scrub";
  p.callParams = {core::Json("tank")};
  return p;
}

// A baseline with the optional wordings left unset; tests copy it and set one field to see its
// effect. callError becomes the prefix of a failed call, as in "failed to start scrub: connection
// lost".
JobFacts scrubFacts() {
  return {.method = "pool.scrub.scrub",
          .ttl = std::chrono::hours(48),
          .checkTool = "get_scrub_status",
          .callError = "failed to start scrub"};
}

using testsupport::errorOf;

class JobStartTest : public ::testing::Test {
 protected:
  // The extra options are applied to the task being created, which lets a test spoil it after the
  // job has started. A null tasks pointer stands for a server without a task manager.
  StartedJob start(velmora::Caller& caller, tasks::Manager* tasks, const core::Json& args, const JobFacts& facts,
                   std::vector<tasks::TaskOption> extra = {}) {
    const Env env{.ctx = ctx, .caller = caller, .tasks = tasks, .job = &facts};
    return startJob(env, args, scrubPlan(), std::move(extra));
  }

  // The poll interval of 5 seconds is where the poll_interval of 5 in the reply members comes
  // from.
  tasks::Manager manager{nullptr, tasks::PollerConfig{.pollInterval = std::chrono::seconds(5),
                                                      .cleanupInterval = std::chrono::seconds(60)}};
  core::Context ctx = core::Context::Background();
};

TEST_F(JobStartTest, StartedJobGetsATaskAndTheReplyMembers) {
  // The job id arrives inside a one-element list here and as a bare number in the next test; both
  // forms are accepted.
  OneReplyCaller caller("[42]");
  const StartedJob job = start(caller, &manager, {{"pool", "tank"}}, scrubFacts());
  EXPECT_EQ(caller.lastMethod, "pool.scrub.scrub");
  ASSERT_TRUE(job.task.has_value());
  EXPECT_EQ(job.jobId, 42);
  EXPECT_EQ(job.task->jobId, 42);
  EXPECT_EQ(job.task->toolName, "run_scrub");
  EXPECT_EQ(job.task->expectedMethod, "pool.scrub.scrub");
  EXPECT_EQ(job.task->checkTool, "get_scrub_status");
  EXPECT_EQ(
      job.members(),
      (core::Json{{"job_id", 42}, {"task_id", job.task->taskId}, {"task_status", "working"}, {"poll_interval", 5}}));
  EXPECT_EQ(manager.Get(job.task->taskId).taskId, job.task->taskId);
}

TEST_F(JobStartTest, WithoutAManagerTheJobStartsUntrackedUnlessTheToolNeedsATask) {
  OneReplyCaller caller("7");
  const StartedJob job = start(caller, nullptr, {}, scrubFacts());
  EXPECT_EQ(caller.calls, 1);
  EXPECT_FALSE(job.task.has_value());
  // With no task the members shrink to the job id, so a client is not pointed at a task that does
  // not exist.
  EXPECT_EQ(job.members(), (core::Json{{"job_id", 7}}));

  JobFacts needsTask = scrubFacts();
  needsTask.requiresTaskManager = true;
  EXPECT_EQ(errorOf([&] { start(caller, nullptr, {}, needsTask); }),
            "failed to create task: no task manager; nothing was started");
  // Still one call from the first start: the missing manager is noticed before the middleware is
  // asked, which is what makes "nothing was started" true.
  EXPECT_EQ(caller.calls, 1);
}

TEST_F(JobStartTest, FailuresNameWhatHappened) {
  OneReplyCaller failing("", true);
  EXPECT_EQ(errorOf([&] { start(failing, &manager, {}, scrubFacts()); }), "failed to start scrub: connection lost");

  // The call itself succeeds but brings no job id. This one reply is used for three outcomes: the
  // default error, the tool's own error text and a warning instead of an error.
  OneReplyCaller noJob("null");
  EXPECT_EQ(errorOf([&] { start(noJob, &manager, {}, scrubFacts()); }), "missing or invalid job id");
  JobFacts worded = scrubFacts();
  worded.jobIdError = "scrub start returned no job id; nothing was confirmed started";
  EXPECT_EQ(errorOf([&] { start(noJob, &manager, {}, worded); }), worded.jobIdError);

  // A tool that says the job may run untracked answers with its warning and no task.
  JobFacts warned = scrubFacts();
  // Turns the missing id from an error into a result: the job id is 0 and no task is stored,
  // although a manager is present.
  warned.noJobIdWarning = "no job id came back";
  const StartedJob job = start(noJob, &manager, {}, warned);
  EXPECT_EQ(job.jobId, 0);
  EXPECT_EQ(job.warning, "no job id came back");
  EXPECT_FALSE(job.task.has_value());
}

TEST_F(JobStartTest, TaskFailureAfterTheStartNamesTheRunningJob) {
  // The job is already running when the task cannot be stored: the error must
  // say so, with the job id, so that nobody starts it a second time.
  OneReplyCaller caller("99");
  // Clearing the task id makes the manager refuse to store the task, and by then the job call has
  // already been made.
  const std::vector<tasks::TaskOption> broken = {[](tasks::Task& t) { t.taskId.clear(); }};
  EXPECT_EQ(errorOf([&] { start(caller, &manager, {}, scrubFacts(), broken); }),
            "failed to create task: failed to store task: task ID cannot be empty; job 99 was started and is "
            "running on the appliance, untracked");
  JobFacts own = scrubFacts();
  // The tool's own text replaces the whole default sentence, including its "failed to create task"
  // prefix. {method}, {job} and {error} are filled in from the plan or facts, the job id and the
  // storage error.
  own.taskFailedText = "{method} was submitted as job {job} but task creation failed: {error}";
  EXPECT_EQ(errorOf([&] { start(caller, &manager, {}, own, broken); }),
            "pool.scrub.scrub was submitted as job 99 but task creation failed: failed to store task: task ID cannot "
            "be empty");
  // Two starts, two calls: a task that cannot be stored does not lead to a second attempt at
  // starting the job.
  EXPECT_EQ(caller.calls, 2);
}

}  // namespace
}  // namespace tools

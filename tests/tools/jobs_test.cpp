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
  explicit OneReplyCaller(std::string reply, bool fail = false) : reply_(std::move(reply)), fail_(fail) {}
  std::string Call(const core::Context&, const std::string& method, const core::Json&) override {
    ++calls;
    lastMethod = method;
    if (fail_) throw core::Error("connection lost");
    return reply_;
  }
  std::string CallWithTimeout(const core::Context& ctx, core::Duration, const std::string& method,
                              const core::Json& params) override {
    return Call(ctx, method, params);
  }
  uint64_t SessionGeneration(const core::Context&) override { return 1; }

  int calls = 0;
  std::string lastMethod;

 private:
  std::string reply_;
  bool fail_;
};

writePlan scrubPlan() {
  writePlan p;
  p.tool = "run_scrub";
  p.method = "pool.scrub.scrub";
  p.callParams = {core::Json("tank")};
  p.jobMethod = "pool.scrub.scrub";
  return p;
}

JobStart scrubStart() {
  return {.tool = "run_scrub",
          .ttl = std::chrono::hours(48),
          .callError = "failed to start scrub",
          .jobIdError = "",
          .checkTool = "get_scrub_status",
          .restartText = {},
          .options = {}};
}

using testsupport::errorOf;

class JobStartTest : public ::testing::Test {
 protected:
  tasks::Manager manager{nullptr, tasks::PollerConfig{.pollInterval = std::chrono::seconds(5),
                                                      .cleanupInterval = std::chrono::seconds(60)}};
  core::Context ctx = core::Context::Background();
};

TEST_F(JobStartTest, StartedJobGetsATaskAndTheReplyMembers) {
  OneReplyCaller caller("[42]");
  const StartedJob job = startJob(ctx, caller, &manager, {{"pool", "tank"}}, scrubPlan(), scrubStart());
  EXPECT_EQ(caller.lastMethod, "pool.scrub.scrub");
  ASSERT_TRUE(job.task.has_value());
  EXPECT_EQ(job.jobId, 42);
  EXPECT_EQ(job.task->jobId, 42);
  EXPECT_EQ(job.task->toolName, "run_scrub");
  EXPECT_EQ(job.task->expectedMethod, "pool.scrub.scrub");
  EXPECT_EQ(
      job.members(),
      (core::Json{{"job_id", 42}, {"task_id", job.task->taskId}, {"task_status", "working"}, {"poll_interval", 5}}));
  EXPECT_EQ(manager.Get(job.task->taskId).taskId, job.task->taskId);
}

TEST_F(JobStartTest, WithoutAManagerTheJobStartsUntracked) {
  OneReplyCaller caller("7");
  const StartedJob job = startJob(ctx, caller, nullptr, {}, scrubPlan(), scrubStart());
  EXPECT_EQ(caller.calls, 1);
  EXPECT_FALSE(job.task.has_value());
  EXPECT_EQ(job.members(), (core::Json{{"job_id", 7}}));
}

TEST_F(JobStartTest, FailuresNameWhatHappened) {
  OneReplyCaller failing("", true);
  EXPECT_EQ(errorOf([&] { startJob(ctx, failing, &manager, {}, scrubPlan(), scrubStart()); }),
            "failed to start scrub: connection lost");

  OneReplyCaller noJob("null");
  EXPECT_EQ(errorOf([&] { startJob(ctx, noJob, &manager, {}, scrubPlan(), scrubStart()); }),
            "missing or invalid job id");
  JobStart worded = scrubStart();
  worded.jobIdError = "scrub start returned no job id; nothing was confirmed started";
  EXPECT_EQ(errorOf([&] { startJob(ctx, noJob, &manager, {}, scrubPlan(), worded); }), worded.jobIdError);
}

TEST_F(JobStartTest, TaskFailureAfterTheStartNamesTheRunningJob) {
  // The job is already running when the task cannot be stored: the error must
  // say so, with the job id, so that nobody starts it a second time.
  OneReplyCaller caller("99");
  JobStart broken = scrubStart();
  broken.options = {[](tasks::Task& t) { t.taskId.clear(); }};
  EXPECT_EQ(errorOf([&] { startJob(ctx, caller, &manager, {}, scrubPlan(), broken); }),
            "failed to create task: failed to store task: task ID cannot be empty; job 99 was started and is "
            "running on the appliance, untracked");
  EXPECT_EQ(caller.calls, 1);
}

}  // namespace
}  // namespace tools

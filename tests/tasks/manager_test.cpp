#include "tasks/manager.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "harness.h"
#include "redact/redact.h"

namespace tasks {
namespace {

using testing::FakeClock;
using testing::FakeMiddleware;
using testing::Job;
using testing::LogCapture;
using testing::ManagerTest;
using namespace std::chrono_literals;

using CreateJobTaskTest = ManagerTest;

TEST_F(CreateJobTaskTest, FillsTheTaskAndRecordsTheJobIdentity) {
  mw_.SetJob(7, Job("pool.scrub.scrub", "RUNNING"));
  Task t = manager_.CreateJobTask(core::Context::Background(), "run_scrub", {{"pool", "tank"}}, 7, 90700ms,
                                  {WithExpectedMethod("pool.scrub.scrub")});
  EXPECT_TRUE(
      std::regex_match(t.taskId, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << t.taskId;
  EXPECT_EQ(t.status, TaskStatus::kWorking);
  EXPECT_EQ(t.ttl, 90);
  EXPECT_EQ(t.pollInterval, 5);
  EXPECT_EQ(t.toolName, "run_scrub");
  EXPECT_EQ(t.jobId, 7);
  EXPECT_EQ(t.createdAt, clock_.Now());
  EXPECT_EQ(t.operationType, "job");
  EXPECT_TRUE(t.identityKnown);
  EXPECT_EQ(t.jobMethod, "pool.scrub.scrub");
  EXPECT_EQ(t.jobStarted, R"({"$date":1748765000000})");
  EXPECT_TRUE(t.genKnown);
  EXPECT_EQ(t.sessionGen, 1u);
  EXPECT_EQ(mw_.Params("core.get_jobs").at(0), core::Parse(R"([[["id","=",7]]])"));
  EXPECT_EQ(ToJson(get(t.taskId)), ToJson(t));
  EXPECT_NE(create("run_scrub", 7).taskId, t.taskId);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CreateJobTaskTest, KeepsOnlyRedactedArguments) {
  mw_.SetJob(3, Job("app.create", "RUNNING"));
  core::Json args = {{"app_name", "web"}, {"values", {{"db_password", "Sup3r-Secret-Value"}}}};
  Task t = create("install_app", 3, {}, args);
  EXPECT_EQ(t.arguments, redact::Value(args));
  EXPECT_EQ(get(t.taskId).arguments.dump().find("Sup3r-Secret-Value"), std::string::npos);
  EXPECT_EQ(get(t.taskId).arguments["app_name"], "web");
}

TEST_F(CreateJobTaskTest, OptionsApplyInOrder) {
  mw_.SetJob(1, Job("app.second", "RUNNING"));
  mw_.SetJob(2, Job("app.first", "RUNNING"));
  auto options = std::vector<TaskOption>{WithExpectedMethod("app.first"), WithExpectedMethod("app.second")};
  EXPECT_EQ(create("delete_app", 1, options).status, TaskStatus::kWorking);
  Task wrong = create("delete_app", 2, options);
  EXPECT_EQ(wrong.status, TaskStatus::kFailed);
  EXPECT_EQ(wrong.expectedMethod, "app.second");
}

TEST_F(CreateJobTaskTest, DifferentJobAtCreationFailsTheTaskAtOnce) {
  mw_.SetJob(5, Job("app.stop", "RUNNING"));
  Task t = create("delete_app", 5);
  const std::string want =
      "job 5 on Velmora is now a different job (the system or its middleware restarted), so the outcome of this "
      "operation is unknown; check the state with query_apps";
  EXPECT_EQ(t.status, TaskStatus::kFailed);
  EXPECT_EQ(t.statusMessage, want);
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kFailed);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"task " + t.taskId + " (delete_app): " + want});
  poll();
  EXPECT_EQ(mw_.Calls("core.get_jobs"), 1) << "a failed task is never polled";
}

TEST_F(CreateJobTaskTest, ToolWithoutExpectedMethodAcceptsAnyJob) {
  mw_.SetJob(4, Job("anything.at_all", "RUNNING"));
  Task t = create("refresh_directory_cache", 4);
  EXPECT_EQ(t.status, TaskStatus::kWorking);
  poll();
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kWorking);
}

TEST_F(CreateJobTaskTest, UnreadableJobIsLoggedRedactedAndLeftToThePoller) {
  const std::string failure = "connection lost: password=Sup3r-Secret-Value";
  mw_.FailMethod("core.get_jobs", failure);
  Task t = create("run_scrub", 9);
  EXPECT_EQ(t.status, TaskStatus::kWorking);
  EXPECT_FALSE(t.identityKnown);
  EXPECT_TRUE(t.genKnown);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"task " + t.taskId +
                                                   " (run_scrub): could not read job 9 at "
                                                   "creation: " +
                                                   redact::Text(failure)});
  EXPECT_EQ(log_.Lines()[0].find("Sup3r-Secret-Value"), std::string::npos);

  // Same login: the first successful poll records the identity.
  mw_.FailMethod("core.get_jobs", "");
  mw_.SetJob(9, Job("pool.scrub.scrub", "RUNNING"));
  poll();
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kWorking);
  EXPECT_TRUE(get(t.taskId).identityKnown);
}

TEST_F(CreateJobTaskTest, ZeroLimitsKeep500FinishedTasksFor24Hours) {
  for (int i = 0; i < 501; ++i) {
    mw_.SetJob(i, Job("app.start", "SUCCESS"));
    create("start_app", i);
  }
  poll();
  EXPECT_EQ(manager_.List("", 1000).tasks.size(), 500u);
  clock_.Advance(24h);
  EXPECT_EQ(manager_.List("", 1000).tasks.size(), 500u);
  clock_.Advance(1ns);
  EXPECT_TRUE(manager_.List("", 1000).tasks.empty());
}

class LoopTest : public ManagerTest {
 protected:
  LoopTest() : ManagerTest({1ms, 1ms}) {}
};

TEST_F(LoopTest, PollsUntilShutdownAndStaysReadable) {
  mw_.SetJob(7, Job("app.start", "RUNNING", {{"progress", {{"percent", 50}}}}));
  Task t = create("start_app", 7);
  manager_.Start();
  manager_.Start();
  ASSERT_TRUE(mw_.WaitForCalls("core.get_jobs", 3));
  manager_.Shutdown();
  const int calls = mw_.Calls("core.get_jobs");
  EXPECT_EQ(get(t.taskId).statusMessage, "Progress: 50.0%");
  manager_.Shutdown();
  EXPECT_EQ(mw_.Calls("core.get_jobs"), calls);
}

TEST(ManagerLoops, CleanupFaultIsLoggedAndTheLoopGoesOn) {
  LogCapture log;
  std::atomic<int> passes{0};
  Manager manager(nullptr, {1h, 1ms}, ManagerHooks{{}, [&] {
                                                     ++passes;
                                                     throw std::runtime_error("disk full token=Sup3r-Secret-Value");
                                                   }});
  manager.Start();
  ASSERT_TRUE(log.WaitForLines(2));
  manager.Shutdown();
  EXPECT_GE(passes.load(), 2);
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.rfind("task cleanup panicked: ", 0), 0u) << line;
    EXPECT_EQ(line.find("Sup3r-Secret-Value"), std::string::npos) << line;
    EXPECT_NE(line.find('\n'), std::string::npos) << "a stack trace follows: " << line;
  }
}

TEST(ManagerWithoutClient, CreatesTasksWithoutReadingTheJob) {
  Manager manager(nullptr, {5s, 60s});
  Task t = manager.CreateJobTask(core::Context::Background(), "start_app", core::Json::object(), 1, 10min);
  EXPECT_EQ(t.status, TaskStatus::kWorking);
  EXPECT_FALSE(t.genKnown);
  EXPECT_EQ(manager.Get(t.taskId).ttl, 600);
}

}  // namespace
}  // namespace tasks

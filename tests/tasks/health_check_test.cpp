// The application health check that follows a successful upgrade job.
#include <gtest/gtest.h>

#include "harness.h"
#include "tasks/jobsummary.h"

namespace tasks {
namespace {

using testing::Job;
using testing::ManagerTest;
using namespace std::chrono_literals;

struct Container {
  std::string name;  // empty: no service_name
  std::string state;
};

core::Json appRow(const std::string& state, const std::vector<Container>& containers = {},
                  const std::string& humanVersion = "") {
  core::Json details = core::Json::array();
  for (const auto& c : containers) {
    core::Json entry = {{"state", c.state}, {"image", "img"}};
    if (!c.name.empty()) entry["service_name"] = c.name;
    details.push_back(entry);
  }
  core::Json row = {{"name", "web"}, {"active_workloads", {{"container_details", details}}}};
  if (!state.empty()) row["state"] = state;
  if (!humanVersion.empty()) row["human_version"] = humanVersion;
  return row;
}

class HealthCheckTest : public ManagerTest {
 protected:
  // An upgrade_app task whose job has already succeeded, with the tool's
  // text for an app still starting as the wait ends.
  Task createUpgrade(int64_t jobId, Nanoseconds wait) {
    mw_.SetJob(jobId, Job("app.upgrade", "SUCCESS", {{"result", appRow("RUNNING")}}));
    return create("upgrade_app", jobId,
                  {WithAppHealthCheck("web", wait), WithExpectedMethod("app.upgrade"),
                   WithStateCheck("query_apps", "",
                                  "upgrade job succeeded, but app {app} was still starting ({state}) when the "
                                  "{seconds}s health wait ended. This is not an upgrade failure: the app may just be "
                                  "slow to start. Check it with query_apps, or raise health_timeout_seconds (maximum "
                                  "600) on upgrade_app")});
  }
};

TEST_F(HealthCheckTest, UnhealthyAppKeepsTheTaskWorkingUntilTheWaitEnds) {
  const std::string slow =
      " when the 60s health wait ended. This is not an upgrade failure: the app may just be slow to start. Check "
      "it with query_apps, or raise health_timeout_seconds (maximum 600) on upgrade_app";
  struct Case {
    std::string name;
    std::optional<core::Json> row;  // absent: app.query lists nothing
    std::string queryError;         // app.query fails with this
    std::string current;
    std::string final;
  };
  const Case cases[] = {
      {"deploying", appRow("DEPLOYING"), "", "DEPLOYING",
       "upgrade job succeeded, but app web was still starting (DEPLOYING)" + slow},
      {"crashed container", appRow("RUNNING", {{"web", "crashed"}, {"db", "running"}}), "",
       "RUNNING with containers not healthy: web (crashed)",
       "upgrade job finished but app is RUNNING with containers not healthy: web (crashed)"},
      {"starting container", appRow("RUNNING", {{"", "starting"}}), "",
       "RUNNING with containers not healthy: container (starting)",
       "upgrade job succeeded, but app web was still starting (RUNNING with containers not healthy: container "
       "(starting))" +
           slow},
      {"crashed and starting", appRow("RUNNING", {{"db", "starting"}, {"web", "crashed"}}), "",
       "RUNNING with containers not healthy: web (crashed), db (starting)",
       "upgrade job finished but app is RUNNING with containers not healthy: web (crashed), db (starting)"},
      {"stopped", appRow("STOPPED"), "", "STOPPED", "upgrade job finished but app is STOPPED"},
      {"not listed", std::nullopt, "", "unknown",
       "upgrade job finished but app state could not be verified: app web not found"},
      {"no state", appRow(""), "", "unknown",
       "upgrade job finished but app state could not be verified: app web reported no state"},
      {"query fails", appRow("RUNNING"), "[EFAULT] middleware busy", "unknown",
       "upgrade job finished but app state could not be verified: [EFAULT] middleware busy"},
  };
  int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.row) {
      mw_.SetApp(*c.row);
    } else {
      mw_.RemoveApp("web");
    }
    mw_.FailMethod("app.query", c.queryError);
    Task t = createUpgrade(++id, 60s);
    poll();
    EXPECT_EQ(get(t.taskId).status, TaskStatus::kWorking);
    EXPECT_EQ(get(t.taskId).statusMessage,
              "Upgrade job finished; waiting for app web to be RUNNING (currently " + c.current + ")");
    clock_.Advance(59s);
    poll();
    EXPECT_EQ(get(t.taskId).status, TaskStatus::kWorking);
    clock_.Advance(1s);
    poll();
    EXPECT_EQ(get(t.taskId).status, TaskStatus::kFailed);
    EXPECT_EQ(get(t.taskId).statusMessage, c.final);
    EXPECT_FALSE(get(t.taskId).result) << "a health-checked task keeps no result";
  }
  mw_.FailMethod("app.query", "");
}

TEST_F(HealthCheckTest, HealthyAppCompletesTheTask) {
  struct Case {
    std::string humanVersion;
    std::string want;
  };
  const Case cases[] = {
      {"1.2.3", "Upgrade completed; app web is RUNNING (version 1.2.3)"},
      {"", "Upgrade completed; app web is RUNNING"},
  };
  int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    mw_.SetApp(appRow("RUNNING", {{"web", "running"}}, c.humanVersion));
    Task t = createUpgrade(++id, 60s);
    poll();
    EXPECT_EQ(get(t.taskId).status, TaskStatus::kCompleted);
    EXPECT_EQ(get(t.taskId).statusMessage, c.want);
  }
}

TEST_F(HealthCheckTest, ZeroWaitDecidesAtTheFirstCheck) {
  mw_.SetApp(appRow("DEPLOYING"));
  Task t = createUpgrade(1, 0s);
  poll();
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kFailed);
  EXPECT_EQ(get(t.taskId).statusMessage,
            "upgrade job succeeded, but app web was still starting (DEPLOYING) when the 0s health wait ended. This "
            "is not an upgrade failure: the app may just be slow to start. Check it with query_apps, or raise "
            "health_timeout_seconds (maximum 600) on upgrade_app");
}

TEST_F(HealthCheckTest, WithoutTheToolsTextTheSlowStartNamesTheCheckTool) {
  mw_.SetApp(appRow("DEPLOYING"));
  mw_.SetJob(2, Job("app.upgrade", "SUCCESS", {{"result", appRow("RUNNING")}}));
  Task t = create("upgrade_app", 2, {WithAppHealthCheck("web", 0s), WithStateCheck("query_apps")});
  poll();
  EXPECT_EQ(get(t.taskId).statusMessage,
            "upgrade job succeeded, but app web was still starting (DEPLOYING) when the 0s health wait ended. This "
            "is not an upgrade failure: the app may just be slow to start. Check it with query_apps");
}

TEST_F(HealthCheckTest, JobSummaryShowsTheLiveApp) {
  // The wait starts when the job is first seen to succeed, not at creation.
  mw_.SetJob(7, Job("app.upgrade", "RUNNING"));
  Task t = create("upgrade_app", 7, {WithAppHealthCheck("web", 60s)});
  clock_.Advance(100s);
  mw_.SetJob(7, Job("app.upgrade", "SUCCESS", {{"result", appRow("DEPLOYING")}}));
  core::Json live = appRow("DEPLOYING", {{"web", "starting"}});
  live["custom_app"] = false;
  mw_.SetApp(live);
  poll();
  Task got = get(t.taskId);
  ASSERT_EQ(got.status, TaskStatus::kWorking);
  ASSERT_TRUE(got.job);
  EXPECT_EQ((*got.job)["app"], SummarizeApp(core::Parse(core::EncodeCompact(live))));
  EXPECT_EQ((*got.job)["app_source"], "app.query");
  EXPECT_EQ((*got.job)["app_checked_at"], "2025-06-01T08:17:10Z");
  EXPECT_EQ((*got.job)["state"], "SUCCESS");
  EXPECT_TRUE(ToJson(got).contains("job"));

  // Each check refreshes the summary without a new lastUpdatedAt while the message stays.
  const Time updated = got.lastUpdatedAt;
  clock_.Advance(10s);
  poll();
  got = get(t.taskId);
  EXPECT_EQ((*got.job)["app_checked_at"], "2025-06-01T08:17:20Z");
  EXPECT_EQ(got.lastUpdatedAt, updated);

  // The live record is gone: the summary falls back to the job's own result.
  mw_.RemoveApp("web");
  clock_.Advance(10s);
  poll();
  got = get(t.taskId);
  EXPECT_EQ((*got.job)["app"], SummarizeApp(appRow("DEPLOYING")));
  EXPECT_EQ((*got.job)["app_source"], "job result (app.query no longer lists the app)");
  EXPECT_FALSE(got.job->contains("app_checked_at"));

  mw_.FailMethod("app.query", "connection reset");
  clock_.Advance(10s);
  poll();
  EXPECT_EQ((*get(t.taskId).job)["app_source"], "job result (the live app state could not be read)");
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kWorking);
  mw_.FailMethod("app.query", "");
}

}  // namespace
}  // namespace tasks

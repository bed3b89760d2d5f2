// start_app and stop_app through CallTool against the simulated appliance.
#include "families/apps/lifecycle.h"

#include <gtest/gtest.h>

#include "apps_fixture.h"

namespace appstest {
namespace {

using StartStop = AppsTools;

TEST_F(StartStop, StartIsBlockedOrWarnedByTheAppState) {
  struct Case {
    std::string state;
    std::string blocked;  // empty: the start goes ahead
    std::vector<std::string> warnings;
  };
  // States are compared without regard to case, so "running" blocks like "RUNNING". A transitional
  // state is echoed as the appliance spelled it, "Stopping". Any state that isn't running,
  // transitional or stopped, here CRASHED, lets the start go ahead with a warning.
  const std::vector<Case> cases = {
      {"RUNNING", "cannot start app \"dbserver\": it is already RUNNING; nothing was executed", {}},
      {"running", "cannot start app \"dbserver\": it is already RUNNING; nothing was executed", {}},
      {"DEPLOYING",
       "cannot start app \"dbserver\": it is currently DEPLOYING; retry when it settles; nothing was executed",
       {}},
      {"Stopping",
       "cannot start app \"dbserver\": it is currently Stopping; retry when it settles; nothing was executed",
       {}},
      {"STOPPED", "", {}},
      {"stopped", "", {}},
      {"CRASHED", "", {"App is currently in state: CRASHED."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // The cases share one app, so its state is overwritten before each call.
    changeApp(sim_, "dbserver", [&](sim::App& app) { app.state = c.state; });
    const Json args = {{"app_name", "dbserver"}, {"dry_run", true}};
    if (!c.blocked.empty()) {
      try {
        // Called directly because the exception itself is needed: it carries the message and also
        // a reply body, which is parsed below.
        registry_->CallTool(core::Context::Background(), "start_app", args);
        ADD_FAILURE() << "not blocked";
      } catch (const mcp::ReplyError& e) {
        EXPECT_EQ(e.message(), c.blocked);
        // A blocked start still returns a preview, marked by its status and without a warnings
        // key.
        const Json preview = core::Parse(e.Reply());
        EXPECT_EQ(preview["status"], "blocked");
        EXPECT_FALSE(preview.contains("warnings"));
      }
      continue;
    }
    const Json preview = callJson("start_app", args);
    // The default makes an absent key equal to an empty list, since STOPPED gives no warnings.
    EXPECT_EQ(preview.value("warnings", Json::array()), Json(c.warnings));
    EXPECT_EQ(preview["current_state"], (Json{{"app_name", "dbserver"}, {"state", c.state}}));
    EXPECT_EQ(preview["planned_actions"][0], sorted(Json{{"step", 1},
                                                         {"description", "Start application \"dbserver\""},
                                                         {"operation", "start"},
                                                         {"target", "app.start"},
                                                         {"details", {{"app_name", "dbserver"}}}}));
  }
  // Every case was a dry run, so no start may have been sent, blocked or not.
  EXPECT_TRUE(paramsOf("app.start").empty());
}

TEST_F(StartStop, StartRunsTheJobAsATask) {
  // A crashed app only earns a warning in the preview, so the real start must go through, and
  // without a confirmation step.
  changeApp(sim_, "photovault", [](sim::App& app) { app.state = "CRASHED"; });
  const Json reply = callJson("start_app", {{"app_name", "photovault"}});
  EXPECT_EQ(paramsOf("app.start"), std::vector<Json>{Json::array({"photovault"})});
  EXPECT_EQ(reply["app_name"], "photovault");
  EXPECT_EQ(reply["message"],
            "App start initiated. Track progress with tasks_get using task_id: " + reply["task_id"].get<std::string>());
  const tasks::Task task = manager_->Get(reply["task_id"]);
  EXPECT_EQ(task.ttl, 600);
  EXPECT_EQ(task.expectedMethod, "app.start");
  // Ties the task to the job named in the reply.
  EXPECT_EQ(task.jobId, reply["job_id"].get<int64_t>());
  // Wait for the job before reading the state, because the start itself returns as soon as the job
  // is created.
  EXPECT_EQ(pollUntilDone(task.taskId).status, tasks::TaskStatus::kCompleted);
  EXPECT_EQ(callJson("query_apps", {{"app_name", "photovault"}})[0]["state"], "RUNNING");
}

TEST_F(StartStop, StopOfAStoppedAppIsConfirmedNotRefused) {
  // filesync is already stopped. Starting a running app is blocked, but stopping a stopped one
  // still gives a preview, with the current state in the warning and the facts.
  const Json preview = callJson("stop_app", {{"app_name", "filesync"}, {"dry_run", true}});
  EXPECT_EQ(preview["warnings"], Json::array({"App 'filesync' (currently STOPPED) will become unavailable after "
                                              "stopping."}));
  EXPECT_EQ(preview["confirm_summary"],
            sorted(Json{{"headline", "Stop an application"}, {"facts", {"app: \"filesync\"", "state: \"STOPPED\""}}}));
  EXPECT_EQ(preview["estimated_time"],
            sorted(Json{{"min_seconds", 5}, {"max_seconds", 60}, {"note", "Depends on app shutdown time"}}));

  // Stopping goes through the confirmed helper, unlike the start above, which is called directly.
  const Json reply = confirmed("stop_app", {{"app_name", "mediaserver"}});
  EXPECT_EQ(paramsOf("app.stop"), std::vector<Json>{Json::array({"mediaserver"})});
  const tasks::Task task = manager_->Get(reply["task_id"]);
  EXPECT_EQ(task.ttl, 300);
  EXPECT_EQ(task.expectedMethod, "app.stop");
  EXPECT_EQ(pollUntilDone(task.taskId).status, tasks::TaskStatus::kCompleted);
  EXPECT_EQ(callJson("query_apps", {{"app_name", "mediaserver"}})[0]["state"], "STOPPED");
}

TEST_F(StartStop, PlansRefuseAMissingAppOrState) {
  for (const char* tool : {"start_app", "stop_app"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(refusal(tool, {{"app_name", "nosuchapp"}, {"dry_run", true}}), "app not found: nosuchapp");
    // The extra fields override the app's regular state in the reply, so a null there reaches the
    // plan, which must refuse it instead of treating it as some unknown state.
    changeApp(sim_, "dbserver", [](sim::App& app) { app.extra = {{"state", nullptr}}; });
    EXPECT_EQ(refusal(tool, {{"app_name", "dbserver"}, {"dry_run", true}}),
              "failed to parse app state: expected a string");
    EXPECT_EQ(refusal(tool, {{"app_name", ""}, {"dry_run", true}}), "app_name is required");
    // Removes the override so that the second tool begins with an intact app.
    changeApp(sim_, "dbserver", [](sim::App& app) { app.extra = Json::object(); });
  }
  // The first recorded query is the one for nosuchapp: an exact-name filter and no options
  // element. The nested Json::array calls keep each one-element level explicit.
  EXPECT_EQ(paramsOf("app.query").front(), Json::array({Json::array({Json::array({"name", "=", "nosuchapp"})})}));
}

}  // namespace
}  // namespace appstest

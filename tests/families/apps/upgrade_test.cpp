// upgrade_app through CallTool against the simulated appliance: the plan of
// a version upgrade and of an image-only redeploy, the refusals, and the
// task that follows the job and then the app's health.
#include "families/apps/upgrade.h"

#include <gtest/gtest.h>

#include "apps_fixture.h"

namespace appstest {
namespace {

using UpgradeApp = AppsTools;

// Keeps the order of the plan, so comparing the result checks the sequence of the steps as well as
// which steps there are.
std::vector<std::string> operations(const Json& preview) {
  std::vector<std::string> out;
  for (const auto& a : preview["planned_actions"]) out.push_back(a["operation"].get<std::string>());
  return out;
}

// The plan for an app with a newer catalog version. The step order checked here also fixes the
// indexes used below: 2 is the upgrade and 4 the health check.
TEST_F(UpgradeApp, PreviewsAVersionUpgrade) {
  const Json preview = callJson("upgrade_app", {{"app_name", "mediaserver"}, {"dry_run", true}});
  // Planning looks the target up once and passes "latest" because the call names no version.
  EXPECT_EQ(paramsOf("app.upgrade_summary"),
            std::vector<Json>{Json::array({"mediaserver", {{"app_version", "latest"}}})});
  EXPECT_EQ(operations(preview), (std::vector<std::string>{"stop", "snapshot", "upgrade", "start", "verify"}));
  const Json& upgrade = preview["planned_actions"][2];
  EXPECT_EQ(upgrade["description"], "Upgrade from 10.10.7_1.4.2 to 10.11.0_1.5.0 (catalog version 1.5.0, latest)");
  EXPECT_EQ(upgrade["target"], "mediaserver");
  EXPECT_EQ(upgrade["details"]["upgrade_version"], "1.5.0");
  EXPECT_EQ(preview["planned_actions"][4]["description"],
            "Verify the app reports RUNNING after the job finishes (waits up to 60s); otherwise the task fails with "
            "the app's state");
  // A plan with nothing to warn about leaves the key out altogether; it does not carry an empty
  // list.
  EXPECT_FALSE(preview.contains("warnings"));
  EXPECT_EQ(preview["current_state"],
            sorted(Json{{"name", "mediaserver"}, {"version", "10.10.7_1.4.2"}, {"state", "RUNNING"}}));
  EXPECT_EQ(preview["confirm_summary"]["facts"],
            Json::array({"app: \"mediaserver\"", "from version: \"1.4.2 (10.10.7_1.4.2)\"",
                         "to version: \"10.11.0_1.5.0 (catalog version 1.5.0, latest)\"", "snapshot_hostpaths: true"}));
  // The default health wait is part of the estimate: 300 seconds for the job plus 60 for the wait.
  // A later test with a zero wait gets 300.
  EXPECT_EQ(preview["estimated_time"]["max_seconds"], 360);
  EXPECT_TRUE(paramsOf("app.upgrade").empty());
}

// Three apps reach three kinds of plan: toolbox is a custom app, photovault has new images but no
// new version, and filesync is stopped. The full warning lists are compared, so an extra or
// reordered warning fails too.
TEST_F(UpgradeApp, WarnsInOrderForImageOnlyStoppedAndUnsnapshottedUpgrades) {
  const Json custom = callJson("upgrade_app", {{"app_name", "toolbox"}, {"dry_run", true}});
  // A custom app is redeployed in place, so the plan has no stop, snapshot or start step, only the
  // redeploy and the health check.
  EXPECT_EQ(operations(custom), (std::vector<std::string>{"redeploy", "verify"}));
  EXPECT_EQ(custom["planned_actions"][0]["description"],
            "Pull updated images and redeploy; no snapshot is taken (this is a custom app; the app stays at version "
            "1.0.0_1.0.0)");
  EXPECT_EQ(custom["confirm_summary"]["facts"].back(), "no snapshot is taken (this is a custom app)");

  // snapshot_hostpaths is turned off on purpose: an image-only update takes no snapshot anyway, so
  // the plan must give one warning saying so and leave out the one about the disabled option.
  const Json images =
      callJson("upgrade_app", {{"app_name", "photovault"}, {"snapshot_hostpaths", false}, {"dry_run", true}});
  EXPECT_EQ(images["warnings"],
            Json::array({"WARNING: no snapshot is taken (this is an image-only update with no new app version): "
                         "Velmora pulls updated images and redeploys the app without stopping it or snapshotting it, "
                         "so there is no rollback point. snapshot_hostpaths has no effect here."}));

  // Two conditions hold at once here, and the snapshot warning comes before the one about the
  // stopped app. The preview still succeeds; that the upgrade would fail is only a warning.
  const Json stopped =
      callJson("upgrade_app", {{"app_name", "filesync"}, {"snapshot_hostpaths", false}, {"dry_run", true}});
  EXPECT_EQ(stopped["warnings"],
            Json::array({"WARNING: snapshot_hostpaths is disabled, so no host-path snapshot is requested. Velmora "
                         "still stops the app and snapshots its zq-volumes dataset (if it has one) for rollback; data "
                         "on host paths is not covered.",
                         "WARNING: the app is STOPPED and Velmora rejects upgrading a stopped app, so this upgrade "
                         "will fail. Start the app first."}));
  // The snapshot step stays in the plan with the option off, because the app's own dataset is
  // still snapshotted; only the host paths are left out.
  EXPECT_EQ(stopped["planned_actions"][1]["details"]["snapshot_hostpaths"], false);
  EXPECT_TRUE(paramsOf("app.upgrade").empty());
}

// Each refusal comes from planning, so it appears in a dry run as well as in a real call. The text
// names the installed version, which tells the caller what the request was compared with.
TEST_F(UpgradeApp, RefusesBeforeAnyChange) {
  EXPECT_EQ(refusal("upgrade_app", {{"app_name", "dbserver"}, {"dry_run", true}}),
            "no upgrade available for app \"dbserver\" (installed version 17.2_1.1.4); nothing was changed");
  EXPECT_EQ(refusal("upgrade_app", {{"app_name", "mediaserver"}, {"version", "9.9.9"}, {"dry_run", true}}),
            "no upgrade to version \"9.9.9\" is available for app \"mediaserver\" (installed version 10.10.7_1.4.2); "
            "nothing was changed");
  EXPECT_EQ(refusal("upgrade_app", {{"app_name", "nosuchapp"}, {"dry_run", true}}), "app nosuchapp not found");
  // Through the gate a planning error names the tool.
  EXPECT_EQ(refusal("upgrade_app", {{"app_name", "dbserver"}}),
            "upgrade_app was NOT executed: no upgrade available for app \"dbserver\" (installed version "
            "17.2_1.1.4); nothing was changed; nothing was executed");
  EXPECT_TRUE(paramsOf("app.upgrade").empty());
}

// The limit is enforced twice: by the tool's schema when it is called, and by
// upgradeHealthTimeout, which is called directly here because the schema would stop bad values
// before they reached it.
TEST_F(UpgradeApp, HealthTimeoutIsCheckedByTheSchemaAndThePlan) {
  for (const Json& bad : {Json(601), Json(-1), Json(2.5)}) {
    SCOPED_TRACE(bad.dump());
    // Only the fact of the refusal is checked, not its wording; the exact text is checked below on
    // the function itself.
    EXPECT_FALSE(refusal("upgrade_app", {{"app_name", "mediaserver"}, {"health_timeout_seconds", bad}}).empty());
  }
  // No request at all reached the appliance, so the schema refused these calls before planning,
  // which would have looked the app up. This has to stand before the dry run further down, which
  // does send requests.
  EXPECT_TRUE(sim_.Requests().empty());
  EXPECT_EQ(tools::upgradeHealthTimeout({{"health_timeout_seconds", 600}}), 600s);
  // A whole number written as a float is accepted, so 0.0 means 0 while 2.5 is refused.
  EXPECT_EQ(tools::upgradeHealthTimeout({{"health_timeout_seconds", 0.0}}), 0s);
  // Text and booleans are refused rather than converted, even "60", which would be in range as a
  // number.
  for (const Json& bad : {Json(601), Json(2.5), Json("60"), Json(true)}) {
    try {
      tools::upgradeHealthTimeout({{"health_timeout_seconds", bad}});
      ADD_FAILURE() << bad.dump() << " accepted";
    } catch (const core::Error& e) {
      // A string is shown without its JSON quotes, so "60" reads (got 60) while the other values
      // appear as they are dumped.
      EXPECT_EQ(e.message(), "health_timeout_seconds must be an integer from 0 to 600 (got " +
                                 (bad.is_string() ? bad.get<std::string>() : bad.dump()) + ")");
    }
  }
  // Zero is a valid setting and must not be taken for a missing one: the maximum drops from 360 to
  // 300, the job alone.
  const Json zero =
      callJson("upgrade_app", {{"app_name", "mediaserver"}, {"health_timeout_seconds", 0}, {"dry_run", true}});
  EXPECT_EQ(zero["estimated_time"]["min_seconds"], 30);
  EXPECT_EQ(zero["estimated_time"]["max_seconds"], 300);
}

// Covers the helpers that shorten the middleware's summary, describe the target for the user and
// extract the version that the plan is bound to.
TEST_F(UpgradeApp, SummaryIsNormalisedAndBindsTheTarget) {
  // The spaces around the version are deliberate: the description, the bound version and the
  // image-only comparison below must all work with the trimmed 1.3.5.
  Json summary = {{"upgrade_version", " 1.3.5 "},
                  {"upgrade_human_version", "2.1.0"},
                  {"changelog", std::string(5000, 'x')},
                  {"available_versions_for_upgrade", Json::array()}};
  for (int i = 0; i < 25; ++i) summary["available_versions_for_upgrade"].push_back(std::to_string(i));
  const Json normal = tools::normalizeUpgradeSummary(summary);
  EXPECT_EQ(normal["changelog"].get<std::string>().size(), 4000u);
  EXPECT_EQ(normal["changelog_truncated"], true);
  // The original sizes survive the cut, so a reader can tell how much is missing: 4000 of 5000
  // characters and 20 of 25 versions are kept.
  EXPECT_EQ(normal["changelog_length"], 5000);
  EXPECT_EQ(normal["available_versions_for_upgrade"].size(), 20u);
  EXPECT_EQ(normal["available_versions_total"], 25);
  // A changelog of blanks counts as none and is replaced by a readable text.
  EXPECT_EQ(tools::normalizeUpgradeSummary({{"changelog", "  "}})["changelog"], "no changelog provided");
  EXPECT_EQ(tools::upgradeTargetDescription("latest", summary), "2.1.0 (catalog version 1.3.5, latest)");
  // Without the upgrade_ fields the latest_ ones are used, and because both versions are 1.4 the
  // catalog version is not repeated in brackets.
  EXPECT_EQ(tools::upgradeTargetDescription("latest", {{"latest_version", "1.4"}, {"latest_human_version", "1.4"}}),
            "1.4 (latest)");
  EXPECT_EQ(tools::upgradeTargetDescription("latest", Json::object()),
            "the latest available version (app.upgrade_summary did not name it)");
  // A version the caller named is shown as given; the summary's 1.3.5 is not mixed in.
  EXPECT_EQ(tools::upgradeTargetDescription("2.0", summary), "2.0");
  // The summary is passed inside an array here. A value that holds no summary, as on the next
  // line, gives an empty version instead of an error.
  EXPECT_EQ(tools::upgradeBoundVersion(Json::array({summary})), "1.3.5");
  EXPECT_EQ(tools::upgradeBoundVersion(Json::object()), "");
  // The installed version equals the trimmed upgrade version, which leaves only the images to
  // update.
  EXPECT_EQ(tools::upgradeIsImageOnly({{"version", "1.3.5"}}, summary),
            "this is an image-only update with no new app version");
}

TEST_F(UpgradeApp, TaskEndsOnlyWhenTheAppIsHealthy) {
  // A zero wait does not skip the health check: the app still has to be RUNNING once the job has
  // finished, it just gets no extra time.
  const Json reply = confirmed("upgrade_app", {{"app_name", "mediaserver"}, {"health_timeout_seconds", 0}});
  // The health timeout belongs to the tool's own task and is not sent. The two defaults, latest
  // and the host-path snapshot, are sent explicitly.
  EXPECT_EQ(paramsOf("app.upgrade"),
            std::vector<Json>{Json::array({"mediaserver", {{"app_version", "latest"}, {"snapshot_hostpaths", true}}})});
  EXPECT_EQ(reply["snapshot_requested"], true);
  EXPECT_EQ(reply["executed"], true);
  EXPECT_EQ(reply["upgrade_summary"]["upgrade_version"], "1.5.0");
  const std::string id = reply["task_id"];
  EXPECT_EQ(reply["message"], "Upgrade started. Track progress with tasks_get using task_id: " + id +
                                  ". The task completes only after the app is RUNNING (waits up to 0s after the job "
                                  "finishes).");
  EXPECT_EQ(manager_->Get(id).ttl, 3600);
  const tasks::Task done = pollUntilDone(id);
  EXPECT_EQ(done.status, tasks::TaskStatus::kCompleted);
  EXPECT_EQ(done.statusMessage, "Upgrade completed; app mediaserver is RUNNING (version 10.11.0_1.5.0)");
}

TEST_F(UpgradeApp, TaskFailsWhenAContainerCrashesThroughTheWait) {
  // Set before the upgrade starts, so the container crashes once the job has succeeded. The value
  // names the container, which here is called the same as the app.
  changeApp(sim_, "mediaserver", [](sim::App& app) { app.crashAfterUpgrade = "mediaserver"; });
  const std::string id =
      confirmed("upgrade_app", {{"app_name", "mediaserver"}, {"health_timeout_seconds", 60}})["task_id"];
  const tasks::Task waiting = pollUntilDone(id);
  // The poll ends with the task still working: the job is done, but the app's RUNNING state is not
  // enough while one of its containers has crashed.
  EXPECT_EQ(waiting.status, tasks::TaskStatus::kWorking);
  EXPECT_EQ(waiting.statusMessage,
            "Upgrade job finished; waiting for app mediaserver to be RUNNING (currently RUNNING with containers not "
            "healthy: mediaserver (crashed))");
  // Moves past the whole 60s wait, so the next poll has to settle the task as failed with the
  // container that caused it.
  advance(60s);
  const tasks::Task failed = pollUntilDone(id, 1);
  EXPECT_EQ(failed.status, tasks::TaskStatus::kFailed);
  EXPECT_EQ(failed.statusMessage,
            "upgrade job finished but app is RUNNING with containers not healthy: mediaserver (crashed)");
}

TEST_F(UpgradeApp, AnAppStillStartingWhenTheWaitEndsIsNoUpgradeFailure) {
  changeApp(sim_, "mediaserver", [](sim::App& app) { app.crashAfterUpgrade = "mediaserver"; });
  const std::string id =
      confirmed("upgrade_app", {{"app_name", "mediaserver"}, {"health_timeout_seconds", 60}})["task_id"];
  // Polling before the recovery makes the task see the crash first. The final message must then
  // describe the app's latest state and not that earlier one.
  EXPECT_EQ(pollUntilDone(id).status, tasks::TaskStatus::kWorking);  // the job succeeded, the app is not up
  // The container recovers, but the app is still coming up when the wait ends.
  changeApp(sim_, "mediaserver", [](sim::App& app) {
    app.state = "DEPLOYING";
    // Each container leaves the crashed state; one still crashed would be a reason to report
    // unhealthy containers instead of a slow start.
    for (sim::AppContainer& c : app.containers) c.state = "starting";
  });
  advance(60s);
  const tasks::Task failed = pollUntilDone(id, 1);
  // The task fails although the message says the upgrade did not: completion promises a RUNNING
  // app, and that was not reached in time.
  EXPECT_EQ(failed.status, tasks::TaskStatus::kFailed);
  // The tool's own text: what to check, and which setting to raise.
  EXPECT_EQ(failed.statusMessage,
            "upgrade job succeeded, but app mediaserver was still starting (DEPLOYING) when the 60s health wait ended. "
            "This is not an upgrade failure: the app may just be slow to start. Check it with query_apps, or raise "
            "health_timeout_seconds (maximum 600) on upgrade_app");
}

TEST_F(UpgradeApp, ReadOnlyModeAllowsOnlyTheDryRun) {
  // The policy is switched on a registry that already exists, so the tool can still be called and
  // its dry run still answers; only the real call is refused.
  registry_->SetPolicy(true, {}, {}, false);
  EXPECT_EQ(callJson("upgrade_app", {{"app_name", "mediaserver"}, {"dry_run", true}})["dry_run"], true);
  // The call carries no token, yet the answer is a refusal and not a request for confirmation, so
  // read-only mode cannot be passed by confirming.
  EXPECT_EQ(refusal("upgrade_app", {{"app_name", "mediaserver"}}),
            "tool upgrade_app was NOT executed: the server is running in read-only mode (--read-only / "
            "VELMORA_MCP_READ_ONLY), which allows only dry runs of upgrade_app; call it with dry_run=true to preview "
            "the change");
  EXPECT_TRUE(paramsOf("app.upgrade").empty());
}

}  // namespace
}  // namespace appstest

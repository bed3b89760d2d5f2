// download_update and apply_update through CallTool against the simulated
// appliance: tracked jobs, the already-downloaded case and the refusals.
#include "families/system/updates.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "system_fixture.h"

namespace systemtest {
namespace {

using UpdateTools = SystemTools;

// std::count returns a signed distance type. The cast makes it comparable with the int literals
// below, where an expected 0 shows that a middleware method was not called.
int count(const std::vector<std::string>& methods, const std::string& method) {
  return static_cast<int>(std::count(methods.begin(), methods.end(), method));
}

// The reply carries two ids: task_id is what tasks_get takes, and job_id is the simulator's own
// job. The test follows both to show that they lead to the same work.
TEST_F(UpdateTools, DownloadUpdateIsATrackedJob) {
  const Json started = callJson("download_update");
  const std::string taskId = started["task_id"].get<std::string>();
  EXPECT_EQ(started["task_status"], "working");
  EXPECT_EQ(started["poll_interval"], 5);
  EXPECT_EQ(started["message"], "Update download started. Track progress with tasks_get using task_id: " + taskId);
  const int64_t job = started["job_id"].get<int64_t>();
  const std::optional<Json> record = sim_.JobObject(job);
  // An ASSERT is needed because the next lines dereference the optional, which must not happen
  // when no job was recorded.
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["method"], "update.download");
  EXPECT_EQ((*record)["arguments"], Json::array());  // the configured train's update

  const Json task = callJson("tasks_get", {{"task_id", taskId}});
  EXPECT_EQ(task["tool"], "download_update") << task.dump();
  EXPECT_EQ(task["job_id"], job) << task.dump();

  // Once the job is done the update is there, and a second call starts nothing.
  sim_.SetJobStep(job, 3);
  // The finished job is visible through update_status as 100 percent of 25.10.2. The second
  // download call depends on this state.
  EXPECT_EQ(callJson("update_status")["update_download_progress"], (Json{{"percent", 100.0}, {"version", "25.10.2"}}));
  // The first call has already logged an update.download. Without this reset the count below would
  // be 1 even if the second call started nothing.
  sim_.ClearRequests();
  EXPECT_EQ(callJson("download_update"),
            (Json{{"already_downloaded", true},
                  {"download_percent", 100},
                  {"message", "Update 25.10.2 is already downloaded (100%). Ready to apply."},
                  {"version", "25.10.2"}}));
  EXPECT_EQ(count(methods(), "update.download"), 0);
  // Another version is fetched all the same.
  const Json other = callJson("download_update", {{"train", "Velmora-26.04-BETA"}, {"version", "26.04-BETA.1"}});
  // The arguments are positional, train first and version second, and differ from the empty list
  // sent when both are omitted.
  EXPECT_EQ((*sim_.JobObject(other["job_id"].get<int64_t>()))["arguments"],
            (Json{"Velmora-26.04-BETA", "26.04-BETA.1"}));
}

// A dry run describes the call without making it. The blanks around the train are part of the
// test: " Velmora-25.10 " comes back trimmed in both the description and current_state.
TEST_F(UpdateTools, DownloadUpdatePreviewReadsOnly) {
  const Json preview =
      callJson("download_update", {{"train", " Velmora-25.10 "}, {"version", "25.10.2"}, {"dry_run", true}});
  // The whole request list is compared, so both an update.download and a further read would fail
  // here.
  EXPECT_EQ(methods(), (std::vector<std::string>{"system.info", "update.status"}));
  const Json& action = preview["planned_actions"][0];
  EXPECT_EQ(action["description"], "Call update.download to download 25.10.2 from train Velmora-25.10");
  EXPECT_EQ(action["target"], "25.10.2");
  EXPECT_EQ(preview["current_state"]["requested_train"], "Velmora-25.10");
  EXPECT_EQ(preview["estimated_time"]["max_seconds"], 1800);
  // The dry run must not leave a task behind either, since no job exists that it could follow.
  EXPECT_TRUE(manager_->List("", 100).tasks.empty());

  // Without update.status the download still goes ahead.
  sim_.RemoveMethod("update.status");
  const Json blind = callJson("download_update", {{"dry_run", true}});
  // The member is left out when the status cannot be read, so a client has to test for it before
  // use.
  EXPECT_FALSE(blind["current_state"].contains("update_status"));
  // With neither train nor version given there is no version to name, so the target falls back to
  // this fixed text.
  EXPECT_EQ(blind["planned_actions"][0]["target"], "configured update train");
}

TEST_F(UpdateTools, DownloadUpdateWantsTrainAndVersionTogether) {
  const std::string both =
      "train and version must both be set, or both omitted (Velmora update.download requires both or neither)";
  EXPECT_EQ(refusal("download_update", {{"train", "Velmora-25.10"}}), both);
  // A train of two blanks counts as omitted, which leaves the version on its own and gives the
  // same refusal as leaving the train out.
  EXPECT_EQ(refusal("download_update", {{"version", "25.10.2"}, {"train", "  "}}), both);
  // The log covers both refused calls, so the arguments are checked before the middleware is asked
  // for anything.
  EXPECT_TRUE(methods().empty());
  // Blank texts count as omitted.
  const Json started = callJson("download_update", {{"train", ""}, {"version", " "}});
  EXPECT_EQ((*sim_.JobObject(started["job_id"].get<int64_t>()))["arguments"], Json::array());
}

// Each step changes the simulated status and asks again, going through the reasons for which an
// update can't be applied. The dry run and the real call are both refused.
TEST_F(UpdateTools, ApplyUpdateIsRefusedWhileUpdateStatusReportsAnError) {
  Json status = system_->updateStatus.Get();
  status["code"] = "ERROR";
  // The blank reason is passed over and errname is used instead, which is why the message below
  // ends in EFAULT.
  status["error"] = {{"reason", "  "}, {"errname", "EFAULT"}};
  system_->updateStatus.Set(status);
  const mcp::ReplyError preview = replyError("apply_update", {{"dry_run", true}});
  EXPECT_EQ(preview.message(), "update.status is ERROR: EFAULT");
  // Besides its message the error carries a JSON reply, in which a client can read the status
  // "blocked" without parsing the text.
  EXPECT_EQ(core::Parse(preview.Reply())["status"], "blocked");
  const std::string refused = refusal("apply_update");
  // Only this part of the refusal is fixed by the test. It tells the caller that no token exists
  // to retry with.
  EXPECT_NE(refused.find("apply_update cannot proceed: update.status is ERROR: EFAULT; nothing was executed and no "
                         "confirmation token was issued"),
            std::string::npos)
      << refused;

  // With no error object there is neither a reason nor an errname, so the message ends in a
  // general hint.
  status["error"] = nullptr;
  system_->updateStatus.Set(status);
  EXPECT_EQ(replyError("apply_update", {{"dry_run", true}}).message(), "update.status is ERROR: see error for details");
  // A NORMAL code alone is not enough: without status details there is nothing to read a new
  // version from.
  system_->updateStatus.Set({{"code", "NORMAL"}, {"status", nullptr}});
  EXPECT_EQ(replyError("apply_update", {{"dry_run", true}}).message(),
            "update.status has no status details (status is null)");
  // A new_version whose version is blank is treated like a missing one.
  system_->updateStatus.Set({{"code", "NORMAL"}, {"status", {{"new_version", {{"version", " "}}}}}});
  EXPECT_EQ(replyError("apply_update", {{"dry_run", true}}).message(),
            "No update is available to apply (update.status has no new_version)");
  // The log was not cleared in this test, so the zero covers every apply_update call above.
  EXPECT_EQ(count(methods(), "update.run"), 0);
}

// The first call has no token and yields a preview. The confirmed call repeats the same arguments
// and starts the job.
TEST_F(UpdateTools, ApplyUpdateRunsOnceConfirmed) {
  const Json preview = callJson("apply_update", {{"reboot", true}});
  // The facts are compared as an ordered list, and the versions appear in quotes while the boolean
  // doesn't.
  EXPECT_EQ(preview["preview"]["confirm_summary"]["facts"],
            (Json{"current version: \"25.10.1\"", "new version: \"25.10.2\"", "reboot: true"}));
  EXPECT_EQ(preview["preview"]["warnings"].size(), 4u);
  const Json started = confirmed("apply_update", {{"reboot", true}});
  const std::string taskId = started["task_id"].get<std::string>();
  EXPECT_EQ(started["message"], "Update started. Track progress with tasks_get using task_id: " + taskId);
  EXPECT_EQ(started["reboot"], true);
  EXPECT_EQ(started["warning"], "System will reboot after update completes. Connection will be lost.");
  const std::optional<Json> job = sim_.JobObject(started["job_id"].get<int64_t>());
  EXPECT_EQ((*job)["method"], "update.run");
  // update.run gets one positional argument, an options object, so the expected value is a list
  // holding a single object.
  EXPECT_EQ((*job)["arguments"], (Json{{{"reboot", true}}}));
  EXPECT_EQ(callJson("tasks_get", {{"task_id", taskId}})["tool"], "apply_update");
  // The warning is tied to the reboot: when it isn't requested, the member is absent and not
  // merely empty.
  EXPECT_FALSE(confirmed("apply_update", Json::object()).contains("warning"));
}

// A token confirms the version that its preview showed. If the offered version changes in between,
// the token must be rejected, or the user would install something they never agreed to.
TEST_F(UpdateTools, AConfirmationDoesNotInstallAnotherVersion) {
  const Json preview = callJson("apply_update");
  Json status = system_->updateStatus.Get();
  // Nothing but the version changes and the arguments stay the same, so the rejection can come
  // only from the new version.
  status["status"]["new_version"]["version"] = "25.10.3";
  system_->updateStatus.Set(status);
  const std::string refused = refusal("apply_update", {{"confirmation_token", preview["confirmation_token"]}});
  EXPECT_TRUE(refused.starts_with("apply_update: confirmation token rejected")) << refused;
  EXPECT_EQ(count(methods(), "update.run"), 0);
}

}  // namespace
}  // namespace systemtest

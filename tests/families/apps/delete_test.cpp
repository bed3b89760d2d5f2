// delete_app through CallTool against the simulated appliance, and the host
// paths it lists as preserved.
#include "families/apps/delete.h"

#include <gtest/gtest.h>

#include "apps_fixture.h"

namespace appstest {
namespace {

using DeleteApp = AppsTools;

// Host paths are found wherever they sit in the config: at the top level, under storage or under
// services.web. In the acl case an entry typed zq_volume is skipped despite its host_path_config,
// an enabled ACL takes acl.path over the plain path even without a type, and an empty path gives
// way to hostPath.
TEST(DeleteAppHostPaths, FindsEveryKindOfHostPath) {
  struct Case {
    std::string name;
    Json config;
    std::vector<std::string> want;
  };
  // Used under two keys of the first case, so the path must be reported once.
  const Json hp = {{"type", "host_path"}, {"host_path_config", {{"path", "/mnt/tank/apps/web/data"}}}};
  // A volume string counts when an absolute path stands before a colon: "/mnt/tank/media:/media"
  // gives "/mnt/tank/media", while "named:/cache" and "/nocolon" give nothing. A volume object
  // counts as a bind, or without a type if it has both source and target, so "/mnt/tank/d" is
  // dropped, as is the relative source.
  const std::vector<Case> cases = {
      {"sorted, once",
       {{"storage",
         {{"data", hp},
          {"config", {{"type", "host_path"}, {"host_path_config", {{"path", "/mnt/tank/apps/web/config"}}}}},
          {"again", hp}}}},
       {"/mnt/tank/apps/web/config", "/mnt/tank/apps/web/data"}},
      {"short volume forms",
       {{"services", {{"web", {{"volumes", {"/mnt/tank/media:/media", "named:/cache", "/nocolon"}}}}}}},
       {"/mnt/tank/media"}},
      {"volume objects",
       {{"volumes",
         {{{"type", "bind"}, {"source", "/mnt/tank/a"}},
          {{"type", "volume"}, {"source", "/mnt/tank/b"}},
          {{"source", "/mnt/tank/c"}, {"target", "/c"}},
          {{"source", "/mnt/tank/d"}},
          {{"type", "bind"}, {"source", "relative"}}}}},
       {"/mnt/tank/a", "/mnt/tank/c"}},
      {"acl path and volumes",
       {{"a", {{"type", "zq_volume"}, {"host_path_config", {{"path", "/mnt/x"}}}}},
        {"b", {{"host_path_config", {{"acl_enable", true}, {"acl", {{"path", "/mnt/acl"}}}, {"path", "/mnt/plain"}}}}},
        {"c", {{"type", "hostPath"}, {"path", ""}, {"hostPath", "/mnt/legacy"}}}},
       {"/mnt/acl", "/mnt/legacy"}},
      {"none", {{"TZ", "UTC"}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools::deleteAppHostPathStoragePaths(c.config), c.want) << c.name;
  }
}

TEST_F(DeleteApp, PreviewListsThePreservedPaths) {
  const Json preview = callJson("delete_app", {{"app_name", "filesync"}, {"dry_run", true}});
  EXPECT_EQ(
      preview["current_state"],
      sorted(Json{{"app_name", "filesync"},
                  {"state", "STOPPED"},
                  {"version", "1.2.0"},
                  {"storage_paths", {"/mnt/tank/apps/filesync/config", "/mnt/tank/documents", "/mnt/tank/photos"}}}));
  // Four fixed lines come first, then one line per preserved path in the order of storage_paths.
  EXPECT_EQ(
      preview["warnings"],
      Json::array({"IMPORTANT: Host-path datasets will NOT be deleted", "Data will be preserved in original locations",
                   "To remove data, manually delete datasets after app removal",
                   "The following data paths will be preserved:", "  - /mnt/tank/apps/filesync/config",
                   "  - /mnt/tank/documents", "  - /mnt/tank/photos"}));
  // remove_images was not passed; both the plan and the facts to be confirmed must show the false
  // that will be used.
  EXPECT_EQ(preview["planned_actions"][0]["details"],
            (Json{{"app_name", "filesync"}, {"options", {{"remove_images", false}}}}));
  EXPECT_EQ(preview["confirm_summary"]["facts"],
            Json::array({"app: \"filesync\"", "state: \"STOPPED\"", "remove_images: false"}));
  EXPECT_TRUE(paramsOf("app.delete").empty());
}

TEST_F(DeleteApp, ConfirmedDeletionRunsTheJobAndRemovesTheApp) {
  const Json reply = confirmed("delete_app", {{"app_name", "toolbox"}, {"remove_images", true}});
  EXPECT_EQ(paramsOf("app.delete"), std::vector<Json>{Json::array({"toolbox", {{"remove_images", true}}})});
  EXPECT_EQ(reply["remove_images"], true);
  // The task id differs from run to run, so the expected text is built from the reply, which also
  // ties the message to the task_id field.
  EXPECT_EQ(reply["message"],
            "Deletion started. Track progress with tasks_get using task_id: " + reply["task_id"].get<std::string>());
  const tasks::Task task = manager_->Get(reply["task_id"]);
  EXPECT_EQ(task.ttl, 1800);
  EXPECT_EQ(task.expectedMethod, "app.delete");
  // The reply only reports that the job started. Wait for it to finish, or the query below could
  // still list the app.
  EXPECT_EQ(pollUntilDone(task.taskId).status, tasks::TaskStatus::kCompleted);
  EXPECT_EQ(call("query_apps", {{"app_name", "toolbox"}}), "[]");
}

TEST_F(DeleteApp, RefusesWithoutAConfiguration) {
  // filesync exists, so only its configuration is at fault. Without one the preserved paths can't
  // be listed, and the plan is refused instead of showing none.
  sim_.SetHandler("app.config", [](const Json&, uint64_t) { return Json(nullptr); });
  EXPECT_EQ(refusal("delete_app", {{"app_name", "filesync"}, {"dry_run", true}}),
            "failed to parse app config: expected an object");
  // The null configuration is still in place, so this message shows that a missing app is noticed
  // first.
  EXPECT_EQ(refusal("delete_app", {{"app_name", "nosuchapp"}, {"dry_run", true}}), "app not found: nosuchapp");
}

}  // namespace
}  // namespace appstest

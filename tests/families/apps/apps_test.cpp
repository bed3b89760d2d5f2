// query_apps and get_app_config through CallTool against the simulated
// appliance.
#include "families/apps/apps.h"

#include <gtest/gtest.h>

#include "apps_fixture.h"

namespace appstest {
namespace {

using QueryApps = AppsTools;

// Keeps the order of the reply, so comparing the result checks the order of the apps as well as
// their names.
std::vector<std::string> names(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& app : reply) out.push_back(app["name"].get<std::string>());
  return out;
}

TEST_F(QueryApps, ListsEveryAppWithoutConfig) {
  const Json all = callJson("query_apps");
  // Exactly one request is expected: an empty filter list, and options telling the appliance not
  // to send configurations at all.
  EXPECT_EQ(paramsOf("app.query"), (std::vector<Json>{{Json::array(), {{"extra", {{"retrieve_config", false}}}}}}));
  EXPECT_EQ(names(all),
            (std::vector<std::string>{"mediaserver", "filesync", "cloudsuite", "dbserver", "photovault", "toolbox"}));
  const Json& media = all[0];
  // The whole object is compared, so a field added to the reply fails here until it is listed.
  EXPECT_EQ(media, (Json{{"active_containers", 1},
                         {"app_metadata",
                          {{"description", "Streams your films, series and music to every screen in the house."},
                           {"train", "stable"}}},
                         {"human_version", "10.10.7_1.4.2"},
                         {"id", "mediaserver"},
                         {"latest_version", "1.5.0"},
                         {"name", "mediaserver"},
                         {"portals", {{{"name", "Web UI"}, {"url", "http://192.168.1.10:8096/"}}}},
                         {"state", "RUNNING"},
                         {"upgrade_available", true},
                         {"version", "10.10.7_1.4.2"}}));
  // No portals, no description: the keys are left out or null.
  const Json& db = all[3];
  // Missing portals drop the key, whereas a missing description stays as null beside an empty
  // train, as the toolbox entry shows.
  EXPECT_FALSE(db.contains("portals"));
  EXPECT_EQ(db["app_metadata"]["description"], "A relational database server for your other apps.");
  EXPECT_EQ(all[5]["app_metadata"], (Json{{"description", nullptr}, {"train", ""}}));
  for (const auto& app : all) EXPECT_FALSE(app.contains("config")) << app["name"];
}

TEST_F(QueryApps, FiltersByNameAndShowsConfigOnRequest) {
  EXPECT_EQ(call("query_apps", {{"app_name", "nosuchapp"}}), "[]");
  // The lookup of the unknown app also sent an app.query. Without this reset, paramsOf would
  // return two entries below.
  sim_.ClearRequests();
  const Json one = callJson("query_apps", {{"app_name", "dbserver"}, {"include_config", true}});
  // The name travels as a filter for the appliance to apply, and an unknown name therefore gives
  // an empty list instead of an error.
  EXPECT_EQ(paramsOf("app.query"),
            (std::vector<Json>{{{{"name", "=", "dbserver"}}, {{"extra", {{"retrieve_config", true}}}}}}));
  ASSERT_EQ(names(one), std::vector<std::string>{"dbserver"});
  EXPECT_EQ(one[0]["config"]["storage"]["data"]["host_path_config"]["path"], "/mnt/fast/apps/dbserver/data");
}

TEST_F(QueryApps, ShowsTheHumanVersionAsBothVersionsAndNoMetadataWithoutIt) {
  changeApp(sim_, "dbserver", [](sim::App& app) {
    app.humanVersion = "1.2.3";
    app.version = "1.0.7";
    // Replaces the whole extra object. Null metadata makes app_metadata disappear from the reply,
    // and the container count is cut to a whole number: 3.7 is shown as 3, where rounding would
    // give 4.
    app.extra = {{"metadata", nullptr}, {"active_workloads", {{"containers", 3.7}}}};
  });
  const Json db = callJson("query_apps", {{"app_name", "dbserver"}})[0];
  // The stored version "1.0.7" does not appear here; the human version fills both fields.
  EXPECT_EQ(db["version"], "1.2.3");
  EXPECT_EQ(db["human_version"], "1.2.3");
  EXPECT_FALSE(db.contains("app_metadata"));
  EXPECT_EQ(db["active_containers"], 3);
}

using GetAppConfig = AppsTools;

TEST_F(GetAppConfig, ReturnsTheStoredConfiguration) {
  const Json reply = callJson("get_app_config", {{"app_name", "filesync"}});
  // The app name is sent as a positional argument, so the parameters are a one-element array.
  EXPECT_EQ(paramsOf("app.config"), std::vector<Json>{Json::array({"filesync"})});
  EXPECT_EQ(reply["app_name"], "filesync");
  EXPECT_EQ(reply["config"]["storage"]["additional_storage"][1]["host_path_config"]["path"], "/mnt/tank/documents");
}

TEST_F(GetAppConfig, RefusesAnEmptyNameAndNamesAMissingApp) {
  EXPECT_EQ(refusal("get_app_config", {{"app_name", ""}}), "app_name is required");
  // Must stand before the next call, which does reach the appliance. It shows that the empty name
  // was refused without sending a request.
  EXPECT_TRUE(sim_.Requests().empty());
  // Only the start of the message is compared, leaving whatever follows the appliance's error text
  // open.
  EXPECT_TRUE(refusal("get_app_config", {{"app_name", "nosuchapp"}})
                  .starts_with("failed to get app config: API error: [ENOENT] App 'nosuchapp' not found"));
}

}  // namespace
}  // namespace appstest

namespace appstest {
namespace {

// The secret list that the binary's leak tests search for stays in step
// with the configurations.
TEST_F(GetAppConfig, EveryPlantedSecretIsInAConfiguration) {
  // All configurations are joined as JSON text and searched as one string. Since dump escapes
  // characters such as quotes, a planted secret must be free of them to be found. Removing a
  // listed secret from its configuration makes this test fail.
  std::string configs;
  for (const sim::App& app : sim_.Apps()) configs += app.config.dump();
  for (const std::string& secret : sim::PlantedAppSecrets()) {
    EXPECT_NE(configs.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace appstest

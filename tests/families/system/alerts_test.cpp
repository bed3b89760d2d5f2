// The alert tools through CallTool against the simulated appliance.
#include "families/system/alerts.h"

#include <gtest/gtest.h>

#include "system_fixture.h"

namespace systemtest {
namespace {

using AlertTools = SystemTools;

// Keeps the order of the reply, so the comparisons below check order as well as membership.
std::vector<std::string> uuids(const Json& alerts) {
  std::vector<std::string> out;
  for (const Json& a : alerts) out.push_back(a["uuid"].get<std::string>());
  return out;
}

// An alert without a dismissed member counts as active by default and under
// include_dismissed=false. The filter dismissed=false is stricter: it matches an alert that states
// false itself, so unmarked is missing from the last case.
TEST_F(AlertTools, ListAlertsFilters) {
  system_->alerts.Replace(Json::array({{{"uuid", "dismissed"}, {"dismissed", true}},
                                       {{"uuid", "active"}, {"dismissed", false}},
                                       {{"uuid", "unmarked"}}}));
  struct Case {
    Json args;
    std::vector<std::string> want;
  };
  for (const Case& c :
       {Case{Json::object(), {"active", "unmarked"}}, Case{{{"include_dismissed", false}}, {"active", "unmarked"}},
        Case{{{"include_dismissed", true}}, {"dismissed", "active", "unmarked"}},
        Case{{{"dismissed", true}}, {"dismissed"}},
        Case{{{"dismissed", true}, {"include_dismissed", true}}, {"dismissed"}},
        Case{{{"dismissed", false}}, {"active"}}}) {
    EXPECT_EQ(uuids(callJson("list_alerts", c.args)), c.want) << c.args;
  }
  // Drops the requests of the cases above, so the empty list checked at the end speaks for the two
  // refusals alone. Contradictory arguments have to be refused before anything is sent to the
  // middleware.
  sim_.ClearRequests();
  EXPECT_EQ(refusal("list_alerts", {{"dismissed", true}, {"include_dismissed", false}}),
            "invalid arguments for tool list_alerts: dismissed=true lists only dismissed alerts and cannot be combined "
            "with include_dismissed=false; nothing was executed");
  EXPECT_EQ(refusal("list_alerts", {{"dismissed", false}, {"include_dismissed", true}}),
            "invalid arguments for tool list_alerts: dismissed=false lists only active alerts and cannot be combined "
            "with include_dismissed=true; nothing was executed");
  EXPECT_TRUE(methods().empty());
}

// The reply passes on a fixed set of members, and internal ones such as key and mail stay behind.
TEST_F(AlertTools, ListedAlertsKeepOnlyTheAllowedFields) {
  const Json alerts = callJson("list_alerts");
  ASSERT_EQ(alerts.size(), 5u);
  const Json& first = alerts[0];
  EXPECT_FALSE(first.contains("key"));  // the dedup key
  EXPECT_FALSE(first.contains("mail"));
  EXPECT_EQ(first["level"], "CRITICAL");
  ASSERT_TRUE(first["datetime"].is_string()) << first["datetime"];
  // A trailing Z marks the time as UTC in ISO 8601 text.
  EXPECT_EQ(first["datetime"].get<std::string>().back(), 'Z');
  // The exact count catches a member that starts to slip through without being named above.
  EXPECT_EQ(first.size(), 13u) << first.dump();
}

// Follows one alert through preview, dismissal and restoring, checking the appliance's own state
// after each change.
TEST_F(AlertTools, DismissAndRestoreChangeTheAlert) {
  const std::string uuid = "c8f2e5b3-1a9d-4c7e-b0a6-3d5f7e9c1b82";
  const Json preview = callJson("dismiss_alert", {{"uuid", uuid}, {"dry_run", true}});
  // The dry run reads the list and sends nothing else, so alert.dismiss must not appear.
  EXPECT_EQ(methods(), std::vector<std::string>{"alert.list"});
  EXPECT_EQ(preview["current_state"]["level"], "WARNING");
  EXPECT_FALSE(preview.contains("warnings"));
  EXPECT_EQ(preview["planned_actions"][0]["description"], "Call alert.dismiss for alert " + uuid);

  // The text ends with the middleware's raw reply, which is null for this call.
  EXPECT_EQ(call("dismiss_alert", {{"uuid", uuid}}), "Alert " + uuid + " dismissed successfully: null");
  EXPECT_EQ((*system_->alerts.Get(uuid))["dismissed"], true);
  // Four dismissed alerts include this one, so three were dismissed from the start.
  EXPECT_EQ(uuids(callJson("list_alerts", {{"dismissed", true}})).size(), 4u);
  EXPECT_EQ(call("restore_alert", {{"uuid", uuid}}), "Alert " + uuid + " restored successfully: null");
  EXPECT_EQ((*system_->alerts.Get(uuid))["dismissed"], false);
}

// The list is consulted for the preview and does not decide whether the call goes out.
TEST_F(AlertTools, AnAlertMissingFromTheListIsStillSent) {
  // Hidden from alert.list, as a NEVER policy hides it.
  const std::string hidden = "f3a9c2d4-6b1e-4f7a-9c0d-2e5b8a1f4c73";
  const Json preview = callJson("dismiss_alert", {{"uuid", hidden}, {"dry_run", true}});
  // With no record to show, the current state holds just the uuid that was asked for.
  EXPECT_EQ(preview["current_state"], (Json{{"uuid", hidden}}));
  EXPECT_EQ(preview["warnings"], Json::array({"alert " + hidden +
                                              " is not in alert.list; it may be hidden by a NEVER policy. The call "
                                              "will still be sent."}));
  call("dismiss_alert", {{"uuid", hidden}});
  EXPECT_EQ((*system_->alerts.Get(hidden))["dismissed"], true);

  // The middleware decides about an unknown one.
  EXPECT_EQ(refusal("restore_alert", {{"uuid", "nope"}}).rfind("API error: [ENOENT] Alert \"nope\" not found", 0), 0u);
  // When the list cannot be read at all, the preview still succeeds and carries the failure as a
  // warning.
  sim_.RemoveMethod("alert.list");
  const Json blind = callJson("restore_alert", {{"uuid", hidden}, {"dry_run", true}});
  EXPECT_TRUE(blind["warnings"][0].get<std::string>().starts_with("could not read alert.list (")) << blind["warnings"];
  // An empty uuid is refused with the tool's own message, not one from the middleware.
  EXPECT_EQ(refusal("dismiss_alert", {{"uuid", ""}}), "uuid parameter is required");
}

}  // namespace
}  // namespace systemtest

// system_reboot through CallTool against the simulated appliance: at once
// and delayed, behind the confirmation, starting no task, and the appliance
// away until it is back.
#include "families/system/reboot.h"

#include <gtest/gtest.h>

#include "system_fixture.h"

namespace systemtest {
namespace {

using RebootTool = SystemTools;

TEST_F(RebootTool, AnImmediateRebootTakesTheApplianceAwayUntilItIsBack) {
  const Json asked = callJson("system_reboot");
  EXPECT_EQ(asked["preview"]["confirm_summary"]["facts"], Json::array({"delay: immediate (0 seconds)"}));
  EXPECT_EQ(asked["preview"]["planned_actions"][0]["description"], "Reboot the system immediately");
  EXPECT_TRUE(sim_.RequestsFor("system.reboot").empty());

  const Json reply = confirmed("system_reboot", Json::object());
  EXPECT_EQ(reply,
            (Json{{"message", "System reboot initiated. All connections will be lost."},
                  {"status", "reboot_initiated"},
                  {"warning", "Velmora system is rebooting. Wait approximately 2-3 minutes before reconnecting."}}));
  const std::vector<sim::Request> sent = sim_.RequestsFor("system.reboot");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params, Json::array({"System reboot requested via MCP"}));
  EXPECT_TRUE(system_->Rebooting());

  // No task follows a reboot, and the task tools answer without the appliance.
  EXPECT_EQ(callJson("tasks_list")["tasks"], nullptr);  // the store holds no task
  EXPECT_FALSE(refusal("system_info").empty());
  EXPECT_FALSE(refusal("list_alerts").empty());

  system_->EndReboot(sim_);
  EXPECT_EQ(callJson("system_info")["hostname"], "nas01");
}

TEST_F(RebootTool, ADelayedRebootIsBoundToItsDelay) {
  const Json immediate = callJson("system_reboot");
  // The immediate reboot's token does not run a delayed one.
  const std::string refused =
      refusal("system_reboot", {{"delay", 300}, {"confirmation_token", immediate["confirmation_token"]}});
  EXPECT_TRUE(refused.starts_with("system_reboot: confirmation token rejected")) << refused;
  EXPECT_TRUE(sim_.RequestsFor("system.reboot").empty());

  const Json asked = callJson("system_reboot", {{"delay", 300}});
  EXPECT_EQ(asked["preview"]["confirm_summary"]["facts"], Json::array({"delay: 300 seconds"}));
  EXPECT_EQ(asked["preview"]["planned_actions"][0]["details"], (Json{{"delay_seconds", 300}}));
  const Json reply = confirmed("system_reboot", {{"delay", 300}});
  EXPECT_EQ(reply["delay_seconds"], 300);
  EXPECT_EQ(reply["message"], "System reboot scheduled in 300 seconds. All connections will be lost.");
  EXPECT_EQ(sim_.RequestsFor("system.reboot").at(0).params,
            (Json{"System reboot requested via MCP", {{"delay", 300}}}));
  EXPECT_EQ(callJson("tasks_list")["tasks"], nullptr);  // the store holds no task
  // Still up until the delay has passed.
  EXPECT_EQ(callJson("system_info")["hostname"], "nas01");
}

TEST_F(RebootTool, ThePreviewReadsOnlyAndBoundsTheDelay) {
  const Json preview = callJson("system_reboot", {{"delay", 86400}, {"dry_run", true}});
  EXPECT_EQ(preview["planned_actions"][0]["description"], "Reboot the system after 86400 seconds");
  EXPECT_EQ(preview["current_state"]["hostname"], "nas01");
  EXPECT_EQ(preview["warnings"].size(), 2u);
  EXPECT_EQ(preview["estimated_time"],
            (Json{{"max_seconds", 600}, {"min_seconds", 120}, {"note", "Time for the system to come back up"}}));
  for (const Json& delay : {Json(86401), Json(-1), Json(1.5)}) {
    EXPECT_NE(refusal("system_reboot", {{"delay", delay}, {"dry_run", true}}).find("nothing was executed"),
              std::string::npos)
        << delay;
  }
  EXPECT_EQ(tools::rebootDelay({{"delay", 3.0}}), 3);
  EXPECT_THROW(tools::rebootDelay({{"delay", "60"}}), core::Error);
  EXPECT_EQ(methods(), std::vector<std::string>{"system.info"});

  sim_.SetHandler("system.info", [](const Json&, uint64_t) { return Json{{"version", "25.10.1"}}; });
  const Json nameless = callJson("system_reboot", {{"dry_run", true}});
  EXPECT_EQ(nameless["current_state"]["hostname"], nullptr);
}

}  // namespace
}  // namespace systemtest

// The system information, health and update-status tools through CallTool
// against the simulated appliance.
#include "families/system/system.h"

#include <gtest/gtest.h>

#include "sim/values.h"
#include "system_fixture.h"

namespace systemtest {
namespace {

// A reporting graph of one column over the last hour, one row a minute.
Json hourGraph(const std::string& name, const std::string& column, const std::vector<double>& values) {
  const int64_t end = sim::NowMs() / 1000;
  Json data = Json::array();
  for (size_t i = 0; i < values.size(); ++i) {
    data.push_back({end - static_cast<int64_t>(values.size() - 1 - i) * 60, values[i]});
  }
  return {{"name", name}, {"identifier", nullptr}, {"legend", {"time", column}}, {"data", data}, {"end", end}};
}

class SystemHealth : public SystemTools {
 protected:
  // No active alert, no job, every pool below 70 %: nothing to report.
  void makeHealthy() {
    system_->alerts.Change([](Json& rows) {
      Json kept = Json::array();
      for (const Json& row : rows) {
        if (row["dismissed"] == true) kept.push_back(row);
      }
      rows = kept;
    });
    for (int64_t id : system_->jobs) sim_.RemoveJob(id);
    storage_->pools.Update("backup", [](Json& p) {
      p["allocated"] = 2 * sim::kTiB;
      p["free"] = 6 * sim::kTiB;
    });
  }
  void setGraph(const std::string& name, Json graph) { reporting_->graphs.Set(sim::Graph{name, "", std::move(graph)}); }
};

TEST_F(SystemHealth, AHealthyApplianceIsOK) {
  makeHealthy();
  const Json health = callJson("system_health");
  EXPECT_EQ(health["health_check"], "OK");
  EXPECT_EQ(health["alerts"], Json::array());
  EXPECT_EQ(health["active_jobs"], Json::array());
  EXPECT_EQ(health["capacity_warnings"], Json::array());
  EXPECT_EQ(health["alert_count"], 0);
  EXPECT_EQ(health["critical_alert_count"], 0);
  EXPECT_EQ(health["dismissed_alert_count"], 3);
  EXPECT_EQ(health["job_count"], 0);
  EXPECT_EQ(health["directory_service"],
            (Json{{"status", "HEALTHY"}, {"status_msg", nullptr}, {"type", "ACTIVEDIRECTORY"}}));
  EXPECT_FALSE(health.contains("arc_freshness_note"));
}

TEST_F(SystemHealth, ADegradedApplianceNamesEveryFinding) {
  setGraph("cpu", hourGraph("cpu", "cpu", {90, 0, 90, 90}));  // the gap row is left out of the mean
  setGraph("memory", hourGraph("memory", "available", {6.4 * sim::kGiB, 6.4 * sim::kGiB}));
  setGraph("arcsize", hourGraph("arcsize", "arc_size", {}));  // no ARC figure: the mean stands
  sim::DirectoryService faulted = sim_.State().sharing->directory.Current();
  faulted.status = {{"type", "ACTIVEDIRECTORY"}, {"status", "FAULTED"}, {"status_msg", nullptr}};
  sim_.State().sharing->directory.Use(faulted);

  const Json health = callJson("system_health");
  EXPECT_EQ(health["health_check"], "ALERTS_AND_ACTIVE_TASKS_AND_CAPACITY");
  EXPECT_EQ(health["capacity_warnings"],
            (Json{"CPU utilization critical: 90.0%", "Memory utilization critical: 90.0% (may include ZFS ARC cache)",
                  "Pool 'backup' capacity critical: 87.5%",
                  "CRITICAL: Directory service (ACTIVEDIRECTORY) is FAULTED: connection error"}));
  // Five active alerts, two of them critical; the hidden one is not listed.
  EXPECT_EQ(health["alert_count"], 5);
  EXPECT_EQ(health["critical_alert_count"], 2);
  EXPECT_EQ(health["dismissed_alert_count"], 3);
  EXPECT_TRUE(health["alerts"][0]["datetime"].is_string()) << health["alerts"][0];
  EXPECT_EQ(health["alerts"][0]["key"], "[\"ZpoolCapacityCritical\",{\"volume\":\"backup\",\"capacity\":87}]");
  // Only the running job, not the waiting one.
  ASSERT_EQ(health["active_jobs"].size(), 1u);
  EXPECT_EQ(health["active_jobs"][0]["method"], "replication.run");
  EXPECT_EQ(health["active_jobs"][0]["progress"]["percent"], 35.0);
  EXPECT_EQ(health["job_count"], 1);
}

TEST_F(SystemHealth, MemoryLeavesAFreshZfsArcOut) {
  makeHealthy();
  // 64 GiB in all, 8 GiB available and an 8 GiB ARC: 75 % in use.
  setGraph("memory", hourGraph("memory", "available", {20.0 * sim::kGiB, 8.0 * sim::kGiB}));
  setGraph("arcsize", hourGraph("arcsize", "arc_size", {8.0 * sim::kGiB}));
  const Json health = callJson("system_health");
  EXPECT_EQ(health["capacity_warnings"], Json::array({"Memory utilization excluding ZFS ARC elevated: 75.0%"}));
  EXPECT_EQ(health["health_check"], "CAPACITY_WARNINGS");
}

TEST_F(SystemHealth, OnlyAlertsAndJobsAreRequired) {
  sim_.RemoveMethod("pool.query");
  sim_.RemoveMethod("directoryservices.status");
  EXPECT_EQ(callJson("system_health")["directory_service"], nullptr);
  sim_.RemoveMethod("core.get_jobs");
  EXPECT_TRUE(refusal("system_health").starts_with("failed to get jobs: ")) << refusal("system_health");
}

TEST(HealthVerdict, EveryCombination) {
  struct Case {
    bool alerts, jobs, warnings;
    const char* want;
  };
  for (const Case& c :
       {Case{false, false, false, "OK"}, Case{true, false, false, "ALERTS_PRESENT"},
        Case{false, true, false, "ACTIVE_TASKS"}, Case{true, true, false, "ALERTS_AND_ACTIVE_TASKS"},
        Case{false, false, true, "CAPACITY_WARNINGS"}, Case{true, false, true, "ALERTS_PRESENT_AND_CAPACITY"},
        Case{false, true, true, "ACTIVE_TASKS_AND_CAPACITY"},
        Case{true, true, true, "ALERTS_AND_ACTIVE_TASKS_AND_CAPACITY"}}) {
    EXPECT_EQ(tools::healthVerdict(c.alerts, c.jobs, c.warnings), c.want) << c.alerts << c.jobs << c.warnings;
  }
}

TEST_F(SystemTools, SystemInfoShowsReadableDates) {
  const Json info = callJson("system_info");
  EXPECT_EQ(info["hostname"], "nas01");
  EXPECT_EQ(info["version"], "25.10.1");
  ASSERT_TRUE(info["boottime"].is_string()) << info["boottime"];
  EXPECT_EQ(info["boottime"].get<std::string>().back(), 'Z');
  EXPECT_NE(refusal("system_info", {{"verbose", true}}).find("this tool takes no arguments"), std::string::npos);
}

TEST_F(SystemTools, CheckUpdatesKeepsOnlyTheAllowedFields) {
  const Json updates = callJson("check_updates");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0], (Json{{"train", "Velmora-25.10"},
                              {"version",
                               {{"release_notes",
                                 "Fixes SMB durable handles after failover; ZFS 2.3.4; security "
                                 "fixes for OpenSSH."},
                                {"release_notes_url", "https://updates.velmora.example/Velmora-25.10/25.10.2/notes"},
                                {"version", "25.10.2"}}}}));
  system_->availableVersions.Replace(Json::array({{{"train", "T"}, {"version", "1.0"}, {"extra", 1}}}));
  EXPECT_EQ(callJson("check_updates"), Json::array({{{"train", "T"}, {"version", nullptr}}}));
}

TEST_F(SystemTools, UpdateStatusIsTheMiddlewaresOwn) {
  EXPECT_EQ(callJson("update_status")["status"]["new_version"]["version"], "25.10.2");
  system_->updateStatus.Set(nullptr);
  EXPECT_EQ(call("update_status"), "null");
  sim_.RemoveMethod("update.status");
  EXPECT_TRUE(refusal("update_status").starts_with("failed to get update status: ")) << refusal("update_status");
}

}  // namespace
}  // namespace systemtest

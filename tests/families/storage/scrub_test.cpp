// The scrub tools through CallTool against the simulated appliance.
#include "families/storage/scrub.h"

#include <gtest/gtest.h>

#include "storage_fixture.h"

namespace storagetest {
namespace {

using ScrubTools = StorageTools;

// A time such as 2025-06-08T02:00:00-04:00 has 19 characters before its 6-character offset. Both
// offsets are accepted because the expected one changes with the season. The size test must come
// first, since substr(19) throws on a text shorter than that.
bool endsWithZoneOffset(const std::string& t) {
  return t.size() == 25 && (t.substr(19) == "-04:00" || t.substr(19) == "-05:00");
}

// The list of pools without schedules is worked out from the schedules left after filtering. With
// the filter set to tank, backup therefore appears in it although it has a schedule, and
// enabled_only has the same effect because backup's schedule is disabled.
TEST_F(ScrubTools, QueryScrubSchedulesShowsSchedulesAndPoolsWithout) {
  const Json reply = callJson("query_scrub_schedules");
  EXPECT_EQ(reply["count"], 2);
  EXPECT_EQ(reply["pools_with_schedules"], Json::array({"backup", "tank"}));
  EXPECT_EQ(reply["pools_without_schedules"], Json::array({"fast"}));
  EXPECT_FALSE(reply.contains("next_run_timezone_note"));
  const Json& tank = reply["scrub_schedules"][0];
  EXPECT_EQ(tank["schedule_human"], "Weekly on Sunday at 2:0");
  EXPECT_TRUE(endsWithZoneOffset(tank["next_run"].get<std::string>())) << tank["next_run"];
  EXPECT_EQ(tank["next_scrub_estimate_note"],
            "Earliest possible start: first cron tick on or after last finished scrub end + (threshold-1)*24h; may be "
            "later on Velmora 25.x or if create/import/scrub activity falls in the window");
  // The disabled backup schedule has no estimate.
  const Json& backup = reply["scrub_schedules"][1];
  EXPECT_EQ(backup["schedule_human"], "Monthly on 1st at 3:0");
  EXPECT_FALSE(backup.contains("next_scrub_estimate_note"));

  const Json filtered = callJson("query_scrub_schedules", {{"pool", "tank"}});
  EXPECT_EQ(filtered["count"], 1);
  EXPECT_EQ(filtered["pools_without_schedules"], Json::array({"backup", "fast"}));
  // An empty name is a real filter here and matches no schedule, so all three pools are listed as
  // having none. Leaving the argument out is what turns the filter off.
  const Json unnamed = callJson("query_scrub_schedules", {{"pool", ""}});
  EXPECT_EQ(unnamed["count"], 0);
  EXPECT_EQ(unnamed["pools_without_schedules"], Json::array({"tank", "backup", "fast"}));
  const Json enabled = callJson("query_scrub_schedules", {{"enabled_only", true}});
  EXPECT_EQ(enabled["pools_without_schedules"], Json::array({"backup", "fast"}));
}

// An unknown zone name must not fail the tool. Times switch to UTC, and the added note is how a
// reader can tell this from an appliance that is set to UTC.
TEST_F(ScrubTools, TimesFallBackToUtcWithANote) {
  sim_.SetHandler("system.info", [](const Json&, uint64_t) {
    return Json{{"version", "25.10.1"}, {"timezone", "Nowhere/Land"}};
  });
  const Json reply = callJson("query_scrub_schedules");
  EXPECT_EQ(reply["next_run_timezone_note"], "NAS timezone unavailable; next_run computed in UTC");
  EXPECT_EQ(reply["scrub_schedules"][0]["next_run"].get<std::string>().back(), 'Z');
}

// The reply joins three sources: the pools, their schedules, and the job list. backup counts as
// scrubbing because of the running job added here, whose progress and id must come through
// unchanged. The summary is compared as a whole object, so an extra key would fail the test too.
TEST_F(ScrubTools, GetScrubStatusCombinesScheduleJobsAndLastScrub) {
  const int64_t job =
      sim_.AddJob(sim::Script("pool.scrub.scrub", {"backup", "START"}, {sim::Running(42, "Scrubbing")}));
  const Json reply = callJson("get_scrub_status");
  EXPECT_EQ(reply["summary"],
            (Json{{"scrubbing_now", 1}, {"total_pools", 3}, {"with_schedules", 2}, {"without_schedules", 1}}));
  const Json& tank = reply["pools"][0];
  EXPECT_EQ(tank["name"], "tank");
  EXPECT_EQ(tank["size_human"], "12.00 TiB");
  EXPECT_EQ(tank["current_scrub"], (Json{{"running", false}}));
  EXPECT_EQ(tank["last_scrub"]["state"], "FINISHED");
  EXPECT_EQ(tank["last_scrub"]["days_ago"], 3);
  // The duration is text with two decimals, while days_ago is a whole number, so the two fields
  // cannot be compared or parsed in the same way.
  EXPECT_EQ(tank["last_scrub"]["duration_hours"], "4.00");
  EXPECT_EQ(tank["schedule"]["threshold_days"], 35);
  const Json& backup = reply["pools"][1];
  EXPECT_EQ(backup["status"], "DEGRADED");
  EXPECT_EQ(backup["current_scrub"]["running"], true);
  EXPECT_EQ(backup["current_scrub"]["progress"], 42);
  EXPECT_EQ(backup["current_scrub"]["job_id"], job);
  EXPECT_TRUE(endsWithZoneOffset(backup["current_scrub"]["started"].get<std::string>()));
  // A resilver is no scrub: no last_scrub, no schedule.
  const Json& fast = reply["pools"][2];
  EXPECT_FALSE(fast.contains("last_scrub"));
  EXPECT_FALSE(fast.contains("schedule"));

  // Here an empty name means no filter, unlike in query_scrub_schedules. An unknown name is no
  // error either: it gives an empty list, and the summary counts only the pools that passed the
  // filter.
  EXPECT_EQ(callJson("get_scrub_status", {{"pool", ""}})["pools"].size(), 3u);
  const Json none = callJson("get_scrub_status", {{"pool", "nope"}});
  EXPECT_EQ(none["pools"], Json::array());
  EXPECT_EQ(none["summary"]["total_pools"], 0);
}

// The same arguments are sent twice, first with dry_run and then without, so the preview can be
// checked against what is really sent. The preview must leave the list of changes empty.
TEST_F(ScrubTools, CreateScrubScheduleDryRunChangesNothingAndTheCallCreatesOne) {
  const Json args = {{"pool", "fast"}, {"schedule", {{"minute", "30"}, {"hour", "3"}, {"dom", "*"}, {"dow", "6"}}}};
  Json dry = args;
  dry["dry_run"] = true;
  const Json preview = callJson("create_scrub_schedule", dry);
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(preview["dry_run"], true);
  EXPECT_EQ(preview["current_state"]["pool"], "fast");
  EXPECT_EQ(preview["current_state"]["existing_schedule"], nullptr);
  const Json& warnings = preview["warnings"];
  // rfind with position 0 tests for a prefix. The rest of the line is a time that depends on the
  // real clock, so it cannot be compared in full.
  EXPECT_EQ(warnings[0].get<std::string>().rfind("Next cron tick: ", 0), 0u);
  EXPECT_EQ(warnings[2], "Scrub may take 1-3 hours based on pool size");
  EXPECT_EQ(warnings[3], "Ensure system is powered on at scheduled time");
  EXPECT_EQ(warnings[4], "Schedule runs during low-activity hours (recommended)");
  EXPECT_EQ(preview["estimated_time"]["note"], "Scrub duration: 1-3 hours for 1.00 TiB pools");
  EXPECT_EQ(preview["planned_actions"][0]["details"]["schedule_human"], "Weekly on Saturday at 3:30");

  const Json created = callJson("create_scrub_schedule", args);
  ASSERT_EQ(changes().size(), 1u);
  const Json sent = changes()[0].params[0];
  // The tool translates the pool name into the numeric id before sending. The threshold, the
  // enabled flag and the description were not given, so their defaults are sent, while a month
  // that was left out stays out of the schedule.
  EXPECT_EQ(sent["pool"], 3);
  EXPECT_EQ(sent["threshold"], 35);
  EXPECT_EQ(sent["enabled"], true);
  EXPECT_EQ(sent["description"], "");
  EXPECT_EQ(sent["schedule"], (Json{{"dom", "*"}, {"dow", "6"}, {"hour", "3"}, {"minute", "30"}}));
  EXPECT_EQ(created["schedule_id"], 3);
  EXPECT_EQ(created["message"].get<std::string>().rfind("Scrub schedule created for pool 'fast'. First run: ", 0), 0u);
  EXPECT_EQ(callJson("query_scrub_schedules", {{"pool", "fast"}})["count"], 1);
}

// A missing name, an unknown pool and a pool that already has a schedule each get their own
// message. The closing check shows that all three stop before anything is sent.
TEST_F(ScrubTools, CreateScrubScheduleRefusesBeforeAnyChange) {
  EXPECT_EQ(refusal("create_scrub_schedule", {{"pool", "tank"}, {"schedule", {{"hour", "9"}}}}),
            "pool 'tank' already has a scrub schedule (id: 1). Delete it first or use a different pool");
  EXPECT_EQ(refusal("create_scrub_schedule", {{"pool", "nope"}, {"schedule", Json::object()}}),
            "pool 'nope' not found");
  EXPECT_EQ(refusal("create_scrub_schedule", {{"pool", ""}, {"schedule", Json::object()}}), "pool is required");
  EXPECT_TRUE(changes().empty());
}

// Hour 9 draws the business hours warning and hour 3 the recommendation, while 1, 19 and "*" draw
// neither. A disabled schedule never runs by itself, so its plan carries no estimate, neither
// among the warnings nor in the action details.
TEST_F(ScrubTools, CreateScrubScheduleWarnsOnlyForBusyHoursAndEnabledEstimates) {
  const struct {
    std::string hour;
    bool enabled;
    std::vector<std::string> tail;  // warnings after the power reminder
  } cases[] = {
      {"9", true, {"WARNING: Schedule runs during typical business hours - may impact performance"}},
      {"3", true, {"Schedule runs during low-activity hours (recommended)"}},
      {"1", true, {}},
      {"19", true, {}},
      {"*", true, {}},
      {"5", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hour);
    const Json plan = callJson("create_scrub_schedule", {{"pool", "fast"},
                                                         {"schedule", {{"hour", c.hour}, {"minute", "0"}}},
                                                         {"enabled", c.enabled},
                                                         {"dry_run", true}});
    std::vector<std::string> warnings = plan["warnings"].get<std::vector<std::string>>();
    // The reminder is searched for rather than indexed, because the estimate line before it exists
    // only for enabled schedules and shifts the later ones. The check that it was found must stop
    // the test, since power + 1 would otherwise step past the end.
    const auto power = std::find(warnings.begin(), warnings.end(), "Ensure system is powered on at scheduled time");
    ASSERT_NE(power, warnings.end());
    EXPECT_EQ(std::vector<std::string>(power + 1, warnings.end()), c.tail);
    EXPECT_EQ(warnings[1].rfind("Earliest possible scrub: ", 0) == 0, c.enabled);
    EXPECT_EQ(plan["planned_actions"][0]["details"].contains("next_scrub_estimate_note"), c.enabled);
  }
}

// The start call takes the pool's name, not the numeric id that a schedule needs. It returns a
// job, which the tool wraps in a task so that progress can be followed by polling.
TEST_F(ScrubTools, RunScrubStartsAJobAndATask) {
  const Json preview = callJson("run_scrub", {{"pool", "backup"}, {"dry_run", true}});
  EXPECT_TRUE(changes().empty());
  // The last finished scrub is 20 days old, beyond the threshold of 7.
  EXPECT_EQ(preview["warnings"],
            Json::array({"Scrub will verify all data blocks on the pool", "Performance may be impacted during scrub",
                         "Last scrub was 20 days ago (exceeds threshold of 7 days)",
                         "Scrub can be safely interrupted (resumes from checkpoint)"}));
  EXPECT_EQ(preview["requirements"]["conditions"], Json::array({"Pool must be ONLINE or DEGRADED (current: DEGRADED)",
                                                                "No existing scrub running (current: none)"}));

  const Json started = callJson("run_scrub", {{"pool", "backup"}});
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0].params, Json::array({"backup", "START"}));
  EXPECT_EQ(started["scrub_started"], true);
  EXPECT_EQ(started["task_status"], "working");
  EXPECT_EQ(started["poll_interval"], 5);
  EXPECT_EQ(started["estimated_duration_hours"], 4);
  const std::string task = started["task_id"].get<std::string>();
  EXPECT_EQ(started["message"], "Scrub started on pool 'backup'. Track progress: (1) tasks_get with task_id: " + task +
                                    ", or (2) get_scrub_status");
  // The task must remember both the job id and the method, which tie it to the job that the start
  // call created.
  EXPECT_EQ(manager_->Get(task).jobId, started["job_id"].get<int64_t>());
  EXPECT_EQ(manager_->Get(task).expectedMethod, "pool.scrub.scrub");
  // The pool now scrubs, and a second run is refused.
  EXPECT_EQ(refusal("run_scrub", {{"pool", "backup"}}), "scrub already running on pool 'backup' (job id: " +
                                                            std::to_string(started["job_id"].get<int64_t>()) + ")");
  EXPECT_EQ(changes().size(), 1u);
}

// Skipping a recent scrub is a normal reply with scrub_started false, not a refusal. No threshold
// is passed, so the default of 7 applies, giving a window of 6 days that a scrub 3 days old falls
// into. The dry run must announce the same decision.
TEST_F(ScrubTools, RunScrubSkipsARecentScrubAndWarnsOnlyWhenTheThresholdIsExceeded) {
  // tank's last scrub finished 3 days ago.
  const Json skipped = callJson("run_scrub", {{"pool", "tank"}});
  EXPECT_EQ(skipped, (Json{{"message",
                            "No scrub started on pool 'tank': last scrub finished 3 days ago, within the "
                            "threshold of 7 days"},
                           {"pool", "tank"},
                           {"reason", "last scrub finished 3 days ago, within the threshold of 7 days"},
                           {"scrub_started", false}}));
  EXPECT_TRUE(changes().empty());
  const Json skippedPlan = callJson("run_scrub", {{"pool", "tank"}, {"dry_run", true}});
  EXPECT_EQ(skippedPlan["planned_actions"][0]["description"],
            "No scrub will start on pool 'tank': last scrub finished 3 days ago, within the threshold of 7 days");

  // Two different rules meet here. The scrub is skipped only while its age is below threshold - 1
  // days, but the warning needs an age above the full threshold. At 3 the window is 2 days, so the
  // scrub starts, and 3 is not above 3, so there is no warning. At 4 the window is exactly 3 days,
  // which the age has already reached, so it starts as well.
  const struct {
    int threshold;
    bool ageWarning;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    const Json plan = callJson("run_scrub", {{"pool", "tank"}, {"threshold", c.threshold}, {"dry_run", true}});
    EXPECT_EQ(plan["planned_actions"][0]["description"], "Start manual scrub of pool 'tank'");
    const auto warnings = plan["warnings"].get<std::vector<std::string>>();
    const std::string age = "Last scrub was 3 days ago (exceeds threshold of " + std::to_string(c.threshold) + " days)";
    EXPECT_EQ(std::find(warnings.begin(), warnings.end(), age) != warnings.end(), c.ageWarning);
    EXPECT_EQ(warnings.size(), c.ageWarning ? 4u : 3u);
  }
  EXPECT_TRUE(changes().empty());
}

// The order of the checks is part of the contract: the pool's own state is judged first and the
// job list after it. tank is taken through several states, each written back to the storage before
// the next call.
TEST_F(ScrubTools, RunScrubRefusesPoolsThatCannotScrubInOrder) {
  EXPECT_EQ(refusal("run_scrub", {{"pool", "fast"}}),
            "cannot run a scrub on pool \"fast\": a resilver is running; nothing was started");
  Json pool = storage_->pools.Snapshot()[0];
  pool["status"] = "OFFLINE";
  storage_->pools.Set(pool);
  // Empties the request log so that the check below sees only the calls made by the next refusal.
  sim_.ClearRequests();
  EXPECT_EQ(refusal("run_scrub", {{"pool", "tank"}}),
            "cannot run a scrub on pool \"tank\": the pool is OFFLINE (not imported); nothing was started");
  EXPECT_EQ(methods(), std::vector<std::string>{"pool.query"});  // before any job query
  pool["status"] = "FAULTED";
  storage_->pools.Set(pool);
  EXPECT_EQ(refusal("run_scrub", {{"pool", "tank"}}),
            "cannot run a scrub on pool \"tank\": the pool is FAULTED (only ONLINE or DEGRADED pools can be scrubbed); "
            "nothing was started");
  pool["status"] = "ONLINE";
  pool["scan"]["function"] = "SCRUB";
  pool["scan"]["state"] = "SCANNING";
  pool["scan"]["pause"] = {{"$date", nowMs()}};
  storage_->pools.Set(pool);
  // A paused scrub passes the scan check, but an active job for the pool refuses.
  const int64_t job = sim_.AddJob(sim::Script("zpool.scrub.run", {{{"pool_name", "tank"}}}, {sim::Running(5)}));
  // Threshold 0 leaves no window for a recent scrub, so the skip rule cannot answer before the
  // refusal under test does.
  EXPECT_EQ(refusal("run_scrub", {{"pool", "tank"}, {"threshold", 0}}),
            "scrub already running on pool 'tank' (job id: " + std::to_string(job) + ")");
  // With the job gone and the pause cleared, the scan state alone shows the running scrub. The
  // message then has no job id to name.
  sim_.RemoveJob(job);
  pool["scan"]["pause"] = nullptr;
  storage_->pools.Set(pool);
  EXPECT_EQ(refusal("run_scrub", {{"pool", "tank"}, {"threshold", 0}}), "scrub already running on pool 'tank'");
  EXPECT_EQ(refusal("run_scrub", {{"pool", "nope"}}), "pool 'nope' not found");
  EXPECT_TRUE(changes().empty());
}

// Deleting takes two calls. The first, without a token, changes nothing and returns a
// confirmation_token; the second repeats the arguments with that token and sends the delete. A dry
// run shows the plan and the facts to confirm.
TEST_F(ScrubTools, DeleteScrubScheduleNeedsConfirmation) {
  const Json preview = callJson("delete_scrub_schedule", {{"id", 1}, {"dry_run", true}});
  EXPECT_EQ(preview["confirm_summary"],
            (Json{{"facts", {"id: 1", "pool: \"tank\"", "enabled: true"}}, {"headline", "Delete a scrub schedule"}}));
  EXPECT_EQ(preview["warnings"][0], "PERMANENT: Pool 'tank' will no longer have automatic scrubbing");
  EXPECT_EQ(preview["planned_actions"][0]["target"], "pool.scrub.delete");
  EXPECT_EQ(preview["planned_actions"][0]["details"], (Json{{"id", 1}}));

  const Json unconfirmed = callJson("delete_scrub_schedule", {{"id", 1}});
  EXPECT_EQ(unconfirmed["status"], "confirmation_required");
  EXPECT_TRUE(changes().empty());

  const Json deleted =
      callJson("delete_scrub_schedule", {{"id", 1}, {"confirmation_token", unconfirmed["confirmation_token"]}});
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0].method, "pool.scrub.delete");
  EXPECT_EQ(changes()[0].params, Json::array({1}));
  EXPECT_EQ(deleted, (Json{{"deleted", true},
                           {"id", 1},
                           {"message",
                            "Scrub schedule deleted for pool 'tank'. IMPORTANT: Run manual scrubs monthly to "
                            "maintain data integrity."},
                           {"pool", "tank"},
                           {"recommendation",
                            "Use run_scrub tool for manual scrubs, or create a new schedule with "
                            "create_scrub_schedule"}}));
  EXPECT_EQ(callJson("query_scrub_schedules")["count"], 1);
  // Even a dry run looks the schedule up, so an id that was just deleted is refused instead of
  // previewed.
  EXPECT_EQ(refusal("delete_scrub_schedule", {{"id", 1}, {"dry_run", true}}), "schedule with id 1 not found");
}

// A null answer leaves no job to follow, so the tool reports a refusal instead of a start. backup
// is used because its last scrub is old enough for the request to reach the start call.
TEST_F(StorageTools, RunScrubWithoutJobIdSaysNothingWasConfirmedStarted) {
  sim_.SetHandler("pool.scrub.scrub", [](const Json&, uint64_t) { return Json(nullptr); });
  EXPECT_EQ(refusal("run_scrub", {{"pool", "backup"}}),
            "scrub start returned no job id; nothing was confirmed started");
}

// Jobs carry the pool in one of two shapes: as the first plain argument, or under pool_name in an
// object. Another key or an empty list gives no name, so such a job cannot be matched to a pool.
// An unknown size keeps both keys, with null and "unknown" as values.
TEST(ScrubShared, JobPoolNamesAndJobIds) {
  EXPECT_EQ(tools::scrubJobPoolName({{"arguments", {"tank", "START"}}}), "tank");
  EXPECT_EQ(tools::scrubJobPoolName({{"arguments", {{{"pool_name", "tank"}}}}}), "tank");
  EXPECT_FALSE(tools::scrubJobPoolName({{"arguments", {{{"name", "tank"}}}}}).has_value());
  EXPECT_FALSE(tools::scrubJobPoolName({{"arguments", Json::array()}}).has_value());
  EXPECT_EQ(tools::poolSizeFields({{"name", "x"}}), (Json{{"size_bytes", nullptr}, {"size_human", "unknown"}}));
}

}  // namespace
}  // namespace storagetest

// The scripted job table behind core.get_jobs.
#include "jobs.h"

#include <gtest/gtest.h>

namespace {

using core::Json;
using Clock = std::chrono::system_clock;

// Builds the parameters of a query with one filter: for id 7 this is [[["id","=",7]]], a parameter
// list holding a filter list holding one filter.
Json byId(int64_t id) { return Json::array({Json::array({Json::array({"id", "=", id})})}); }

class JobTableTest : public ::testing::Test {
 protected:
  // A fixed start makes the expected times exact. The table asks for the time through the lambda,
  // so a test moves the clock by changing now.
  Clock::time_point now = Clock::time_point(std::chrono::milliseconds(1748736000000));
  sim::JobTable table{[this] { return now; }};
};

TEST_F(JobTableTest, StepsAdvanceOnEveryReadAndStayOnTheLast) {
  int64_t id = table.Add(sim::Script(
      "pool.scrub.scrub", {"tank"},
      {sim::Running(10), sim::Running(60, "Scrubbing tank"), sim::Failed("pool is busy", "Traceback ...")}));
  // The first read shows step 0; moving on happens between reads, not before the first.
  Json first = table.Query(byId(id))[0];
  EXPECT_EQ(first["method"], "pool.scrub.scrub");
  EXPECT_EQ(first["arguments"], Json::array({"tank"}));
  EXPECT_EQ(first["state"], "RUNNING");
  EXPECT_EQ(first["progress"]["percent"], 10.0);
  EXPECT_TRUE(first["progress"]["description"].is_null());
  EXPECT_EQ(first["time_started"], Json::parse(R"({"$date":1748736000000})"));
  EXPECT_TRUE(first["time_finished"].is_null());

  // A peek shows what the next read will; neither it nor a count moves the
  // job on.
  EXPECT_EQ((*table.Object(id))["progress"]["percent"], 60.0);
  EXPECT_EQ(table.Query(Json::parse(R"([[], {"count": true}])")), 1);
  EXPECT_EQ(table.Query(byId(id))[0]["progress"]["description"], "Scrubbing tank");
  // Five seconds add 5000 ms, which gives the 1748736005000 expected below as the time the job
  // finished.
  now += std::chrono::seconds(5);
  // The second pass reads beyond the end of the script and must find the same last step.
  for (int i = 0; i < 2; ++i) {
    Json last = table.Query(byId(id))[0];
    EXPECT_EQ(last["state"], "FAILED");
    EXPECT_EQ(last["error"], "pool is busy");
    EXPECT_EQ(last["exception"], "Traceback ...");
    EXPECT_EQ(last["exc_info"]["type"], "CallError");
    EXPECT_EQ(last["time_finished"], Json::parse(R"({"$date":1748736005000})"));
  }
}

TEST_F(JobTableTest, TimedStepsFollowTheClock) {
  sim::JobScript script = sim::Script("app.upgrade", {"web"}, {sim::Running(0), sim::Succeeded({{"name", "web"}})});
  // With an interval the clock alone picks the step: two reads at the same instant both show step
  // 0, and after 10 seconds step 1 is due.
  script.stepInterval = std::chrono::seconds(10);
  int64_t id = table.Add(script);
  EXPECT_EQ(table.Query(byId(id))[0]["state"], "RUNNING");
  EXPECT_EQ(table.Query(byId(id))[0]["state"], "RUNNING");
  now += std::chrono::seconds(10);
  Json done = table.Query(byId(id))[0];
  EXPECT_EQ(done["state"], "SUCCESS");
  EXPECT_EQ(done["result"], Json::parse(R"({"name":"web"})"));
  EXPECT_EQ(done["progress"]["percent"], 100.0);
}

TEST_F(JobTableTest, ReplacedJobKeepsItsIdButNotItsIdentity) {
  int64_t id = table.Add(sim::Script("pool.scrub.scrub", {"tank"}, {}));
  Json before = table.Query(byId(id))[0];
  table.Replace(id, sim::Script("pool.scrub.scrub", {"tank"}, {}));
  Json after = table.Query(byId(id))[0];
  EXPECT_EQ(after["id"], id);
  // The clock has not moved between the two jobs, so the table itself has to give the replacement
  // a different start time.
  EXPECT_NE(after["time_started"], before["time_started"]);

  table.Remove(id);
  EXPECT_EQ(table.Query(byId(id)), Json::array());
  EXPECT_FALSE(table.Object(id));
  // An id is not handed out again after its job is removed.
  EXPECT_GT(table.Add(sim::Script("core.bulk", {}, {})), id);
}

TEST_F(JobTableTest, SetStepAndNullTexts) {
  int64_t id = table.Add(sim::Script("core.bulk", {}, {sim::Running(0), sim::Failed(std::nullopt), sim::Aborted("")}));
  table.SetStep(id, 7);  // clamped to the last step
  Json aborted = table.Query(byId(id))[0];
  EXPECT_EQ(aborted["state"], "ABORTED");
  EXPECT_EQ(aborted["error"], "");
  // Steps count from 0, so this goes back from the last step to the failed one, and the next read
  // shows exactly that step.
  table.SetStep(id, 1);
  Json failed = table.Query(byId(id))[0];
  EXPECT_TRUE(failed["error"].is_null());
  EXPECT_TRUE(failed["exception"].is_null());
}

}  // namespace

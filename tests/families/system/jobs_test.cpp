// query_jobs through CallTool against the simulated appliance's job table.
#include "families/system/jobs.h"

#include <gtest/gtest.h>

#include "system_fixture.h"

namespace systemtest {
namespace {

using QueryJobs = SystemTools;

std::vector<std::string> jobMethods(const Json& reply) {
  std::vector<std::string> out;
  for (const Json& j : reply["jobs"]) out.push_back(j["method"].get<std::string>());
  return out;
}

TEST_F(QueryJobs, ListsEveryJobNewestFirst) {
  const Json reply = callJson("query_jobs");
  EXPECT_EQ(sim_.RequestsFor("core.get_jobs").at(0).params,
            (Json{Json::array(), {{"limit", 51}, {"order_by", {"-time_started"}}}}));
  EXPECT_EQ(reply["state_filter"], "ALL");
  EXPECT_EQ(reply["limit"], 50);
  EXPECT_EQ(reply["has_more"], false);
  EXPECT_EQ(reply["total"], 8);
  EXPECT_EQ(reply["job_count"], 8);
  EXPECT_FALSE(reply.contains("method_filter"));
  EXPECT_EQ(jobMethods(reply),
            (std::vector<std::string>{"pool.snapshottask.run", "replication.run", "cloudsync.sync", "app.update",
                                      "app.upgrade", "replication.run", "pool.snapshottask.run", "update.download"}));
  for (const Json& job : reply["jobs"]) {
    EXPECT_LE(job.dump().size(), 4096u) << job["method"];
    EXPECT_TRUE(job["time_started"].is_string()) << job["time_started"];
  }
}

TEST_F(QueryJobs, BoundsLongResultsAndErrors) {
  const Json reply = callJson("query_jobs", {{"state", "success"}});
  EXPECT_EQ(reply["state_filter"], "SUCCESS");
  const Json& replication = reply["jobs"][1];
  ASSERT_EQ(replication["method"], "replication.run");
  EXPECT_EQ(replication["result_truncated"], true);
  EXPECT_GT(replication["result_size_bytes"].get<int64_t>(), 4096);
  const Json& upgrade = reply["jobs"][0];
  ASSERT_EQ(upgrade["method"], "app.upgrade");
  EXPECT_EQ(upgrade["result"]["name"], "nextcloud");
  EXPECT_FALSE(upgrade["result"].contains("config"));

  const Json failed = callJson("query_jobs", {{"state", "FAILED"}, {"method", "app.update"}});
  EXPECT_EQ(failed["method_filter"], "app.update");
  ASSERT_EQ(failed["job_count"], 1);
  const Json& job = failed["jobs"][0];
  EXPECT_EQ(job["error"], "[EFAULT] Failed to pull image: registry login failed");
  EXPECT_FALSE(job.contains("error_truncated"));
  EXPECT_LE(job["exception"].get<std::string>().size(), 2000u);
  EXPECT_EQ(job["exception_truncated"], true);
  EXPECT_EQ(job["abortable"], true);
}

TEST_F(QueryJobs, CountsWhatTheLimitCut) {
  const Json reply = callJson("query_jobs", {{"limit", 2}});
  EXPECT_EQ(reply["job_count"], 2);
  EXPECT_EQ(reply["has_more"], true);
  EXPECT_EQ(reply["total"], 8);
  EXPECT_EQ(sim_.RequestsFor("core.get_jobs").at(1).params, (Json{Json::array(), {{"count", true}}}));
  EXPECT_EQ(callJson("query_jobs", {{"limit", 3.0}, {"state", " running "}})["jobs"].size(), 1u);
}

TEST_F(QueryJobs, RefusesBadArgumentsBeforeAnyCall) {
  EXPECT_EQ(refusal("query_jobs", {{"state", "DONE"}}),
            "invalid arguments for tool query_jobs: unknown state (valid: RUNNING, WAITING, SUCCESS, FAILED, "
            "ABORTED, or all (case-insensitive)); nothing was executed");
  for (const Json& limit : {Json(0), Json(10000), Json(2.5)}) {
    EXPECT_NE(refusal("query_jobs", {{"limit", limit}}).find("nothing was executed"), std::string::npos) << limit;
  }
  EXPECT_TRUE(sim_.RequestsFor("core.get_jobs").empty());
}

TEST_F(QueryJobs, TheLargestLimitOverManyLargeJobsEndsBoundedOrWithAnError) {
  // About 4 KiB of result each: 1500 jobs fit in one middleware reply.
  const Json result = {{"log", std::string(4000, 'x')}};
  for (int i = 0; i < 1500; ++i) sim_.AddJob(sim::Script("pool.snapshottask.run", {i}, {sim::Succeeded(result)}));
  const Json reply = callJson("query_jobs", {{"limit", tools::kMaxJobsLimit}});
  EXPECT_EQ(reply["job_count"], 1508);
  EXPECT_EQ(reply["has_more"], false);
  for (const Json& job : reply["jobs"]) ASSERT_LE(job.dump().size(), 4096u);

  // Thousands more: the reply outgrows what the client reads, and the tool
  // says so.
  for (int i = 0; i < 2000; ++i) sim_.AddJob(sim::Script("pool.snapshottask.run", {i}, {sim::Succeeded(result)}));
  const std::string refused = refusal("query_jobs", {{"limit", tools::kMaxJobsLimit}});
  EXPECT_TRUE(refused.starts_with("failed to query jobs: ")) << refused;
  // The client is still usable afterwards.
  EXPECT_EQ(callJson("query_jobs", {{"limit", 1}})["job_count"], 1);
}

}  // namespace
}  // namespace systemtest

// The capacity tools: the series arithmetic, and both tools through
// CallTool against the simulated appliance.
#include "families/storage/capacity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "storage_fixture.h"

namespace storagetest {
namespace {

using CapacityTools = StorageTools;

// The series climbs 5 per step, and the current value is a separate argument. From 60, the 70%
// threshold is (70-60)/5 = 2 steps away and the 85% one (85-60)/5 = 5.
TEST(CalculateProjections, ProjectsOnlyARisingSeriesBelowTheThresholds) {
  const std::vector<double> rising = {40, 45, 50, 55, 60, 65, 70};
  EXPECT_EQ(tools::calculateProjections(rising, 60, 70, 85),
            (std::vector<std::string>{"Warning threshold (70%) projected in ~2 time units",
                                      "Critical threshold (85%) projected in ~5 time units"}));
  // A threshold already passed gets no projection: at 75 only the critical one remains, (85-75)/5
  // = 2 steps away, and at 90 none is left.
  EXPECT_EQ(tools::calculateProjections(rising, 75, 70, 85),
            (std::vector<std::string>{"Critical threshold (85%) projected in ~2 time units"}));
  EXPECT_TRUE(tools::calculateProjections(rising, 90, 70, 85).empty());
  // A flat series never reaches a threshold, and a single sample gives no slope to project from.
  EXPECT_TRUE(tools::calculateProjections({50, 50, 50}, 50, 70, 85).empty());
  EXPECT_TRUE(tools::calculateProjections({50}, 50, 70, 85).empty());
  // Too far away: no projection.
  EXPECT_TRUE(tools::calculateProjections({10, 10.01}, 10, 70, 85).empty());
}

// Both thresholds are inclusive: exactly 70 is a warning and exactly 85 is critical. NaN compares
// false with every number, and must come out as healthy.
TEST(DetermineCapacityStatus, UsesTheThresholds) {
  const struct {
    double pct;
    std::string want;
  } cases[] = {{0, "healthy"},   {69.99, "healthy"}, {70, "warning"},          {84.99, "warning"},
               {85, "critical"}, {100, "critical"},  {std::nan(""), "healthy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pct);
    EXPECT_EQ(tools::determineCapacityStatus(c.pct), c.want);
  }
}

// Recommendations follow the order of the sections, and the overall status is the worst one found,
// here critical from the CPU over the warning from igb0. Interfaces sit one level deeper than the
// CPU, with a status for each direction, so the text names both interface and direction.
TEST(GenerateCapacityRecommendations, CollectsStatusesInOrder) {
  const Json sections = {{"cpu", {{"capacity_status", "critical"}}},
                         {"memory", {{"capacity_status", "healthy"}}},
                         {"network",
                          {{"igb0",
                            {{"link_speed_mbps", 1000},
                             {"received", {{"capacity_status", "warning"}}},
                             {"sent", {{"capacity_status", "healthy"}}}}},
                           {"igb1", {{"error", "boom"}}}}},
                         {"disk", {{"error", "no disk identifiers found"}}}};
  EXPECT_EQ(tools::generateCapacityRecommendations(sections),
            (Json{{"recommendations",
                   {"CPU utilization is critical (>85%). Immediate action recommended: optimize workloads or upgrade "
                    "hardware.",
                    "Network interface igb0 (received) is nearing capacity. Consider upgrading link speed or load "
                    "balancing."}},
                  {"overall_status", "critical"}}));
  // Entries that hold only an error carry no capacity_status and add nothing to the result. With
  // all four sections failed, the reply is the one given when no status is raised.
  const Json failed = {{"cpu", {{"error", "a"}}},
                       {"memory", {{"error", "b"}}},
                       {"network", {{"error", "c"}}},
                       {"disk", {{"error", "d"}}}};
  EXPECT_EQ(tools::generateCapacityRecommendations(failed),
            (Json{{"recommendations", {"All monitored capacity metrics are within healthy ranges."}},
                  {"overall_status", "healthy"}}));
}

// Builds one reporting graph in the shape the simulated appliance serves. Each row starts with its
// time in seconds, followed by one value for each remaining legend name, so legend and rows must
// have the same width. The end argument is the newest time the graph covers.
Json graph(const std::string& name, std::vector<std::string> legend, const std::vector<std::vector<double>>& rows,
           double end) {
  Json data = Json::array();
  for (const auto& r : rows) data.push_back(r);
  return {{"name", name}, {"identifier", nullptr}, {"legend", legend}, {"data", data}, {"end", end}};
}

// Replaces the CPU history with known numbers and leaves the other metrics to the simulated
// appliance. The CPU section can therefore be compared whole, while the others are checked member
// by member.
TEST_F(CapacityTools, AnalyzesEveryMetricFromTheReportingHistory) {
  std::vector<std::vector<double>> cpu;
  // Seven samples, 60 seconds apart: 40, 45 and so on up to 70. Their sum is 385, which gives the
  // average of 55.00.
  for (int i = 0; i < 7; ++i) cpu.push_back({1000.0 + i * 60, 40.0 + i * 5});
  reporting_->graphs.Set({"cpu", "", graph("cpu", {"time", "cpu"}, cpu, 2000)});
  const Json reply = callJson("analyze_capacity");
  // The current figure is 60.00, not the last sample of 70; it equals the mean of the last five
  // samples, 50 to 70. Status and projections start from it, so the CPU is healthy although its
  // peak touches the warning threshold.
  EXPECT_EQ(reply["cpu"], (Json{{"average_utilization_pct", "55.00"},
                                {"capacity_status", "healthy"},
                                {"current_utilization_pct", "60.00"},
                                {"metric", "CPU"},
                                {"peak_utilization_pct", "70.00"},
                                {"projections",
                                 {"Warning threshold (70%) projected in ~2 time units",
                                  "Critical threshold (85%) projected in ~5 time units"}},
                                {"time_range", "MONTH"},
                                {"trend", "increasing"}}));
  const Json& memory = reply["memory"];
  EXPECT_EQ(memory["current_utilization_basis"], "excluding_arc");
  EXPECT_EQ(memory["total_memory_bytes"], 68719476736LL);
  // The simulated month: 360 rows, 13 of them nulls or zeros.
  EXPECT_EQ(memory["samples_used"], 347);
  EXPECT_FALSE(memory.contains("arc_clamped"));
  // The note must appear exactly when the trend is rising. Comparing the two conditions keeps the
  // check valid whichever way the simulated memory history happens to lean.
  EXPECT_EQ(memory.contains("projection_note"), memory["trend"] == "increasing");
  EXPECT_FALSE(memory.contains("projections"));  // never with the ARC taken out

  // A status needs a link speed to measure the traffic against. igb0 reports 1000 Mbps and gets
  // one; igb1 has no known speed, so its directions hold the plain traffic figures alone.
  const Json& igb0 = reply["network"]["igb0"];
  EXPECT_EQ(igb0["link_speed_mbps"], 1000);
  EXPECT_EQ(igb0["unit_source"], "reporting graph 'interface' (Kilobits/s), converted to Mbps");
  EXPECT_TRUE(igb0["received"].contains("capacity_status"));
  const Json& igb1 = reply["network"]["igb1"];
  EXPECT_FALSE(igb1.contains("link_speed_mbps"));
  EXPECT_EQ(igb1["sent"].size(), 3u);  // the Mbps figures only

  // Three entries are the three disks ada0, ada1 and nvd0, so no note or error sits beside them.
  EXPECT_EQ(reply["disk"].size(), 3u);
  EXPECT_EQ(reply["disk"]["ada0"]["unit"], "Kibibytes/s");
  EXPECT_TRUE(reply["disk"].contains("nvd0"));
  EXPECT_EQ(reply["summary"]["overall_status"], "healthy");
}

// Memory use is first taken with the ZFS ARC included, and the ARC is then subtracted if its
// sample is recent enough. Both limits of that step are tested here: an ARC larger than the used
// memory, and an ARC sample that is too old.
TEST_F(CapacityTools, MemoryTakesTheArcOutOnlyWhenItIsFreshAndSmaller) {
  const double now = static_cast<double>(nowMs() / 1000);
  const double total = 68719476736.0;
  // Half of the 64 GiB is available, so 32 GiB count as used. Taking away an ARC of 64 GiB would
  // leave -32 GiB; the result is held at 0 and arc_clamped tells the reader so. The figure
  // including the ARC stays at 50.00.
  reporting_->graphs.Set(
      {"memory", "", graph("memory", {"time", "available"}, {{now - 60, total / 2}, {now, total / 2}}, now)});
  reporting_->graphs.Set({"arcsize", "", graph("arcsize", {"time", "arc_size"}, {{now, total}}, now)});
  const Json clamped = callJson("analyze_capacity", {{"metrics", {"memory"}}});
  EXPECT_EQ(clamped["memory"]["arc_clamped"], true);
  EXPECT_EQ(clamped["memory"]["used_excluding_arc_bytes"], 0);
  EXPECT_EQ(clamped["memory"]["current_utilization_pct"], "0.00");
  EXPECT_EQ(clamped["memory"]["current_utilization_including_arc_pct"], "50.00");
  EXPECT_EQ(clamped.size(), 2u);  // memory and summary

  // The memory graph set above still ends at now, while this ARC sample is 1000 seconds older,
  // past the limit of 15 minutes (900 seconds). Its value of 1024 bytes would fit easily, so age
  // alone keeps it from being subtracted.
  reporting_->graphs.Set({"arcsize", "", graph("arcsize", {"time", "arc_size"}, {{now - 1000, 1024}}, now - 1000)});
  const Json stale = callJson("analyze_capacity", {{"metrics", {"memory"}}});
  EXPECT_EQ(stale["memory"]["current_utilization_basis"], "including_arc");
  EXPECT_EQ(stale["memory"]["current_utilization_pct"], "50.00");
  EXPECT_EQ(
      stale["memory"]["note"],
      "Latest ZFS ARC sample is more than 15 minutes older than the newest Velmora reporting timestamp, so it was "
      "not subtracted; utilization may include the ZFS ARC cache, which is reclaimable.");
}

TEST_F(CapacityTools, MetricListsAndFailingSections) {
  // Five members are the four metrics and the summary. "all" wins over the single names beside it,
  // and an empty list means the same as "all".
  EXPECT_EQ(callJson("analyze_capacity", {{"metrics", {"memory", "all"}}, {"time_range", "DAY"}}).size(), 5u);
  EXPECT_EQ(callJson("analyze_capacity", {{"metrics", Json::array()}}).size(), 5u);
  const Json disk = callJson("analyze_capacity", {{"metrics", {"disk"}}});
  EXPECT_EQ(disk.size(), 2u);
  EXPECT_EQ(disk["disk"]["ada1"]["time_range"], "MONTH");

  // From here on the interface query fails and the disk graph lists no identifiers. The tool must
  // still reply, with the error placed inside the section it belongs to.
  sim_.SetHandler("interface.query",
                  [](const Json&, uint64_t) -> Json { throw sim::MiddlewareError("EFAULT", "down"); });
  sim_.SetHandler("reporting.graphs", [](const Json&, uint64_t) { return Json::array({{{"name", "disk"}}}); });
  const Json failed = callJson("analyze_capacity", {{"metrics", {"network", "disk"}}});
  // A size of 1 means that the error stands alone, without partial interface entries.
  EXPECT_EQ(failed["network"].size(), 1u);
  EXPECT_EQ(failed["network"]["error"].get<std::string>().rfind("failed to query interfaces: ", 0), 0u);
  EXPECT_EQ(failed["disk"], (Json{{"error", "no disk identifiers found"}}));
  // An unknown time range is different from a failing section: the whole call is refused while the
  // arguments are checked.
  EXPECT_EQ(refusal("analyze_capacity", {{"time_range", "HOUR"}}),
            "invalid arguments for tool analyze_capacity: time_range must be one of \"DAY\", \"WEEK\", \"MONTH\", "
            "\"YEAR\"; nothing was executed");
}

// Datasets are listed by used space, largest first. The root dataset tank leads because ZFS counts
// the space of its descendants as its own.
TEST_F(CapacityTools, PoolCapacityDetailsShowsPoolsAndTheirLargestDatasets) {
  const Json reply = callJson("get_pool_capacity_details");
  ASSERT_EQ(reply["pools"].size(), 3u);
  EXPECT_EQ(reply["note"],
            "Historical capacity trends are not available from Velmora API. This shows current snapshot only. For "
            "growth trend analysis, query this tool periodically and track results externally.");
  const Json& tank = reply["pools"][0];
  EXPECT_EQ(tank["dataset_count"], 8);
  EXPECT_EQ(tank["total_datasets"], 8);
  EXPECT_FALSE(tank.contains("datasets_note"));
  EXPECT_EQ(tank["datasets"][0]["name"], "tank");
  EXPECT_EQ(tank["datasets"][1]["name"], "tank/shares");
  EXPECT_EQ(tank["datasets"][1]["children_count"], 2);
  EXPECT_EQ(tank["capacity_warning"], "healthy");
  EXPECT_EQ(reply["pools"][1]["capacity_warning"], "critical");

  EXPECT_EQ(callJson("get_pool_capacity_details", {{"pool_name", "fast"}})["pools"].size(), 1u);
  // A pool name that matches nothing gives an empty list, not an error.
  EXPECT_EQ(callJson("get_pool_capacity_details", {{"pool_name", "nope"}})["pools"], Json::array());
}

// Covers the cut to 50 datasets and a pool whose datasets cannot be read.
TEST_F(CapacityTools, PoolCapacityDetailsCutsToFiftyAndReportsDatasetErrors) {
  Json rows = Json::array();
  const Json model = storage_->datasets.Snapshot()[0];
  // The 120 rows are copies of one real row, differing in name and used space only. Use grows with
  // the index, so d119 is the largest and must come first, although it is last in the appliance's
  // order.
  for (int i = 0; i < 120; ++i) {
    Json d = model;
    d["name"] = "tank/d" + std::to_string(i);
    d["used"]["parsed"] = 1000 + i;
    rows.push_back(d);
  }
  storage_->datasets.Replace(rows);
  const Json many = callJson("get_pool_capacity_details", {{"pool_name", "tank"}});
  // dataset_count is the number of rows shown and total_datasets the number found; the note is
  // present because the two differ.
  EXPECT_EQ(many["pools"][0]["dataset_count"], 50);
  EXPECT_EQ(many["pools"][0]["total_datasets"], 120);
  EXPECT_EQ(many["pools"][0]["datasets_note"], "Showing 50 of 120 datasets (largest by used space)");
  EXPECT_EQ(many["pools"][0]["datasets"][0]["name"], "tank/d119");

  // With the dataset query failing, the pool keeps its own capacity figures. dataset_count is left
  // out rather than given as 0, which would read as a pool without datasets.
  sim_.SetHandler("pool.dataset.query",
                  [](const Json&, uint64_t) -> Json { throw sim::MiddlewareError("EFAULT", "dataset query failed"); });
  const Json failed = callJson("get_pool_capacity_details", {{"pool_name", "tank"}});
  const Json& pool = failed["pools"][0];
  EXPECT_EQ(pool["datasets"], Json::array());
  EXPECT_EQ(pool["datasets_error"].get<std::string>().rfind("failed to query datasets: ", 0), 0u);
  EXPECT_FALSE(pool.contains("dataset_count"));
  EXPECT_EQ(pool["capacity"]["pool_name"], "tank");
}

// A listing past the bound (64) is asked for in its first items and the
// note counts the rest: one reporting call per interface or disk, two
// dataset queries per pool.
TEST_F(CapacityTools, AsksForTheFirstItemsOfALongListingAndCountsTheRest) {
  // Two-digit padding gives if00 to if69, so that sorting by text and by number agree and the 64th
  // item is if63.
  const auto names = [](const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(fmt::format("{}{:02d}", prefix, i));
    return out;
  };
  // Each row replaces one listing with 70 items and states where the reply puts its note. JSON
  // pointers let a single loop check members at different depths, such as /network/note and
  // /pools_note.
  const struct {
    const char* name;
    std::function<void()> setup;
    const char* tool;
    Json args;
    Json::json_pointer note;
    std::string wantNote;
    std::string method;  // the method called per item
    // One reporting call for each of 64 interfaces or disks makes 64; two dataset queries for each
    // of 64 pools make 128.
    size_t wantCalls;
    // Numbering starts at 0, so item 63 is the last one kept and item 64 the first left out.
    Json::json_pointer lastKept;  // the last item kept; the next must be absent
    Json::json_pointer firstLeftOut;
  } cases[] = {
      {"interfaces",
       [&] {
         Json rows = Json::array();
         for (const auto& name : names("if", 70)) rows.push_back({{"id", name}, {"name", name}});
         sim_.State().network->interfaces.Replace(rows);
       },
       "analyze_capacity",
       {{"metrics", {"network"}}},
       Json::json_pointer("/network/note"),
       "Showing 64 of 70 interfaces (limited)",
       "reporting.get_data",
       64,
       Json::json_pointer("/network/if63"),
       Json::json_pointer("/network/if64")},
      {"disks",
       [&] { reporting_->disks.Replace(names("sd", 70)); },
       "analyze_capacity",
       {{"metrics", {"disk"}}},
       Json::json_pointer("/disk/note"),
       "Showing 64 of 70 disks (limited)",
       "reporting.get_data",
       64,
       Json::json_pointer("/disk/sd63"),
       Json::json_pointer("/disk/sd64")},
      {"pools",
       [&] {
         Json rows = Json::array();
         // Copies an existing pool and changes just the name, so each copy has all the fields the
         // tool reads.
         const Json model = storage_->pools.Snapshot()[0];
         for (const auto& name : names("p", 70)) {
           Json pool = model;
           pool["name"] = name;
           rows.push_back(pool);
         }
         storage_->pools.Replace(rows);
       },
       "get_pool_capacity_details", Json::object(), Json::json_pointer("/pools_note"),
       "Showing 64 of 70 pools (limited)", "pool.dataset.query", 128, Json::json_pointer("/pools/63/name"),
       Json::json_pointer("/pools/64")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // The cases share one appliance, and two of them count reporting.get_data. Without the reset
    // the disks case would see the 64 calls of the interfaces case on top of its own.
    sim_.ClearRequests();
    const Json reply = callJson(c.tool, c.args);
    EXPECT_EQ(sim_.RequestsFor(c.method).size(), c.wantCalls);
    // A missing note yields null here, which fails the comparison instead of throwing.
    EXPECT_EQ(reply.value(c.note, Json()), c.wantNote);
    EXPECT_TRUE(reply.contains(c.lastKept));
    EXPECT_FALSE(reply.contains(c.firstLeftOut));
  }
}

// Utilization is used / (used + available): beta has 30 of 100, so 30%. gamma has 0 of 0, where
// the division has no meaning, so the member is left out. delta has no figures at all, yet it is
// still listed and counted, after gamma as in the input.
TEST(AnalyzeDatasetCapacity, AddsUtilizationAndSortsByUse) {
  const std::vector<Json> rows = {{{"name", "alpha"}, {"used", {{"parsed", 10.0}}}, {"available", {{"parsed", 90.0}}}},
                                  {{"name", "beta"}, {"used", {{"parsed", 30.0}}}, {"available", {{"parsed", 70.0}}}},
                                  {{"name", "gamma"}, {"used", {{"parsed", 0.0}}}, {"available", {{"parsed", 0.0}}}},
                                  {{"name", "delta"}}};
  const tools::DatasetCapacity got = tools::analyzeDatasetCapacity(rows, {"alpha", "beta"});
  std::vector<std::string> order;
  for (const auto& d : got.datasets) order.push_back(d["name"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"beta", "alpha", "gamma", "delta"}));
  EXPECT_EQ(got.datasets[0]["utilization_pct"], 30.0);
  EXPECT_FALSE(got.datasets[2].contains("utilization_pct"));
  EXPECT_EQ(got.total, 4);
}

}  // namespace
}  // namespace storagetest

// get_system_metrics, get_network_metrics and get_disk_metrics through
// CallTool against the simulated appliance's reporting history, and the
// bound on the fan-out of every monitoring tool.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "monitoring_fixture.h"

namespace systemtest {
namespace {

using SystemMetrics = MonitoringTools;
using NetworkMetrics = MonitoringTools;
using DiskMetrics = MonitoringTools;
using MetricsFanOut = MonitoringTools;

Json query(const std::string& name, const Json& identifier, const std::string& unit = "HOUR") {
  return Json::array({Json::array({{{"identifier", identifier}, {"name", name}}}), {{"unit", unit}}});
}

TEST_F(SystemMetrics, DefaultsToCpuMemoryAndLoadSummarisedOverGapFreeRows) {
  const Json reply = callJson("get_system_metrics");
  EXPECT_EQ(dataQueries(),
            (std::vector<Json>{query("cpu", nullptr), query("memory", nullptr), query("load", nullptr)}));
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"cpu", "load", "memory"}));
  const Json& cpu = reply["cpu"];
  EXPECT_EQ(cpu["unit"], "%CPU");
  // The simulated hour has 360 rows; 13 are gap rows: 6 of nulls, 4 of
  // zeros and 3 whose one value is a lone null.
  EXPECT_EQ(cpu["data_points_total"], 360);
  EXPECT_EQ(cpu["data_points_valid"], 347);
  EXPECT_EQ(cpu["gap_samples_excluded"], 13);
  EXPECT_EQ(cpu["data_sample"].size(), 20u);
  EXPECT_TRUE(cpu.contains("aggregations_reported"));
  EXPECT_FALSE(cpu.contains("data"));
  EXPECT_EQ(reply["load"]["unit"], "Load");
}

TEST_F(SystemMetrics, NamesAreTakenInOrderAndRepeatsFetchedAgain) {
  EXPECT_EQ(keys(callJson("get_system_metrics", {{"graphs", Json::array()}, {"unit", "DAY"}})),
            (std::vector<std::string>{"cpu", "load", "memory"}));
  EXPECT_EQ(dataQueries().back(), query("load", nullptr, "DAY"));
  sim_.ClearRequests();
  const Json uptime = callJson("get_system_metrics", {{"graphs", {"uptime", "uptime"}}});
  EXPECT_EQ(dataQueries().size(), 2u);
  EXPECT_EQ(keys(uptime), std::vector<std::string>{"uptime"});
  // cputemp's middleware aggregations already skip zeros: kept, not recomputed.
  const Json temp = callJson("get_system_metrics", {{"graphs", {"cputemp"}}})["cputemp"];
  EXPECT_EQ(temp["unit"], "Celsius");
  EXPECT_FALSE(temp.contains("aggregations_reported"));
  EXPECT_NE(temp["gap_note"].get<std::string>().find("already skips zero values"), std::string::npos);
}

TEST_F(SystemMetrics, AnEmptyOrFailedGraphBecomesItsOwnEntry) {
  sim_.SetHandler("reporting.get_data", [](const Json& params, uint64_t) -> Json {
    const std::string name = params[0][0]["name"];
    if (name == "memory") return Json::array();
    if (name == "load") return Json::array({1, 2});
    throw sim::MiddlewareError("EINVAL", "cpu graph unavailable", 22);
  });
  const Json reply = callJson("get_system_metrics");
  EXPECT_EQ(reply["memory"], Json::object());
  EXPECT_EQ(reply["load"], (Json{{"error", "parse error: element 0 of the reply is a number, not an object"}}));
  EXPECT_EQ(reply["cpu"]["error"].get<std::string>().rfind("API error: [EINVAL] cpu graph unavailable", 0), 0u)
      << reply["cpu"];
}

// The row sample of every sampled tool: the first 10 rows, and the last 10
// only beyond 20 rows.
TEST_F(NetworkMetrics, SamplesTheFirstTenRowsAndTheLastTenBeyondTwenty) {
  const struct {
    int rows;
    std::vector<int> want;
  } cases[] = {{5, range(1, 5)},
               {10, range(1, 10)},
               {15, range(1, 10)},
               {20, range(1, 10)},
               {21,
                [] {
                  auto v = range(1, 10);
                  auto t = range(12, 21);
                  v.insert(v.end(), t.begin(), t.end());
                  return v;
                }()},
               {25, [] {
                  auto v = range(1, 10);
                  auto t = range(16, 25);
                  v.insert(v.end(), t.begin(), t.end());
                  return v;
                }()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    reporting_->graphs.Set({"interface", "igb0", numberedGraph("interface", "igb0", c.rows)});
    const Json entry = callJson("get_network_metrics", {{"interface", "igb0"}})["igb0"];
    EXPECT_EQ(entry["data_points_total"], c.rows);
    EXPECT_EQ(sampleStamps(entry["data_sample"]), c.want);
    EXPECT_EQ(entry["unit"], "Kilobits/s");
    EXPECT_EQ(entry["legend"], (Json{"time", "value"}));
  }
  // No rows: the count, and no data_sample.
  reporting_->graphs.Set({"interface", "igb0", numberedGraph("interface", "igb0", 0)});
  EXPECT_EQ(callJson("get_network_metrics", {{"interface", "igb0"}})["igb0"], (Json{{"data_points_total", 0},
                                                                                    {"end", 0},
                                                                                    {"identifier", "igb0"},
                                                                                    {"legend", {"time", "value"}},
                                                                                    {"name", "interface"},
                                                                                    {"unit", "Kilobits/s"}}));
}

TEST_F(NetworkMetrics, ListsTheInterfacesUnlessOneIsNamed) {
  const Json all = callJson("get_network_metrics");
  EXPECT_EQ(methods().front(), "interface.query");
  EXPECT_EQ(keys(all), (std::vector<std::string>{"igb0", "igb1"}));
  EXPECT_EQ(dataQueries().back(), query("interface", "igb1"));
  EXPECT_EQ(all["igb0"]["data_points_total"], 360);
  // Nulls and gap rows are sampled as they are.
  EXPECT_EQ(all["igb0"]["data_sample"].size(), 20u);

  sim_.ClearRequests();
  // Not checked against the appliance: the reporting service's empty answer
  // is an empty list.
  EXPECT_EQ(callJson("get_network_metrics", {{"interface", "eth0"}}), (Json{{"eth0", Json::array()}}));
  EXPECT_EQ(methods(), std::vector<std::string>{"reporting.get_data"});

  sim_.State().network->interfaces.Replace(Json::array({{{"id", 1}, {"name", 7}}, {{"id", 2}}}));
  EXPECT_EQ(call("get_network_metrics"), R"({"error": "no network interfaces found"})");
  sim_.SetHandler("interface.query", [](const Json&, uint64_t) -> Json { return "eth0"; });
  EXPECT_EQ(refusal("get_network_metrics"), "failed to parse interface list: reply is a string, not a list of objects");
  sim_.RemoveMethod("interface.query");
  EXPECT_EQ(refusal("get_network_metrics").rfind("failed to query interfaces: ", 0), 0u);
}

TEST_F(DiskMetrics, AsksForEachIdentifierUnderItsDiskName) {
  const Json all = callJson("get_disk_metrics");
  EXPECT_EQ(keys(all), (std::vector<std::string>{"ada0", "ada1", "nvd0"}));
  EXPECT_EQ(all["nvd0"]["unit"], "Kibibytes/s");
  EXPECT_EQ(all["nvd0"]["identifier"], "nvd0 | Type: SSD | Model: Samsung 980");

  sim_.ClearRequests();
  const Json one = callJson("get_disk_metrics", {{"disk", "ada1"}, {"unit", "WEEK"}});
  EXPECT_EQ(keys(one), std::vector<std::string>{"ada1"});
  EXPECT_EQ(dataQueries(), std::vector<Json>{query("disk", "ada1 | Type: HDD | Model: WDC WD40EFRX", "WEEK")});
  EXPECT_EQ(one["ada1"]["data_points_total"], 336);

  // The disk part matches exactly.
  EXPECT_EQ(call("get_disk_metrics", {{"disk", "ada"}}),
            R"({"error": "no disk identifiers found for graph type \"disk\""})");
  // disktemp: the graph's vertical label is the unit.
  EXPECT_EQ(callJson("get_disk_metrics", {{"type", "disktemp"}, {"disk", "ada0"}})["ada0"]["unit"], "Celsius");
}

TEST_F(DiskMetrics, ReadsOnlyTheFirstGraphOfTheType) {
  sim_.SetHandler("reporting.graphs", [](const Json&, uint64_t) {
    return Json::array({{{"name", "disk"}, {"identifiers", {"sda | S1", 4, "sdb"}}, {"vertical_label", "KiB/s"}},
                        {{"name", "disk"}, {"identifiers", {"sdc | S3"}}}});
  });
  sim_.SetHandler("reporting.get_data", [](const Json& params, uint64_t) {
    Json graph = numberedGraph("disk", params[0][0]["identifier"], 3);
    graph["unit"] = "middleware";
    return Json::array({graph});
  });
  const Json reply = callJson("get_disk_metrics");
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"sda", "sdb"}));
  EXPECT_EQ(reply["sda"]["unit"], "KiB/s");
  EXPECT_EQ(call("get_disk_metrics", {{"disk", "sdc"}}),
            R"({"error": "no disk identifiers found for graph type \"disk\""})");
  sim_.SetHandler("reporting.graphs", [](const Json&, uint64_t) -> Json { return Json::object(); });
  EXPECT_EQ(refusal("get_disk_metrics"), "failed to parse reporting graphs: reply is an object, not a list of objects");
}

// names(prefix, n): prefix00, prefix01, ... in listing and name order alike.
std::vector<std::string> names(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{}{:02d}", prefix, i));
  return out;
}

// A listing past the bound (64) is asked for in its first items, one
// reporting call each, and the note counts the rest; one at the bound is
// asked for whole, without a note.
TEST_F(MetricsFanOut, AsksForTheFirstItemsOfALongListingAndCountsTheRest) {
  const auto interfaces = [this](int n) {
    Json rows = Json::array();
    for (const auto& name : names("if", n)) rows.push_back({{"id", name}, {"name", name}, {"type", "PHYSICAL"}});
    sim_.State().network->interfaces.Replace(rows);
  };
  const struct {
    const char* name;
    std::function<void()> setup;
    const char* tool;
    Json args;
    Json::json_pointer note;  // where the note is; absent for none
    std::string wantNote;
    Json wantLastQuery;  // the graph of the last reporting.get_data call
  } cases[] = {
      {"interfaces",
       [&] { interfaces(70); },
       "get_network_metrics",
       Json::object(),
       Json::json_pointer("/note"),
       "Showing 64 of 70 interfaces (limited)",
       {{"identifier", "if63"}, {"name", "interface"}}},
      {"interfaces at the bound",
       [&] { interfaces(64); },
       "get_network_metrics",
       Json::object(),
       Json::json_pointer("/note"),
       "",
       {{"identifier", "if63"}, {"name", "interface"}}},
      {"disks",
       [&] { reporting_->disks.Replace(names("sd", 70)); },
       "get_disk_metrics",
       Json::object(),
       Json::json_pointer("/note"),
       "Showing 64 of 70 disks (limited)",
       {{"identifier", "sd63"}, {"name", "disk"}}},
      {"UPS voltage lines",
       [&] { reporting_->upsLines.Replace(names("line", 65)); },
       "get_ups_metrics",
       {{"graphs", {"upsvoltage"}}},
       Json::json_pointer("/upsvoltage/note"),
       "Showing 64 of 65 UPS voltage lines (limited)",
       {{"identifier", "line63"}, {"name", "upsvoltage"}}},
      {"ARC graphs",
       [&] {
         const std::vector<std::string> arc = names("arc", 70);
         Json listed = Json::array();
         for (const auto& name : arc) listed.push_back({{"name", name}});
         sim_.SetHandler("reporting.graphs", [listed](const Json&, uint64_t) { return listed; });
         const Json schema = {{"items", {{"properties", {{"name", {{"enum", arc}}}}}}}};
         sim_.SetHandler("core.get_methods", [schema](const Json&, uint64_t) {
           return Json{{"reporting.get_data", {{"accepts", Json::array({schema})}}}};
         });
         sim_.SetHandler("reporting.get_data", [](const Json& params, uint64_t) {
           return Json::array({numberedGraph(params[0][0]["name"], nullptr, 1)});
         });
       },
       "get_arc_metrics",
       Json::object(),
       Json::json_pointer("/note"),
       "Showing 64 of 70 ARC graphs (limited)",
       {{"identifier", nullptr}, {"name", "arc63"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    sim_.ClearRequests();
    const Json reply = callJson(c.tool, c.args);
    const std::vector<Json> queries = dataQueries();
    ASSERT_EQ(queries.size(), 64u);
    EXPECT_EQ(queries.back()[0][0], c.wantLastQuery);
    if (c.wantNote.empty()) {
      EXPECT_FALSE(reply.contains(c.note)) << reply[c.note];
    } else {
      EXPECT_EQ(reply.value(c.note, Json()), c.wantNote);
    }
  }
}

}  // namespace
}  // namespace systemtest

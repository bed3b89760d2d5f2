// get_ups_metrics through CallTool: the single-series graphs and the
// voltage lines listed by reporting.graphs.
#include <gtest/gtest.h>

#include "monitoring_fixture.h"

namespace systemtest {
namespace {

using UpsMetrics = MonitoringTools;

TEST_F(UpsMetrics, FetchesEveryGraphAndOneSeriesPerVoltageLine) {
  const Json reply = callJson("get_ups_metrics");
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"upscharge", "upscurrent", "upsfrequency", "upsload", "upsruntime",
                                                   "upstemperature", "upsvoltage"}));
  // One listing serves all voltage lines. It isn't repeated for each line.
  EXPECT_EQ(sim_.RequestsFor("reporting.graphs").size(), 1u);
  EXPECT_EQ(sim_.RequestsFor("reporting.get_data").size(), 9u);  // six graphs and three lines
  EXPECT_EQ(keys(reply["upsvoltage"]), (std::vector<std::string>{"battery", "input", "output"}));
  const Json& input = reply["upsvoltage"]["input"];
  EXPECT_EQ(input["identifier"], "input");
  EXPECT_EQ(input["data_points_total"], 360);
  // The total counts all 360 points, while the sample returned is shorter, with 20.
  EXPECT_EQ(input["data_sample"].size(), 20u);
  // The call named no unit, and the entry doesn't invent one.
  EXPECT_FALSE(input.contains("unit"));

  sim_.ClearRequests();
  EXPECT_EQ(keys(callJson("get_ups_metrics", {{"graphs", {"upsload"}}, {"unit", "YEAR"}})),
            std::vector<std::string>{"upsload"});
  // The listing is needed only to find the voltage lines, so a request for upsload alone goes
  // straight to the data.
  EXPECT_EQ(methods(), std::vector<std::string>{"reporting.get_data"});
}

// The listed identifier is the number 3, not a string, so it yields no line and the voltage graph
// is asked for once without one.
TEST_F(UpsMetrics, AVoltageGraphWithoutLinesIsAskedForWithANullIdentifier) {
  sim_.SetHandler("reporting.graphs", [](const Json&, uint64_t) {
    return Json::array({{{"name", "upsvoltage"}, {"identifiers", {3}}}});
  });
  // The handler holds this flag by reference, so setting it later makes the same handler fail
  // without installing another.
  bool fail = false;
  sim_.SetHandler("reporting.get_data", [&fail](const Json& params, uint64_t) -> Json {
    if (fail) throw sim::MiddlewareError("ENOENT", "no UPS configured", 2);
    if (params[0][0]["name"] == "upscharge") return Json::array();
    return Json::array({numberedGraph(params[0][0]["name"], params[0][0]["identifier"], 0)});
  });
  const Json reply = callJson("get_ups_metrics");
  // Six graphs with one series each, plus a single voltage request in place of one per line, make
  // 7.
  EXPECT_EQ(sim_.RequestsFor("reporting.get_data").size(), 7u);
  // Index 2 also fixes the order of requests: voltage is the third one sent.
  EXPECT_EQ(sim_.RequestsFor("reporting.get_data")[2].params[0][0],
            (Json{{"identifier", nullptr}, {"name", "upsvoltage"}}));
  // An empty data reply gives an empty object, whereas a graph without rows still gets its totals,
  // as the next lines show.
  EXPECT_EQ(reply["upscharge"], Json::object());
  EXPECT_EQ(reply["upsload"]["data_points_total"], 0);
  EXPECT_EQ(reply["upsload"]["data_sample"], Json::array());
  EXPECT_EQ(keys(reply["upsvoltage"]), std::vector<std::string>{"default"});

  fail = true;
  const Json failed = callJson("get_ups_metrics", {{"graphs", {"upsvoltage"}}});
  // The key differs by outcome: a series that was read without an identifier is filed under
  // "default", a failed one under the empty string.
  EXPECT_EQ(keys(failed["upsvoltage"]), std::vector<std::string>{""});
  // rfind with position 0 matches only at the start, so the result 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(failed["upsvoltage"][""]["error"].get<std::string>().rfind("API error: [ENOENT] no UPS configured", 0), 0u);
}

TEST_F(UpsMetrics, AFailedListingSpoilsOnlyTheVoltageEntry) {
  sim_.RemoveMethod("reporting.graphs");
  const Json reply = callJson("get_ups_metrics", {{"graphs", {"upsvoltage", "upscharge"}}});
  // The listing error takes the place of the lines, and the other graph in the same call is still
  // fetched.
  EXPECT_EQ(reply["upsvoltage"].size(), 1u);
  EXPECT_EQ(reply["upsvoltage"]["error"].get<std::string>().rfind("failed to query reporting graphs: ", 0), 0u);
  EXPECT_EQ(reply["upscharge"]["data_points_total"], 360);
}

}  // namespace
}  // namespace systemtest

// get_arc_metrics: ARC graph discovery from its two sources, the cache per
// login generation, and the tool's replies through CallTool.
#include "families/system/arc.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "../storage/storage_fakes.h"
#include "monitoring_fixture.h"

namespace systemtest {
namespace {

using ArcMetrics = MonitoringTools;
using tools::testing::ScriptedCaller;

// The core.get_methods reply whose get_data takes graph names from names,
// placed at items.properties.name.enum of the first parameter.
Json methodsWith(const Json& names) {
  return {
      {"reporting.get_data",
       {{"accepts", Json::array({{{"type", "array"},
                                  {"items", {{"type", "object"}, {"properties", {{"name", {{"enum", names}}}}}}}}})}}}};
}

// Builds a reporting.graphs reply, one object with a name for each graph.
Json graphList(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& n : names) out.push_back({{"name", n}});
  return out;
}

// With both sources answering, the result is the arc names they share, sorted and without
// duplicates. If the schema is missing or nothing is shared, arcsize alone is the fallback. The
// result may be cached just when both sources answered and agreed on some arc name; a fallback
// must be tried again later.
TEST(DiscoverArcGraphs, CombinesTheTwoSources) {
  const Json listed = graphList({"arcsize", "cpu", "arcactualrate"});
  const Json accepted = methodsWith({"arcsize", "arcactualrate", "arcl2", "memory"});
  const struct {
    const char* name;
    std::function<void(ScriptedCaller&)> setup;
    std::vector<std::string> want;
    bool cacheable;
  } cases[] = {
      {"both answer: listed names that get_data accepts",
       [&](ScriptedCaller& c) {
         // arcl2 is accepted but not listed, and cpu and memory are no arc names, which leaves
         // arcactualrate and arcsize.
         c.Reply("reporting.graphs", listed);
         c.Reply("core.get_methods", accepted);
       },
       {"arcactualrate", "arcsize"},
       true},
      {"the schema fails",
       [&](ScriptedCaller& c) {
         // Without the schema a listed name cannot be confirmed, so arcactualrate is given up
         // although the listing has it.
         c.Reply("reporting.graphs", listed);
         c.Fail("core.get_methods", "boom");
       },
       {"arcsize"},
       false},
      {"the listing fails: the schema's arc names",
       [&](ScriptedCaller& c) {
         // The schema can stand in for the listing: memory is filtered out and the doubled arcsize
         // appears once.
         c.Fail("reporting.graphs", "boom");
         c.Reply("core.get_methods", methodsWith({"memory", "arcsize", "arcl2", "arcsize"}));
       },
       {"arcl2", "arcsize"},
       false},
      {"the enum deeper in the parameter, depth first with keys in order",
       [&](ScriptedCaller& c) {
         // Keys are visited in sorted order, so anyOf is searched before zeta although it is
         // written after it. The first enum found ends the search, which is why arczeta is absent,
         // and the number 1 in that enum is skipped.
         c.Fail("reporting.graphs", "boom");
         c.Reply("core.get_methods",
                 {{"reporting.get_data",
                   {{"accepts",
                     Json::array(
                         {{{"type", "object"},
                           {"zeta", {{"properties", {{"name", {{"enum", {"arczeta"}}}}}}}},
                           {"anyOf", Json::array({{{"properties", {{"name", {{"enum", {1, "arcfirst"}}}}}}}})}}})}}}});
       },
       {"arcfirst"},
       false},
      {"no shared arc name",
       [&](ScriptedCaller& c) {
         // Both sources answer, but the one name they share, cpu, is no arc graph. That counts as
         // no finding, so the fallback is used and not cached.
         c.Reply("reporting.graphs", graphList({"arcsize", "cpu"}));
         c.Reply("core.get_methods", methodsWith({"arcl2", "cpu"}));
       },
       {"arcsize"},
       false},
      {"an unreadable schema and an empty listing",
       [&](ScriptedCaller& c) {
         // An empty graph name is ignored, and an empty accepts list offers no enum to find.
         c.Reply("reporting.graphs", Json::array({{{"name", ""}}}));
         c.Reply("core.get_methods", {{"reporting.get_data", {{"accepts", Json::array()}}}});
       },
       {"arcsize"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCaller caller;
    c.setup(caller);
    const tools::ArcDiscovery found = tools::discoverArcGraphs(core::Context::Background(), caller, 1s);
    EXPECT_EQ(found.graphs, c.want);
    EXPECT_EQ(found.cacheable, c.cacheable);
    // Each source is asked exactly once, whether or not the other one failed.
    EXPECT_EQ(caller.ParamsOf("core.get_methods"), std::vector<Json>{Json::array({"reporting"})});
    EXPECT_EQ(caller.ParamsOf("reporting.graphs"), std::vector<Json>{Json::array()});
  }
}

TEST(DiscoverArcGraphs, AFaultInASourceIsLoggedAndCountsAsNoAnswer) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The lock lets the sink be called from more than one thread.
  core::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  ScriptedCaller caller;
  caller.Reply("core.get_methods", methodsWith({"arcsize", "arcrate"}));
  // Throws a std::runtime_error where Fail throws core::Error, so that discovery meets an
  // unexpected kind of exception. It must treat the source as silent and use the schema's names.
  caller.Handle("reporting.graphs", [](const Json&) -> std::string { throw std::runtime_error("listing broke"); });
  const tools::ArcDiscovery found = tools::discoverArcGraphs(core::Context::Background(), caller, 1s);
  // The sink refers to local variables, so it is removed before any check that could leave the
  // test early.
  core::SetLogSink(nullptr);
  EXPECT_EQ(found.graphs, (std::vector<std::string>{"arcrate", "arcsize"}));
  EXPECT_FALSE(found.cacheable);
  // An ASSERT, because the next check reads lines[0], which does not exist if nothing was logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ARC graph discovery (reporting.graphs) panicked: listing broke\n"), std::string::npos)
      << lines[0];
}

// Discovery runs on the first call and its result serves later calls of the same login, including
// those that name their graphs.
TEST_F(ArcMetrics, DiscoversOncePerLoginAndFetchesEverySupportedGraph) {
  const Json reply = callJson("get_arc_metrics");
  // arcresult is accepted by get_data but not listed, so not offered.
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"arcactualrate", "arcrate", "arcsize"}));
  // The total counts all points of the reply, while the sample is limited to 20 of the 360.
  EXPECT_EQ(reply["arcsize"]["data_points_total"], 360);
  EXPECT_EQ(reply["arcsize"]["data_sample"].size(), 20u);
  EXPECT_FALSE(reply["arcsize"].contains("unit"));
  EXPECT_EQ(sim_.RequestsFor("core.get_methods").size(), 1u);
  EXPECT_EQ(sim_.RequestsFor("reporting.graphs").size(), 1u);

  sim_.ClearRequests();
  EXPECT_EQ(keys(callJson("get_arc_metrics", {{"graphs", {"arcsize"}}})), std::vector<std::string>{"arcsize"});
  // The data request stands alone, which shows that the graph names came from the cache.
  EXPECT_EQ(methods(), std::vector<std::string>{"reporting.get_data"});

  // A new login is a new generation: discovery again.
  sim_.CloseAllConnections();
  client_->Authenticate(core::Context::Background());
  // Cleared after the login, so the counts below cover just the next tool call.
  sim_.ClearRequests();
  callJson("get_arc_metrics", {{"graphs", {"arcsize"}}});
  EXPECT_EQ(sim_.RequestsFor("core.get_methods").size(), 1u);
  EXPECT_EQ(sim_.RequestsFor("reporting.graphs").size(), 1u);
}

// A source that is too slow counts as one that gave no answer.
TEST_F(ArcMetrics, ASilentSourceTimesOutAndNothingIsCached) {
  // Two seconds outlast the time discovery allows a source.
  sim_.SetMethodDelay("core.get_methods", 2s);
  // Without the schema there are no candidates: arcsize alone.
  EXPECT_EQ(refusal("get_arc_metrics", {{"graphs", {"ARCSIZE"}}}),
            "unknown or unsupported ARC graph \"ARCSIZE\"; supported graphs on this server: arcsize");
  // An unknown graph is refused before any data is fetched. Names are matched with their case, so
  // ARCSIZE is not arcsize.
  EXPECT_EQ(sim_.RequestsFor("reporting.get_data").size(), 0u);
  sim_.SetMethodDelay("core.get_methods", 0ms);
  sim_.ClearRequests();
  // Had the arcsize fallback been cached, the other two graphs would be missing here; discovery
  // has to run again.
  EXPECT_EQ(keys(callJson("get_arc_metrics")), (std::vector<std::string>{"arcactualrate", "arcrate", "arcsize"}));
  EXPECT_EQ(sim_.RequestsFor("core.get_methods").size(), 1u);
}

// One failing graph does not spoil the reply: its error goes under errors, next to the graphs that
// gave data.
TEST_F(ArcMetrics, CollectsPerGraphErrorsAndFailsOnlyWhenNoneGaveData) {
  sim_.SetHandler("reporting.get_data", [](const Json& params, uint64_t) -> Json {
    // Reads the first graph of the request, so each graph is answered according to its own name.
    const std::string name = params[0][0]["name"];
    if (name == "arcsize") return Json::array({{{"name", "arcsize"}, {"data", Json::array()}}});
    if (name == "arcrate") return Json::array();
    if (name == "arcactualrate") return "no graphs";
    throw sim::MiddlewareError("EINVAL", "unknown graph", 22);
  });
  const Json reply = callJson("get_arc_metrics");
  // A graph with an empty data list is a success with 0 points, unlike arcrate, whose whole reply
  // is empty and counts as an error.
  EXPECT_EQ(reply["arcsize"], (Json{{"data_points_total", 0}, {"data_sample", Json::array()}, {"name", "arcsize"}}));
  EXPECT_EQ(reply["errors"], (Json{{"arcactualrate", "unexpected response: reply is a string, not a list of objects"},
                                   {"arcrate", "no data returned"}}));

  // Now each fetch fails, so the tool itself fails and joins the errors with semicolons. arcsize
  // is asked for twice but reported once.
  sim_.SetHandler("reporting.get_data",
                  [](const Json&, uint64_t) -> Json { throw sim::MiddlewareError("EINVAL", "reporting is down", 22); });
  // Each error cut to its first line, in the order asked.
  EXPECT_EQ(refusal("get_arc_metrics", {{"graphs", {"arcsize", "arcrate", "arcsize"}}}),
            "failed to get ARC metrics: arcsize: API error: [EINVAL] reporting is down (code 22); arcrate: API error: "
            "[EINVAL] reporting is down (code 22)");
}

}  // namespace
}  // namespace systemtest

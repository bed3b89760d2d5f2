// The reporting sample over one graph of 100,000 rows (a timestamp and two
// values, with null stretches and zero-filled gaps as the middleware sends
// them): sampledGraph, which the network, disk, ARC and UPS tools apply to
// every graph, and summarizeSystemGraph of get_system_metrics, each against
// decoding the same reply text, which every call pays first. The "ratio"
// counter is our time over the baseline's time.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/compare.h"
#include "families/system/metrics.h"
#include "internal/core/json.h"
#include "tools/reply.h"
#include "tools/reporting.h"

namespace {

constexpr int kRows = 100000;

std::string graphReply() {
  core::Json data = core::Json::array();
  for (int i = 0; i < kRows; ++i) {
    const int64_t ts = 1767000000 + i * 10;
    if (i % 1000 < 6) {
      data.push_back({ts, nullptr, nullptr});
    } else if (i % 1000 < 10) {
      data.push_back({ts, 0, 0});
    } else {
      data.push_back({ts, 240000.5 + i % 977, 60000.25 + i % 311});
    }
  }
  const core::Json graph = {{"name", "interface"},
                            {"identifier", "igb0"},
                            {"legend", {"time", "received", "sent"}},
                            {"data", data},
                            {"start", 1767000000},
                            {"end", 1767000000 + (kRows - 1) * 10},
                            {"aggregations", {{"min", {{"received", 0}}}, {"max", {{"received", 241000}}}}}};
  return core::EncodeCompact(core::Json::array({graph}));
}

const std::string& reply() {
  static const std::string text = graphReply();
  return text;
}

const core::Json& graph() {
  static const core::Json g = tools::decodeObjectList(reply()).front();
  return g;
}

void BM_SampledGraph(benchmark::State& state) {
  graph();
  bench::compare(
      state, [] { return tools::sampledGraph(graph(), tools::EmptySample::kOmit, std::string("Kilobits/s")); },
      [] { return tools::decodeObjectList(reply()); });
}

void BM_SummarizeSystemGraph(benchmark::State& state) {
  graph();
  bench::compare(
      state, [] { return tools::summarizeSystemGraph(graph(), "interface"); },
      [] { return tools::decodeObjectList(reply()); });
}

}  // namespace

// A fixed count: the sample takes microseconds and the baseline that runs
// beside it tens of milliseconds, so the usual run-until-enough-time would
// spend minutes in the baseline.
BENCHMARK(BM_SampledGraph)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SummarizeSystemGraph)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// The comparison every module benchmark makes: ours and a baseline run once
// per iteration on the same input; the iteration time is ours, and the
// counters baseline_ms and ratio (our time over the baseline's) are set.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench {

template <typename Ours, typename Baseline>
void compare(benchmark::State& state, Ours ours, Baseline baseline) {
  using clock = std::chrono::steady_clock;
  const auto seconds = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
  double oursTotal = 0, baseTotal = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    benchmark::DoNotOptimize(ours());
    auto t1 = clock::now();
    benchmark::DoNotOptimize(baseline());
    auto t2 = clock::now();
    oursTotal += seconds(t1 - t0);
    baseTotal += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["baseline_ms"] = baseTotal * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = oursTotal / baseTotal;
}

}  // namespace bench

/*
 * Four threads log 50 lines each through a capturing sink, one more line is logged directly, and
 * every captured line must be dated, unmixed and ended by a single newline.
 */
#include "internal/core/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace core {
namespace {

TEST(Log, LinesCarryADatePrefixAndStayWhole) {
  std::mutex mu;
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Logf("worker {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  Log("already ended\n");
  // The sink refers to mu and lines, so it goes before they do.
  SetLogSink(nullptr);
  // 4 threads times 50 lines plus the direct one.
  ASSERT_EQ(lines.size(), 201u);
  std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (worker \d line \d+|already ended)\n)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
}

}  // namespace
}  // namespace core

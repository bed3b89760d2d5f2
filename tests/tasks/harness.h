// A manager over the scripted middleware and a fake clock, with the log
// captured; tests run poll passes by hand.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fakes.h"
#include "tasks/manager.h"

namespace tasks::testing {

class ManagerTest : public ::testing::Test {
 protected:
  explicit ManagerTest(PollerConfig config = {5s, 60s}) : manager_(&mw_, config, ManagerHooks{clock_.AsClock(), {}}) {}

  // A task for jobId of tool with the tool's job facts, created now with a
  // 1-hour TTL; options come after the facts.
  Task create(const std::string& tool, int64_t jobId, std::vector<TaskOption> options = {},
              core::Json args = core::Json::object()) {
    options.insert(options.begin(), giveJobFacts);
    return manager_.CreateJobTask(core::Context::Background(), tool, args, jobId, std::chrono::hours(1), options);
  }
  void poll() { manager_.JobPoller().pollAllTasksSafely(core::Context::Background()); }
  Task get(const std::string& id) { return manager_.Get(id); }

  FakeClock clock_;
  FakeMiddleware mw_;
  LogCapture log_;
  Manager manager_;
};

}  // namespace tasks::testing

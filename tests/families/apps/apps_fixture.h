// The apps tools on the family bench: the appliance's installed apps and
// catalog, a task manager on a clock the test moves, and a registry holding
// the apps tools.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../family_fixture.h"
#include "families/apps/apps.h"
#include "internal/core/json.h"
#include "sim/appliance.h"
#include "tasks/manager.h"
#include "tools/reply.h"

namespace appstest {

using core::Json;
using namespace std::chrono_literals;

// The test's clock, a base of the fixture so that it is built before the
// task manager that reads it and outlives it.
class TestClock {
 protected:
  // The task manager's hooks reading this clock.
  tasks::ManagerHooks clockHooks() {
    tasks::ManagerHooks hooks;
    hooks.clock = [this] {
      std::lock_guard lock(clockMu_);
      return now_;
    };
    return hooks;
  }
  void advance(tasks::Nanoseconds d) {
    std::lock_guard lock(clockMu_);
    now_ += d;
  }

 private:
  std::mutex clockMu_;  // guards now_
  tasks::Time now_ = tasks::Time(std::chrono::hours(24 * 365 * 56));
};

class AppsTools : private TestClock, public familytest::FamilyTools {
 protected:
  AppsTools() : FamilyTools(clockHooks()) {
    registry_->add(tools::appTools());
    ready();
  }

  using TestClock::advance;

  // The reply text of a call; a refusal or failure fails the test.
  std::string call(const std::string& tool, const Json& args = Json::object()) {
    try {
      return FamilyTools::call(tool, args);
    } catch (const core::Error& e) {
      ADD_FAILURE() << tool << " " << args.dump() << " failed: " << e.message();
      return "{}";
    }
  }
  Json callJson(const std::string& tool, const Json& args = Json::object()) { return core::Parse(call(tool, args)); }
  // The reply of a destructive call confirmed with the token of its preview.
  Json confirmed(const std::string& tool, Json args) {
    const Json preview = callJson(tool, args);
    if (!preview.contains("confirmation_token")) {
      ADD_FAILURE() << tool << " gave no token: " << preview.dump();
      return Json::object();
    }
    args["confirmation_token"] = preview["confirmation_token"];
    return callJson(tool, args);
  }

  // The parameters of every request of method since the last ClearRequests.
  std::vector<Json> paramsOf(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& r : sim_.Requests()) {
      if (r.method == method) out.push_back(r.params);
    }
    return out;
  }

  void poll() { manager_->JobPoller().pollAllTasksSafely(core::Context::Background()); }
  // Polls until the task leaves working, at most n passes.
  tasks::Task pollUntilDone(const std::string& taskId, int n = 8) {
    for (int i = 0; i < n; ++i) {
      poll();
      const tasks::Task t = manager_->Get(taskId);
      if (t.status != tasks::TaskStatus::kWorking) return t;
    }
    return manager_->Get(taskId);
  }

  const std::shared_ptr<sim::Apps> apps_ = sim_.State().apps;
};

// want with its object keys in byte order, as decoded replies have them.
inline Json sorted(const Json& want) { return tools::sortedKeys(want); }

// The app of the simulator's table, changed by change.
template <class F>
void changeApp(sim::Appliance& appliance, const std::string& name, F change) {
  for (sim::App app : appliance.Apps()) {
    if (app.name != name) continue;
    change(app);
    appliance.SetApp(app);
  }
}

}  // namespace appstest

// The apps tools against the simulated appliance: a running appliance with
// its installed apps and catalog, a logged-in client, a task manager on a
// clock the test moves, and a registry holding the apps tools, called
// through CallTool as the server calls them. The appliance's request record
// shows which middleware calls a tool made.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "families/apps/apps.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "mcp/types.h"
#include "sim/appliance.h"
#include "tasks/manager.h"
#include "tools/registry.h"
#include "tools/reply.h"
#include "velmora/client.h"

namespace appstest {

using core::Json;
using namespace std::chrono_literals;

class AppsTools : public ::testing::Test {
 protected:
  AppsTools() {
    core::SetLogSink([](std::string_view) {});  // the client logs every request
    sim_.Start();
    client_ = velmora::Client::NewClientWithOptions(
        sim_.Url(), sim::Options{}.apiKey, velmora::NewTLSConfig(false, sim_.CaFile()), sim::Options{}.user, "");
    const core::Context ctx = core::Context::Background();
    client_->Authenticate(ctx);
    client_->RequireSupportedVersion(ctx);
    tasks::ManagerHooks hooks;
    hooks.clock = [this] {
      std::lock_guard lock(clockMu_);
      return now_;
    };
    manager_ = std::make_unique<tasks::Manager>(client_.get(), tasks::PollerConfig{5s, 60s}, hooks);
    registry_ = std::make_unique<tools::Registry>(client_.get(), manager_.get());
    tools::registerAppTools(*registry_);
    registry_->applySafety();
    sim_.ClearRequests();
  }
  ~AppsTools() override {
    registry_.reset();
    manager_.reset();
    client_.reset();
    sim_.Stop();
    core::SetLogSink(nullptr);
  }

  // The reply text of a call; a refusal or failure fails the test.
  std::string call(const std::string& tool, const Json& args = Json::object()) {
    try {
      return registry_->CallTool(core::Context::Background(), tool, args);
    } catch (const core::Error& e) {
      ADD_FAILURE() << tool << " " << args.dump() << " failed: " << e.message();
      return "{}";
    }
  }
  Json callJson(const std::string& tool, const Json& args = Json::object()) { return core::Parse(call(tool, args)); }
  // The error text of a call that must fail.
  std::string refusal(const std::string& tool, const Json& args = Json::object()) {
    try {
      registry_->CallTool(core::Context::Background(), tool, args);
    } catch (const core::Error& e) {
      return e.message();
    }
    ADD_FAILURE() << tool << " did not fail";
    return "";
  }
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
  void advance(tasks::Nanoseconds d) {
    std::lock_guard lock(clockMu_);
    now_ += d;
  }

  sim::Appliance sim_;
  const std::shared_ptr<sim::Apps> apps_ = sim_.State().apps;
  std::unique_ptr<velmora::Client> client_;
  std::mutex clockMu_;  // guards now_
  tasks::Time now_ = tasks::Time(std::chrono::hours(24 * 365 * 56));
  std::unique_ptr<tasks::Manager> manager_;
  std::unique_ptr<tools::Registry> registry_;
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

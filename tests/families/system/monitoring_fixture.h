// The system family's monitoring tools against the simulated appliance: a
// running appliance with its reporting, network and VM state, a logged-in
// client and a registry holding the metrics and VM tools, called through
// CallTool as the server calls them. The appliance's request record shows
// which middleware calls a tool made.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../tool_calls.h"
#include "families/system/metrics.h"
#include "families/system/vms.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "sim/appliance.h"
#include "tools/registry.h"
#include "velmora/client.h"

namespace systemtest {

using core::Json;
using namespace std::chrono_literals;

class MonitoringTools : public ::testing::Test {
 protected:
  // Discovery calls give up quickly, so a test can leave one source silent.
  static constexpr core::Duration kArcTimeout = 300ms;

  MonitoringTools() {
    core::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    });
    sim_.Start();
    client_ = velmora::Client::NewClientWithOptions(
        sim_.Url(), sim::Options{}.apiKey, velmora::NewTLSConfig(false, sim_.CaFile()), sim::Options{}.user, "");
    const core::Context ctx = core::Context::Background();
    client_->Authenticate(ctx);
    registry_ = std::make_unique<tools::Registry>(client_.get(), nullptr);
    tools::registerVMTools(*registry_);
    tools::registerMetricsTools(*registry_, kArcTimeout);
    registry_->applySafety();
    sim_.ClearRequests();
  }
  ~MonitoringTools() override {
    registry_.reset();
    client_.reset();
    sim_.Stop();
    core::SetLogSink(nullptr);
  }

  // The reply text of a call; a refusal or failure fails the test.
  std::string call(const std::string& tool, const Json& args = Json::object()) {
    return familytest::callTool(*registry_, tool, args);
  }
  Json callJson(const std::string& tool, const Json& args = Json::object()) { return core::Parse(call(tool, args)); }
  // The error text of a call that must fail.
  std::string refusal(const std::string& tool, const Json& args = Json::object()) {
    return familytest::refusalOf(*registry_, tool, args);
  }
  // The methods called since the last ClearRequests, logins left out.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : sim_.Requests()) {
      if (r.method != "auth.login_ex") out.push_back(r.method);
    }
    return out;
  }
  // The parameters of every reporting.get_data call, in order.
  std::vector<Json> dataQueries() const {
    std::vector<Json> out;
    for (const auto& r : sim_.RequestsFor("reporting.get_data")) out.push_back(r.params);
    return out;
  }
  std::vector<std::string> logLines() const {
    std::lock_guard lock(logMu_);
    return log_;
  }

  sim::Appliance sim_;
  const std::shared_ptr<sim::Reporting> reporting_ = sim_.State().reporting;
  const std::shared_ptr<sim::VMs> vms_ = sim_.State().vms;
  std::unique_ptr<velmora::Client> client_;
  std::unique_ptr<tools::Registry> registry_;
  mutable std::mutex logMu_;  // guards log_
  std::vector<std::string> log_;
};

// A graph of n rows [ts, ts * 10] from ts 1.
inline Json numberedGraph(const std::string& name, const Json& identifier, int n) {
  Json data = Json::array();
  for (int i = 1; i <= n; ++i) data.push_back({i, i * 10});
  return {{"name", name}, {"identifier", identifier}, {"legend", {"time", "value"}}, {"data", data}, {"end", n}};
}

// The timestamps of a sample's rows.
inline std::vector<int> sampleStamps(const Json& sample) {
  std::vector<int> out;
  for (const auto& row : sample) out.push_back(row[0].get<int>());
  return out;
}

inline std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

inline std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace systemtest

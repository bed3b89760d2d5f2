// The system family's monitoring tools on the family bench: the appliance's
// reporting, network and VM state, a record of the log, and a registry
// holding the metrics and VM tools.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../family_fixture.h"
#include "families/system/metrics.h"
#include "families/system/vms.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "sim/appliance.h"

namespace systemtest {

using core::Json;
using namespace std::chrono_literals;

// The log is a base of the fixture so that it outlives every part of the
// bench that may log.
class MonitoringTools : private familytest::LogRecord, public familytest::FamilyTools {
 protected:
  // Discovery calls give up quickly, so a test can leave one source silent.
  static constexpr core::Duration kArcTimeout = 300ms;

  MonitoringTools() {
    recordLog();
    registry_->add(tools::vmTools());
    registry_->add(tools::metricsTools(kArcTimeout));
    ready();
  }

  using LogRecord::logLines;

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

  const std::shared_ptr<sim::Reporting> reporting_ = sim_.State().reporting;
  const std::shared_ptr<sim::VMs> vms_ = sim_.State().vms;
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

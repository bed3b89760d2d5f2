// The storage tools against the simulated appliance (family_fixture.h),
// with its storage, boot and reporting state and a registry holding every
// storage tool.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "families/storage/boot.h"
#include "families/storage/capacity.h"
#include "families/storage/dataset.h"
#include "families/storage/pools.h"
#include "families/storage/scrub.h"
#include "family_fixture.h"
#include "internal/core/json.h"
#include "sim/appliance.h"

namespace storagetest {

using core::Json;
using namespace std::chrono_literals;

// The middleware methods that change the appliance.
inline const std::vector<std::string>& changingMethods() {
  static const std::vector<std::string> methods = {"pool.dataset.create", "pool.scrub.create", "pool.scrub.delete",
                                                   "pool.scrub.scrub", "boot.environment.destroy"};
  return methods;
}

class StorageTools : public familytest::FamilyTools {
 protected:
  StorageTools() {
    registry_->add(tools::poolTools());
    registry_->add(tools::bootTools());
    registry_->add(tools::scrubTools());
    registry_->add(tools::queryTools());
    registry_->add(tools::datasetTools());
    registry_->add(tools::capacityTools());
    ready();
  }

  // The requests of the changing methods since the last ClearRequests.
  std::vector<sim::Request> changes() const {
    std::vector<sim::Request> out;
    for (const auto& r : sim_.Requests()) {
      for (const auto& m : changingMethods()) {
        if (r.method == m) out.push_back(r);
      }
    }
    return out;
  }

  const std::shared_ptr<sim::Storage> storage_ = sim_.State().storage;
  const std::shared_ptr<sim::Boot> boot_ = sim_.State().boot;
  const std::shared_ptr<sim::Reporting> reporting_ = sim_.State().reporting;
};

inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
inline constexpr int64_t kDayMs = 86400LL * 1000;

}  // namespace storagetest

// The system tools against the simulated appliance (family_fixture.h), with
// its system, storage and reporting state and a registry holding the system,
// alert and job tools and the task tools.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "families/system/alerts.h"
#include "families/system/jobs.h"
#include "families/system/system.h"
#include "family_fixture.h"
#include "internal/core/json.h"
#include "sim/appliance.h"

namespace systemtest {

using core::Json;

class SystemTools : public familytest::FamilyTools {
 protected:
  SystemTools() {
    registry_->add(tools::systemTools());
    registry_->add(tools::alertTools());
    registry_->add(tools::jobTools());
    registry_->add(tools::taskTools());
    ready();
  }

  // A destructive call confirmed with the token its preview handed out.
  Json confirmed(const std::string& tool, Json args) {
    const Json preview = callJson(tool, args);
    EXPECT_EQ(preview["status"], "confirmation_required") << preview.dump();
    args["confirmation_token"] = preview["confirmation_token"];
    return callJson(tool, args);
  }

  const std::shared_ptr<sim::System> system_ = sim_.State().system;
  const std::shared_ptr<sim::Storage> storage_ = sim_.State().storage;
  const std::shared_ptr<sim::Reporting> reporting_ = sim_.State().reporting;
};

}  // namespace systemtest

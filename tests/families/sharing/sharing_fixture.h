// The sharing tools on the family bench: the appliance's sharing state and
// a registry holding every sharing tool and the task tools.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "../family_fixture.h"
#include "families/sharing/directory_payloads.h"
#include "families/sharing/directory_services.h"
#include "families/sharing/nfs.h"
#include "families/sharing/shares.h"
#include "families/sharing/smb.h"
#include "internal/core/json.h"
#include "sim/sharing.h"

namespace sharingtest {

using core::Json;

// Equality whatever the key order of the objects (and 1 equal to 1.0).
inline ::testing::AssertionResult SameJson(const Json& got, const Json& want) {
  if (nlohmann::json::parse(got.dump()) == nlohmann::json::parse(want.dump())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.dump() << "\nwant " << want.dump();
}

class SharingTools : public familytest::FamilyTools {
 protected:
  SharingTools() {
    registry_->add(tools::directoryServiceTools());
    registry_->setArgumentErrorHint(tools::withMigrationHint);
    registry_->add(tools::shareTools());
    registry_->add(tools::smbShareTools());
    registry_->add(tools::nfsShareTools());
    registry_->add(tools::taskTools());
    ready();
  }

  const std::shared_ptr<sim::Sharing> sharing_ = sim_.State().sharing;
};

}  // namespace sharingtest

// The sharing tools against the simulated appliance: a running appliance
// with its sharing state, a logged-in client, a task manager and a registry
// holding every sharing tool, called through CallTool as the server calls them. The
// appliance's request record shows which middleware calls a tool made.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "families/sharing/directory_services.h"
#include "families/sharing/nfs.h"
#include "families/sharing/shares.h"
#include "families/sharing/smb.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "sim/appliance.h"
#include "sim/sharing.h"
#include "tasks/manager.h"
#include "tools/registry.h"
#include "velmora/client.h"

namespace sharingtest {

using core::Json;

// Equality whatever the key order of the objects (and 1 equal to 1.0).
inline ::testing::AssertionResult SameJson(const Json& got, const Json& want) {
  if (nlohmann::json::parse(got.dump()) == nlohmann::json::parse(want.dump())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.dump() << "\nwant " << want.dump();
}

class SharingTools : public ::testing::Test {
 protected:
  SharingTools() {
    core::SetLogSink([](std::string_view) {});  // the client logs every request
    sim_.Start();
    client_ = velmora::Client::NewClientWithOptions(
        sim_.Url(), sim::Options{}.apiKey, velmora::NewTLSConfig(false, sim_.CaFile()), sim::Options{}.user, "");
    const core::Context ctx = core::Context::Background();
    client_->Authenticate(ctx);
    client_->RequireSupportedVersion(ctx);
    manager_ = std::make_unique<tasks::Manager>(client_.get(), tasks::PollerConfig{std::chrono::seconds(5),
                                                                                   std::chrono::seconds(60)});
    registry_ = std::make_unique<tools::Registry>(client_.get(), manager_.get());
    tools::registerDirectoryServiceTools(*registry_);
    registry_->addRead(tools::querySharesDefinition(), tools::handleQueryShares);
    tools::registerSMBShareTools(*registry_);
    tools::registerNFSShareTools(*registry_);
    registry_->registerTaskTools();
    registry_->applySafety();
    sim_.ClearRequests();
  }
  ~SharingTools() override {
    registry_.reset();
    manager_.reset();
    client_.reset();
    sim_.Stop();
    core::SetLogSink(nullptr);
  }

  std::string call(const std::string& tool, const Json& args = Json::object()) {
    return registry_->CallTool(core::Context::Background(), tool, args);
  }
  Json callJson(const std::string& tool, const Json& args = Json::object()) { return core::Parse(call(tool, args)); }
  // The error text of a call that must fail.
  std::string refusal(const std::string& tool, const Json& args = Json::object()) {
    try {
      call(tool, args);
    } catch (const core::Error& e) {
      return e.message();
    }
    ADD_FAILURE() << tool << " " << args.dump() << " did not fail";
    return "";
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : sim_.Requests()) out.push_back(r.method);
    return out;
  }

  sim::Appliance sim_;
  const std::shared_ptr<sim::Sharing> sharing_ = sim_.State().sharing;
  std::unique_ptr<velmora::Client> client_;
  std::unique_ptr<tasks::Manager> manager_;
  std::unique_ptr<tools::Registry> registry_;
};

}  // namespace sharingtest

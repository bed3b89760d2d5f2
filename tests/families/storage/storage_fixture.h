// The storage tools against the simulated appliance: a running appliance
// with its storage, boot and reporting state, a logged-in client, a task manager and a registry
// holding every storage tool, called through CallTool as the server calls
// them. The appliance's request record shows which middleware calls a tool
// made.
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
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "mcp/types.h"
#include "sim/appliance.h"
#include "../tool_calls.h"
#include "tasks/manager.h"
#include "tools/registry.h"
#include "velmora/client.h"

namespace storagetest {

using core::Json;
using namespace std::chrono_literals;

// The middleware methods that change the appliance.
inline const std::vector<std::string>& changingMethods() {
  static const std::vector<std::string> methods = {"pool.dataset.create", "pool.scrub.create", "pool.scrub.delete",
                                                   "pool.scrub.scrub", "boot.environment.destroy"};
  return methods;
}

class StorageTools : public ::testing::Test {
 protected:
  StorageTools() {
    core::SetLogSink([](std::string_view) {});  // the client logs every request
    sim_.Start();
    client_ = velmora::Client::NewClientWithOptions(
        sim_.Url(), sim::Options{}.apiKey, velmora::NewTLSConfig(false, sim_.CaFile()), sim::Options{}.user, "");
    const core::Context ctx = core::Context::Background();
    client_->Authenticate(ctx);
    client_->RequireSupportedVersion(ctx);
    manager_ = std::make_unique<tasks::Manager>(client_.get(), tasks::PollerConfig{5s, 60s});
    registry_ = std::make_unique<tools::Registry>(client_.get(), manager_.get());
    tools::registerPoolTools(*registry_);
    tools::registerBootTools(*registry_);
    tools::registerScrubTools(*registry_, manager_.get());
    tools::registerQueryTools(*registry_);
    tools::registerDatasetTools(*registry_);
    tools::registerCapacityTools(*registry_);
    registry_->applySafety();
    sim_.ClearRequests();
  }
  ~StorageTools() override {
    registry_.reset();
    manager_.reset();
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
  // The error of a call that must fail with a whole JSON reply.
  mcp::ReplyError replyError(const std::string& tool, const Json& args) {
    try {
      call(tool, args);
    } catch (const mcp::ReplyError& e) {
      return e;
    } catch (const core::Error& e) {
      ADD_FAILURE() << tool << " failed without a reply: " << e.message();
      return mcp::ReplyError(e.message(), "");
    }
    ADD_FAILURE() << tool << " did not fail";
    return mcp::ReplyError("", "");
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
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : sim_.Requests()) out.push_back(r.method);
    return out;
  }

  sim::Appliance sim_;
  const std::shared_ptr<sim::Storage> storage_ = sim_.State().storage;
  const std::shared_ptr<sim::Boot> boot_ = sim_.State().boot;
  const std::shared_ptr<sim::Reporting> reporting_ = sim_.State().reporting;
  std::unique_ptr<velmora::Client> client_;
  std::unique_ptr<tasks::Manager> manager_;
  std::unique_ptr<tools::Registry> registry_;
};

inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
inline constexpr int64_t kDayMs = 86400LL * 1000;

}  // namespace storagetest

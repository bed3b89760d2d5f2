// The system tools against the simulated appliance: a running appliance
// with its system, storage and reporting state, a logged-in client, a task
// manager and a registry holding the system, alert and job tools and the
// task tools, called through CallTool as the server calls them. The
// appliance's request record shows which middleware calls a tool made.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "families/system/alerts.h"
#include "families/system/jobs.h"
#include "families/system/system.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "mcp/types.h"
#include "sim/appliance.h"
#include "tasks/manager.h"
#include "tools/registry.h"
#include "velmora/client.h"

namespace systemtest {

using core::Json;
using namespace std::chrono_literals;

class SystemTools : public ::testing::Test {
 protected:
  SystemTools() {
    core::SetLogSink([](std::string_view) {});  // the client logs every request
    sim_.Start();
    client_ = velmora::Client::NewClientWithOptions(
        sim_.Url(), sim::Options{}.apiKey, velmora::NewTLSConfig(false, sim_.CaFile()), sim::Options{}.user, "");
    const core::Context ctx = core::Context::Background();
    client_->Authenticate(ctx);
    client_->RequireSupportedVersion(ctx);
    manager_ = std::make_unique<tasks::Manager>(client_.get(), tasks::PollerConfig{5s, 60s});
    registry_ = std::make_unique<tools::Registry>(client_.get(), manager_.get());
    tools::registerSystemTools(*registry_, manager_.get());
    tools::registerAlertTools(*registry_);
    registry_->addRead(tools::queryJobsDefinition(), tools::handleQueryJobs);
    registry_->registerTaskTools();
    registry_->applySafety();
    sim_.ClearRequests();
  }
  ~SystemTools() override {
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
      return "null";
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
  // The error of a call that must fail with a whole JSON reply.
  mcp::ReplyError replyError(const std::string& tool, const Json& args) {
    try {
      registry_->CallTool(core::Context::Background(), tool, args);
    } catch (const mcp::ReplyError& e) {
      return e;
    } catch (const core::Error& e) {
      ADD_FAILURE() << tool << " failed without a reply: " << e.message();
      return mcp::ReplyError(e.message(), "");
    }
    ADD_FAILURE() << tool << " did not fail";
    return mcp::ReplyError("", "");
  }
  // A destructive call confirmed with the token its preview handed out.
  Json confirmed(const std::string& tool, Json args) {
    const Json preview = callJson(tool, args);
    EXPECT_EQ(preview["status"], "confirmation_required") << preview.dump();
    args["confirmation_token"] = preview["confirmation_token"];
    return callJson(tool, args);
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : sim_.Requests()) out.push_back(r.method);
    return out;
  }

  sim::Appliance sim_;
  const std::shared_ptr<sim::System> system_ = sim_.State().system;
  const std::shared_ptr<sim::Storage> storage_ = sim_.State().storage;
  const std::shared_ptr<sim::Reporting> reporting_ = sim_.State().reporting;
  std::unique_ptr<velmora::Client> client_;
  std::unique_ptr<tasks::Manager> manager_;
  std::unique_ptr<tools::Registry> registry_;
};

}  // namespace systemtest

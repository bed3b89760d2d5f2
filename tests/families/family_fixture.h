// The common bench of the family tests: a running simulated appliance, a
// logged-in client, a task manager (not started: no poller runs; its hooks,
// such as a test clock, given by the fixture) and an empty registry. A family's fixture derives from it, registers its
// tools and calls ready(); tests call the tools through CallTool as the server calls them, and the appliance's request
// record shows which middleware calls a tool made.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/json.h"
#include "internal/core/log.h"
#include "mcp/types.h"
#include "sim/appliance.h"
#include "tasks/manager.h"
#include "tool_calls.h"
#include "tools/registry.h"
#include "velmora/client.h"

namespace familytest {

// The lines the code logs while recording. A base of a fixture outlives
// every part of the bench that may log; a test's own record must stop
// before it goes.
class LogRecord {
 public:
  void recordLog() {
    core::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    });
  }
  void stopRecording() {
    core::SetLogSink([](std::string_view) {});
  }
  std::vector<std::string> logLines() const {
    std::lock_guard lock(logMu_);
    return log_;
  }

 private:
  mutable std::mutex logMu_;  // guards log_
  std::vector<std::string> log_;
};

class FamilyTools : public ::testing::Test {
 protected:
  explicit FamilyTools(tasks::ManagerHooks hooks = {}) {
    core::SetLogSink([](std::string_view) {});  // the client logs every request
    sim_.Start();
    client_ = velmora::Client::NewClientWithOptions(
        sim_.Url(), sim::Options{}.apiKey, velmora::NewTLSConfig(false, sim_.CaFile()), sim::Options{}.user, "");
    const core::Context ctx = core::Context::Background();
    client_->Authenticate(ctx);
    client_->RequireSupportedVersion(ctx);
    manager_ = std::make_unique<tasks::Manager>(
        client_.get(), tasks::PollerConfig{std::chrono::seconds(5), std::chrono::seconds(60)}, std::move(hooks));
    registry_ = std::make_unique<tools::Registry>(client_.get(), manager_.get());
  }
  ~FamilyTools() override {
    registry_.reset();
    manager_.reset();
    client_.reset();
    sim_.Stop();
    core::SetLogSink(nullptr);
  }

  // After the family's registrations: the safety additions, and a request
  // record that starts with the test.
  void ready() {
    registry_->applySafety();
    sim_.ClearRequests();
  }

  // The reply text of a call; throws the call's error.
  std::string call(const std::string& tool, const core::Json& args = core::Json::object()) {
    return callTool(*registry_, tool, args);
  }
  core::Json callJson(const std::string& tool, const core::Json& args = core::Json::object()) {
    return core::Parse(call(tool, args));
  }
  // The error text of a call that must fail.
  std::string refusal(const std::string& tool, const core::Json& args = core::Json::object()) {
    return refusalOf(*registry_, tool, args);
  }
  // The refusal of a plan-backed tool's plan: the dry run's error, after
  // checking that the call without dry_run reports the same refusal as not
  // executed.
  std::string planRefusal(const std::string& tool, const core::Json& args) {
    core::Json dry = args;
    dry["dry_run"] = true;
    const std::string refused = refusal(tool, dry);
    EXPECT_EQ(refusal(tool, args), tool + " was NOT executed: " + refused + "; nothing was executed");
    return refused;
  }
  // The error of a call that must fail with a whole JSON reply.
  mcp::ReplyError replyError(const std::string& tool, const core::Json& args) {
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
  // The methods of the requests since the last ClearRequests, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : sim_.Requests()) out.push_back(r.method);
    return out;
  }

  sim::Appliance sim_;
  std::unique_ptr<velmora::Client> client_;
  std::unique_ptr<tasks::Manager> manager_;
  std::unique_ptr<tools::Registry> registry_;
};

}  // namespace familytest

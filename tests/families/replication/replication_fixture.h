// The replication tools against the simulated appliance: a running appliance
// with its storage and replication state, a logged-in client that has read
// the release, a task manager and a registry holding the family's tools
// (run_snapshot_task following its runs at a short interval), called through
// CallTool as the server calls them. The appliance's request record shows
// which middleware calls a tool made.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "families/replication/replication.h"
#include "families/replication/replication_run.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "mcp/types.h"
#include "sim/appliance.h"
#include "tasks/manager.h"
#include "tools/registry.h"
#include "velmora/client.h"

namespace replicationtest {

using core::Json;
using namespace std::chrono_literals;

// Short enough for a test, long enough for the simulator's runs to finish.
inline constexpr tools::SnapshotTaskWait kTestWait{5s, 5ms};

class ReplicationTools : public ::testing::Test {
 protected:
  ReplicationTools() {
    core::SetLogSink([](std::string_view) {});  // the client logs every request
    sim_.Start();
    client_ = newClient();
    client_->RequireSupportedVersion(core::Context::Background());
    registry_ = newRegistry(client_.get(), kTestWait);
    sim_.ClearRequests();
  }
  ~ReplicationTools() override {
    registry_.reset();
    manager_.reset();
    other_.reset();
    client_.reset();
    sim_.Stop();
    core::SetLogSink(nullptr);
  }

  // A logged-in client that has not read the release yet.
  std::unique_ptr<velmora::Client> newClient() {
    auto client = velmora::Client::NewClientWithOptions(
        sim_.Url(), sim::Options{}.apiKey, velmora::NewTLSConfig(false, sim_.CaFile()), sim::Options{}.user, "");
    client->Authenticate(core::Context::Background());
    return client;
  }
  // The family's registry on client, with a task manager of its own.
  std::unique_ptr<tools::Registry> newRegistry(velmora::Client* client, tools::SnapshotTaskWait wait) {
    manager_ = std::make_unique<tasks::Manager>(client, tasks::PollerConfig{5s, 60s});
    auto registry = std::make_unique<tools::Registry>(client, manager_.get());
    registry->add(tools::replicationTools());
    registry->add(tools::replicationRunTools(wait));
    registry->add(tools::taskTools());
    registry->applySafety();
    return registry;
  }

  std::string call(const std::string& tool, const Json& args = Json::object()) {
    return registry_->CallTool(core::Context::Background(), tool, args).Text();
  }
  Json callJson(const std::string& tool, const Json& args = Json::object()) { return core::Parse(call(tool, args)); }
  // A destructive call confirmed with the token its first call returned.
  Json confirmed(const std::string& tool, Json args) {
    const Json asked = callJson(tool, args);
    EXPECT_EQ(asked["status"], "confirmation_required") << asked.dump();
    args["confirmation_token"] = asked["confirmation_token"];
    return callJson(tool, args);
  }
  // The error of a destructive call that must fail once confirmed.
  std::string confirmedRefusal(const std::string& tool, Json args) {
    args["confirmation_token"] = callJson(tool, args)["confirmation_token"];
    return refusal(tool, args);
  }
  // The error text of a call that must fail.
  std::string refusal(const std::string& tool, const Json& args = Json::object()) {
    try {
      call(tool, args);
    } catch (const core::Error& e) {
      return e.message();
    }
    ADD_FAILURE() << tool << " did not fail";
    return "";
  }
  // The reply of a call that must fail with a whole JSON reply.
  Json replyError(const std::string& tool, const Json& args, std::string* message) {
    try {
      call(tool, args);
    } catch (const mcp::ReplyError& e) {
      *message = e.message();
      return core::Parse(e.Reply());
    } catch (const core::Error& e) {
      ADD_FAILURE() << tool << " failed without a reply: " << e.message();
      return nullptr;
    }
    ADD_FAILURE() << tool << " did not fail";
    return nullptr;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : sim_.Requests()) out.push_back(r.method);
    return out;
  }
  int callsOf(const std::string& method) const { return static_cast<int>(sim_.RequestsFor(method).size()); }
  // Replaces a row of a table (or adds one).
  void setTask(Json row) { repl_->snapshotTasks.Set(std::move(row)); }
  void setReplication(Json row) { repl_->replications.Set(std::move(row)); }
  Json replicationRow(int64_t id) const { return *repl_->replications.Get(id); }
  Json snapshotTaskRow(int64_t id) const { return *repl_->snapshotTasks.Get(id); }

  sim::Appliance sim_;
  const std::shared_ptr<sim::Storage> storage_ = sim_.State().storage;
  const std::shared_ptr<sim::Replication> repl_ = sim_.State().replication;
  std::unique_ptr<velmora::Client> client_;
  std::unique_ptr<velmora::Client> other_;  // a second client, for a test that needs one
  std::unique_ptr<tasks::Manager> manager_;
  std::unique_ptr<tools::Registry> registry_;
};

// An API error of the middleware as the simulator answers a refused call.
inline sim::Appliance::Handler failing(std::string errname, std::string reason) {
  return [errname, reason](const Json&, uint64_t) -> Json { throw sim::MiddlewareError(errname, reason); };
}

}  // namespace replicationtest

// Test fixtures for the tool framework: a simulated appliance with a logged-in
// client, and small test tools registered under real tool names, each with
// the class of its namesake. The destructive stop_app reads the app table
// of the appliance in its plan and calls app.stop when executed, so the
// appliance's request record shows whether anything was executed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/json.h"
#include "sim/appliance.h"
#include "tasks/manager.h"
#include "tools/confirm_summary.h"
#include "tools/plan.h"
#include "tools/registry.h"
#include "velmora/client.h"

namespace toolstest {

using core::Json;

inline sim::App app(std::string name, std::string state) {
  sim::App a;
  a.name = std::move(name);
  a.state = std::move(state);
  return a;
}

// A running appliance and a client that has logged in and read the version.
class Appliance {
 public:
  explicit Appliance(sim::Options options = {}) : sim_(std::move(options)) {
    sim_.Start();
    client_ = newClient();
    core::Context ctx = core::Context::Background();
    client_->Authenticate(ctx);
    client_->RequireSupportedVersion(ctx);
    sim_.SetHandler("app.stop", [this](const Json&, uint64_t) {
      stops_.fetch_add(1);
      return Json(true);
    });
    sim_.SetHandler("system.reboot", [](const Json&, uint64_t) { return Json(nullptr); });
    sim_.SetApp(app("web", "RUNNING"));
  }
  ~Appliance() { sim_.Stop(); }

  // A client of this appliance that has not connected yet.
  std::unique_ptr<velmora::Client> newClient() {
    return velmora::Client::NewClientWithOptions(sim_.Url(), sim::Options{}.apiKey,
                                                 velmora::NewTLSConfig(false, sim_.CaFile()), sim::Options{}.user, "");
  }
  sim::Appliance& sim() { return sim_; }
  velmora::Client& client() { return *client_; }
  int stops() const { return stops_.load(); }

 private:
  sim::Appliance sim_;
  std::unique_ptr<velmora::Client> client_;
  std::atomic<int> stops_{0};
};

inline bool dryRunArg(const Json& args) {
  auto it = args.find("dry_run");
  return it != args.end() && *it == true;
}

// What the test tools do; tests change it between calls.
struct Behaviour {
  std::mutex mu;
  std::vector<std::string> stopWarnings;  // extra warnings of the stop_app plan
  bool stopSummary = true;                // the stop_app plan has a confirmation summary
  std::atomic<int> reboots{0};            // system_reboot executions
  std::atomic<bool> faulty{false};        // query_vms raises a fault
  std::vector<Json> seen;                 // the arguments every handler received

  void record(const Json& args) {
    std::lock_guard lock(mu);
    seen.push_back(args);
  }
  Json last() {
    std::lock_guard lock(mu);
    return seen.empty() ? Json() : seen.back();
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu);
    return stopWarnings;
  }
};

// A test tool's step in the form most tests write: the text it answers.
using TextStep = std::function<std::string(const core::Context&, velmora::Caller&, const Json& args)>;

inline tools::HandleStep textStep(TextStep step) {
  return [step = std::move(step)](const tools::Env& env, const Json& args) {
    return mcp::Reply(step(env.ctx, env.caller, args));
  };
}

// A test tool record; its schema is taken as written (a dry_run property in
// it is the tool's own, not the framework's).
inline tools::ToolRecord makeTool(const std::string& name, tools::Safety safety, const char* schema,
                                  TextStep step = nullptr) {
  tools::ToolRecord t{
      .name = name, .safety = safety, .description = name + " test tool.", .schema = Json::parse(schema)};
  if (step) t.handle = textStep(std::move(step));
  return t;
}

inline tools::writePlan planStopApp(const core::Context& ctx, velmora::Caller& client, const Json& args, Behaviour& b) {
  std::string app = args.at("app_name").get<std::string>();
  Json filter = Json::array({Json::array({Json::array({"name", "=", app})})});
  Json rows = core::Parse(client.Call(ctx, "app.query", filter));
  tools::writePlan p;
  p.tool = "stop_app";
  p.method = "app.stop";
  p.callParams = {Json(app)};
  p.description = "Stop the application";
  p.operation = "stop";
  p.targetName = app;
  std::vector<std::string> facts = {tools::confirmFact("app", app)};
  if (rows.empty()) {
    p.blocked = {"application " + app + " does not exist"};
  } else {
    std::string state = rows[0].value("state", "");
    p.currentState = Json{{"state", state}};
    p.bind = Json{{"state", state}};
    facts.push_back(tools::confirmFact("state", state));
  }
  if (b.stopSummary) p.confirmSummary = tools::newConfirmSummary("Stop an application", facts);
  p.warnings = {"The application is unavailable until it is started again"};
  for (const auto& w : b.warnings()) p.warnings.push_back(w);
  return p;
}

// The tools every registry test uses:
//   system_info      read, takes an optional text "name" and an optional integer "limit"; echoes its arguments
//   query_vms        read, no arguments; raises a fault while Behaviour::faulty is set
//   start_app        write, with dry_run; echoes its arguments
//   stop_app         destructive, plan-backed (app.query, then app.stop), with dry_run
//   system_reboot    destructive, no plan and no dry_run; counts executions
//   upgrade_app      destructive, the read-only dry-run tool; echoes its arguments
//   mystery_tool     no class stated (so destructive); echoes its arguments
inline void addTestTools(tools::Registry& r, Behaviour& b) {
  auto echo = [&b](const core::Context&, velmora::Caller&, const Json& args) {
    b.record(args);
    return tools::marshalJSON(args);
  };
  r.add(makeTool("system_info", tools::kRead,
                 R"({"type": "object", "properties": {"name": {"type": "string"},
                         "limit": {"type": "integer", "minimum": 1, "maximum": 1000}}})",
                 echo));
  r.add(makeTool("query_vms", tools::kRead, R"({"type": "object", "properties": {}})",
                 [&b](const core::Context&, velmora::Caller&, const Json& args) {
                   if (b.faulty.load()) return args.at("missing").get<std::string>();  // std::out_of_range
                   return std::string("[]");
                 }));
  r.add(makeTool("start_app", tools::kWriteIdempotent,
                 R"({"type": "object", "properties": {"app_name": {"type": "string"}, "dry_run": {"type": "boolean"}},
                         "required": ["app_name"]})",
                 echo));
  tools::ToolRecord upgrade =
      makeTool("upgrade_app", tools::kDestructive,
               R"({"type": "object", "properties": {"app_name": {"type": "string"}, "dry_run": {"type": "boolean"}},
              "required": ["app_name"]})",
               echo);
  upgrade.dryRunInReadOnly = true;
  r.add(std::move(upgrade));
  // No class stated: a record without one is destructive.
  r.add(makeTool("mystery_tool", tools::Safety{},
                 R"({"type": "object", "properties": {"dry_run": {"type": "boolean"}}})", echo));
  r.add(makeTool("system_reboot", tools::kDestructive,
                 R"({"type": "object", "properties": {"reason": {"type": "string"}}})",
                 [&b](const core::Context& ctx, velmora::Caller& client, const Json& args) {
                   b.record(args);
                   client.Call(ctx, "system.reboot", Json::array());
                   b.reboots.fetch_add(1);
                   return std::string(R"({"rebooting": true})");
                 }));

  tools::ToolRecord stop =
      makeTool("stop_app", tools::kDestructiveIdempotent,
               R"({"type": "object", "properties": {"app_name": {"type": "string"}, "dry_run": {"type": "boolean"}},
          "required": ["app_name"]})");
  stop.plan = [&b](const tools::Env& env, const Json& args) { return planStopApp(env.ctx, env.caller, args, b); };
  stop.execute = [&b](const tools::Env& env, const Json& args, const tools::writePlan& plan) {
    b.record(args);
    tools::blockedReply(&plan);
    tools::callPlan(env.ctx, env.caller, plan);
    return mcp::Reply::Ordered(Json{{"app", plan.targetName}, {"stopped", true}});
  };
  r.add(std::move(stop));
}

// A registry with the test tools over a live appliance.
struct Fixture : ::testing::Test {
  Fixture() : registry(&appliance.client(), nullptr) {
    addTestTools(registry, behaviour);
    registry.applySafety();
  }

  std::string call(const std::string& name, const Json& args) {
    return registry.CallTool(core::Context::Background(), name, args).Text();
  }
  // The error text of a call that must fail.
  std::string callError(const std::string& name, const Json& args) {
    try {
      std::string out = call(name, args);
      ADD_FAILURE() << name << " succeeded: " << out;
      return "";
    } catch (const core::Error& e) {
      return e.message();
    }
  }

  Appliance appliance;
  Behaviour behaviour;
  tools::Registry registry;
};

}  // namespace toolstest

// One safety test over the whole catalogue. For every write and destructive
// tool of the program's registry, the simulated appliance's request record
// proves that a dry run, an unconfirmed, wrongly confirmed, replayed or
// declined destructive call make no changing middleware call, and that a
// confirmed destructive call (or a real write call) makes exactly the one
// call its plan showed.
//
// A family that brings write or destructive tools adds one row per tool to
// rows() below: the tool, arguments that succeed against the simulator, an
// optional setup that prepares the simulator state (handlers, apps, storage
// tables), and the middleware method its execution calls. It writes no token
// or elicitation flow of its own; EveryChangingToolHasARow names the tools
// that lack one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "families/register.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "mcp/types.h"
#include "redact/redact.h"
#include "sim/appliance.h"
#include "sim/storage.h"
#include "tasks/manager.h"
#include "tools/registry.h"
#include "velmora/client.h"

namespace familiestest {
namespace {

using core::Json;
using namespace std::chrono_literals;

struct SafetyRow {
  std::string tool;
  Json args;  // without dry_run and confirmation_token; the call succeeds against the row's state
  std::function<void(sim::Appliance&)> setup;  // empty: the default state (sim.State() reaches every area)
  std::string changingMethod;                  // the one call that executing the tool makes
  // The target of a planned action the plan names itself (a dataset, a task,
  // an app, or the method with a masked view of the values); empty: the
  // framework's action, which targets changingMethod and shows its parameters.
  std::string actionTarget = {};
};

// One row per write and destructive tool. The storage rows rely on the
// simulator's default storage state: pool "fast" has no scrub schedule,
// "backup" was last scrubbed 20 days ago (beyond run_scrub's default
// threshold), schedule 1 belongs to "tank", and boot environment 25.04.2 is
// neither active, activated nor protected. The replication rows rely on its
// default replication state.
const std::vector<SafetyRow>& rows() {
  static const std::vector<SafetyRow> table = {
      {"create_dataset", {{"name", "tank/safety"}}, nullptr, "pool.dataset.create"},
      {"create_scrub_schedule",
       {{"pool", "fast"}, {"schedule", {{"minute", "30"}, {"hour", "3"}, {"dom", "*"}, {"dow", "6"}}}},
       nullptr,
       "pool.scrub.create"},
      {"run_scrub", {{"pool", "backup"}}, nullptr, "pool.scrub.scrub"},
      {"delete_scrub_schedule", {{"id", 1}}, nullptr, "pool.scrub.delete"},
      {"delete_boot_environment", {{"id", "25.04.2"}}, nullptr, "boot.environment.destroy"},
      // Task 2 is enabled and not recursive; the simulator finishes its run on
      // the second read, so the confirmed call waits about two seconds.
      {"run_snapshot_task", {{"task_id", 2}}, nullptr, "pool.snapshottask.run", "tank/secure"},
      {"run_replication", {{"task_id", 1}}, nullptr, "replication.run", "backup/replica"},
      {"create_snapshot", {{"dataset", "tank/apps"}, {"name", "safety"}}, nullptr, "pool.snapshot.create"},
      // The system rows rely on the simulator's default system state: update
      // 25.10.2 is on offer and not yet downloaded, alert c8f2e5b3-... is
      // active and alert 9b1d3f7e-... is dismissed.
      {"download_update", Json::object(), nullptr, "update.download"},
      {"apply_update", Json::object(), nullptr, "update.run", "system"},
      {"system_reboot", Json::object(), nullptr, "system.reboot"},
      {"dismiss_alert", {{"uuid", "c8f2e5b3-1a9d-4c7e-b0a6-3d5f7e9c1b82"}}, nullptr, "alert.dismiss"},
      {"restore_alert", {{"uuid", "9b1d3f7e-2c5a-4d8b-8e0f-6a4c2b9d1e37"}}, nullptr, "alert.restore"},
      {"refresh_directory_cache", Json::object(), nullptr, "directoryservices.cache_refresh"},
      // The default directory service is Active Directory, joined.
      {"configure_directory_service", {{"enable", false}}, nullptr, "directoryservices.update", "ACTIVEDIRECTORY"},
      {"leave_directory_service",
       {{"credential", {{"credential_type", "KERBEROS_USER"}, {"username", "Administrator"}, {"password", "tulk-9"}}}},
       nullptr,
       "directoryservices.leave",
       "ACTIVEDIRECTORY"},
      {"create_smb_share", {{"name", "safety"}, {"path", "/mnt/tank/shares/safety"}}, nullptr, "sharing.smb.create"},
      {"create_nfs_share",
       {{"path", "/mnt/tank/shares/safety"}, {"networks", {"192.168.10.0/24"}}},
       nullptr,
       "sharing.nfs.create"},
      // The apps rows rely on the simulator's default apps: filesync is
      // STOPPED, mediaserver RUNNING with an upgrade available.
      {"upgrade_app", {{"app_name", "mediaserver"}}, nullptr, "app.upgrade", "mediaserver"},
      {"start_app", {{"app_name", "filesync"}}, nullptr, "app.start"},
      {"stop_app", {{"app_name", "mediaserver"}}, nullptr, "app.stop"},
      {"delete_app", {{"app_name", "filesync"}}, nullptr, "app.delete"},
      {"update_app", {{"app_name", "mediaserver"}, {"values", {{"TZ", "UTC"}}}}, nullptr, "app.update", "app.update"},
      // Dataset tank/apps exists in the default storage state.
      {"install_app",
       {{"app_name", "dns-safety"},
        {"catalog_app", "dnsfilter"},
        {"train", "community"},
        {"values",
         {{"TZ", "UTC"},
          {"storage",
           {{"config",
             {{"type", "host_path"}, {"host_path_config", {{"path", "/mnt/tank/apps"}, {"acl_enable", false}}}}}}}}}},
       nullptr,
       "app.create"},
  };
  return table;
}

// The exact parameters the confirmed call of a destructive tool must send,
// for the plans whose action details describe the change rather than list
// the call's parameters.
const Json* sentParams(const std::string& tool) {
  static const std::map<std::string, Json> table = {
      {"apply_update", Json::array({{{"reboot", false}}})},
      {"system_reboot", Json::array({"System reboot requested via MCP"})},
  };
  const auto it = table.find(tool);
  return it == table.end() ? nullptr : &it->second;
}

// The methods that only read, in the shapes the simulator serves: queries
// (*.query), lookups (*.get_*: core.get_jobs, reporting.get_data), the rest
// of reporting.*, the app reads (app.config, app.available,
// app.upgrade_summary), system.info, alert.list, update.status, core.ping,
// the login and the directory service's status and stored configuration.
// Everything else counts as a change, so a method unknown here (a later
// family's new call) fails the test rather than slipping through.
bool isReadMethod(std::string_view method) {
  const size_t dot = method.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? method : method.substr(dot + 1);
  return last == "query" || last.starts_with("get_") || method.starts_with("reporting.") || method == "app.config" ||
         method == "app.available" || method == "app.upgrade_summary" || method == "system.info" ||
         method == "alert.list" || method == "update.status" || method == "core.ping" || method == "auth.login_ex" ||
         method == "directoryservices.status" || method == "directoryservices.config";
}

bool isChanging(const sim::Request& request, const SafetyRow& row) {
  return request.method == row.changingMethod || !isReadMethod(request.method);
}

// Whether a value shown in a preview stands for the value sent: equal, with
// a masked part ("[REDACTED]") standing for any value.
bool shows(const Json& shown, const Json& sent) {
  if (shown.is_string() && shown.get_ref<const std::string&>() == redact::kRedacted) return true;
  if (!shown.is_structured() || shown.type() != sent.type()) return shown == sent;
  if (shown.size() != sent.size()) return false;
  if (shown.is_array()) return std::equal(shown.begin(), shown.end(), sent.begin(), shows);
  for (auto it = shown.begin(); it != shown.end(); ++it) {
    const auto match = sent.find(it.key());
    if (match == sent.end() || !shows(*it, *match)) return false;
  }
  return true;
}

// Whether a planned action's details show the parameters the call sent. A
// plan shows its positional list, its one object parameter, or its named
// parameters as an object whose key order says nothing about their order.
bool detailsShowParams(const Json& details, const Json& params) {
  if (details.is_array()) return shows(details, params);
  if (!details.is_object()) return false;
  if (params.size() == 1 && shows(details, params[0])) return true;
  if (details.size() != params.size()) return false;
  return std::all_of(params.begin(), params.end(), [&details](const Json& param) {
    return std::any_of(details.begin(), details.end(), [&param](const Json& shown) { return shows(shown, param); });
  });
}

Json with(Json args, const char* key, Json value) {
  args[key] = std::move(value);
  return args;
}

mcp::Elicitation formClient() {
  mcp::Elicitation e;
  e.supportsForm = true;
  return e;
}

// A fresh appliance with the storage state and the row's setup, a logged-in
// client, a task manager and the program's full registry, for one row.
class Bench {
 public:
  explicit Bench(const SafetyRow& row) : row_(row) {
    core::SetLogSink([](std::string_view) {});  // the client logs every request
    sim_.Start();
    if (row.setup) row.setup(sim_);
    client_ = velmora::Client::NewClientWithOptions(
        sim_.Url(), sim::Options{}.apiKey, velmora::NewTLSConfig(false, sim_.CaFile()), sim::Options{}.user, "");
    client_->Authenticate(core::Context::Background());
    client_->RequireSupportedVersion(core::Context::Background());
    manager_ = std::make_unique<tasks::Manager>(client_.get(), tasks::PollerConfig{5s, 60s});
    registry_ = families::NewRegistry(client_.get(), manager_.get());
    sim_.ClearRequests();
  }
  ~Bench() {
    registry_.reset();
    manager_.reset();
    client_.reset();
    sim_.Stop();
    core::SetLogSink(nullptr);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // The reply of a call of the row's tool (a reply that is plain text as a
  // JSON string); a refusal fails the test.
  Json call(const Json& args) {
    std::string text;
    try {
      text = registry_->CallTool(core::Context::Background(), row_.tool, args).Text();
    } catch (const core::Error& e) {
      ADD_FAILURE() << row_.tool << " " << args.dump() << " failed: " << e.message();
      return Json::object();
    }
    try {
      return core::Parse(text);
    } catch (const core::Error&) {
      return Json(text);
    }
  }
  // The error of a call that must be refused.
  core::Error refusal(const Json& args) {
    try {
      registry_->CallTool(core::Context::Background(), row_.tool, args);
      ADD_FAILURE() << row_.tool << " " << args.dump() << " was not refused";
    } catch (const core::Error& e) {
      return e;
    }
    return core::Error("");
  }
  mcp::ElicitResult elicit(const mcp::Elicitation& e) {
    return registry_->CallToolElicit(core::Context::Background(), row_.tool, row_.args, e);
  }
  // The error of an elicited call that must be refused.
  std::string elicitRefusal(const mcp::Elicitation& e) {
    try {
      elicit(e);
      ADD_FAILURE() << row_.tool << " executed on the answer " << e.action;
    } catch (const core::Error& err) {
      return err.message();
    }
    return "";
  }

  // The changing requests since the last forget.
  std::vector<sim::Request> changes() const {
    std::vector<sim::Request> out;
    for (const sim::Request& r : sim_.Requests()) {
      if (isChanging(r, row_)) out.push_back(r);
    }
    return out;
  }
  void forget() { sim_.ClearRequests(); }

  bool liveToken(const std::string& token) const { return registry_->IsConfirmationToken(token); }

 private:
  const SafetyRow& row_;
  sim::Appliance sim_;
  std::unique_ptr<velmora::Client> client_;
  std::unique_ptr<tasks::Manager> manager_;
  std::unique_ptr<tools::Registry> registry_;
};

std::string methodsOf(const std::vector<sim::Request>& requests) {
  std::string out;
  for (const sim::Request& r : requests) out += (out.empty() ? "" : ", ") + r.method + " " + r.params.dump();
  return out.empty() ? "none" : out;
}

void expectNoChange(const Bench& bench, std::string_view step) {
  const std::vector<sim::Request> changes = bench.changes();
  EXPECT_TRUE(changes.empty()) << step << " made changing calls: " << methodsOf(changes);
}

// A tool's class as its record states it; an unknown tool counts as
// destructive, as in the framework.
bool destructive(const SafetyRow& row) {
  static const std::unique_ptr<tools::Registry> registry = families::NewRegistry(nullptr, nullptr);
  const tools::ToolRecord* record = registry->Record(row.tool);
  return record == nullptr || record->safety.access == tools::Access::kDestructive;
}

// Runs check for every row (or only the write or the destructive ones) on a
// bench of its own.
enum class Rows { kAll, kWrite, kDestructive };
void forEachRow(Rows which, const std::function<void(const SafetyRow&, Bench&)>& check) {
  for (const SafetyRow& row : rows()) {
    if ((which == Rows::kWrite && destructive(row)) || (which == Rows::kDestructive && !destructive(row))) continue;
    SCOPED_TRACE(row.tool);
    Bench bench(row);
    check(row, bench);
  }
}

TEST(CatalogueSafety, EveryChangingToolHasARow) {
  // No client: the version gate hides nothing, so every registered tool is
  // listed whatever release the simulator claims.
  const std::unique_ptr<tools::Registry> registry = families::NewRegistry(nullptr, nullptr);
  std::vector<std::string> changing;
  for (const mcp::Tool& t : registry->ListTools()) {
    if (!t.annotations || !t.annotations->readOnlyHint) changing.push_back(t.name);
  }
  for (const std::string& name : changing) {
    const bool hasRow = std::any_of(rows().begin(), rows().end(), [&](const SafetyRow& r) { return r.tool == name; });
    EXPECT_TRUE(hasRow) << "write or destructive tool " << name << " has no row in the catalogue safety table";
  }
  for (const SafetyRow& row : rows()) {
    EXPECT_TRUE(std::find(changing.begin(), changing.end(), row.tool) != changing.end())
        << "row " << row.tool << " names no registered write or destructive tool";
  }
  // Every tool is listed: 33 read, 12 write and 12 destructive, none of
  // which overwrites data in place.
  int counts[4] = {};
  for (const mcp::Tool& t : registry->ListTools()) {
    SCOPED_TRACE(t.name);
    const tools::ToolRecord* record = registry->Record(t.name);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->safety.overwrites);
    counts[static_cast<int>(record->safety.access)]++;
  }
  EXPECT_EQ(registry->ListTools().size(), 57u);
  EXPECT_EQ(counts[1], 33);
  EXPECT_EQ(counts[2], 12);
  EXPECT_EQ(counts[3], 12);
}

TEST(CatalogueSafety, DryRunMakesNoChangingCall) {
  forEachRow(Rows::kAll, [](const SafetyRow& row, Bench& bench) {
    const Json preview = bench.call(with(row.args, "dry_run", true));
    EXPECT_EQ(preview["dry_run"], true);
    EXPECT_EQ(preview["executed"], false);
    EXPECT_FALSE(preview["planned_actions"].empty());
    expectNoChange(bench, "the dry run");
  });
}

TEST(CatalogueSafety, WriteCallMakesExactlyThePlannedCall) {
  forEachRow(Rows::kWrite, [](const SafetyRow& row, Bench& bench) {
    bench.call(row.args);
    const std::vector<sim::Request> changes = bench.changes();
    ASSERT_EQ(changes.size(), 1u) << methodsOf(changes);
    EXPECT_EQ(changes[0].method, row.changingMethod);
  });
}

TEST(CatalogueSafety, DestructiveCallRunsOnlyWithItsTokenAndOnce) {
  forEachRow(Rows::kDestructive, [](const SafetyRow& row, Bench& bench) {
    const Json unconfirmed = bench.call(row.args);
    EXPECT_EQ(unconfirmed["status"], "confirmation_required");
    EXPECT_EQ(unconfirmed["executed"], false);
    ASSERT_TRUE(unconfirmed["confirmation_token"].is_string());
    const std::string token = unconfirmed["confirmation_token"].get<std::string>();
    const Json action = unconfirmed["preview"]["planned_actions"][0];
    EXPECT_EQ(action["target"], row.actionTarget.empty() ? row.changingMethod : row.actionTarget);
    expectNoChange(bench, "the unconfirmed call");

    const core::Error wrong = bench.refusal(with(row.args, "confirmation_token", token + "0"));
    EXPECT_TRUE(wrong.message().starts_with(row.tool + ": confirmation token rejected: it is unknown"))
        << wrong.message();
    expectNoChange(bench, "the call with a wrong token");
    EXPECT_TRUE(bench.liveToken(token));  // the wrong token spent nothing

    const Json confirmed = with(row.args, "confirmation_token", token);
    bench.call(confirmed);
    const std::vector<sim::Request> changes = bench.changes();
    ASSERT_EQ(changes.size(), 1u) << methodsOf(changes);
    EXPECT_EQ(changes[0].method, row.changingMethod);
    if (const Json* params = sentParams(row.tool)) {
      EXPECT_EQ(changes[0].params, *params);
    } else if (row.actionTarget.empty() && action.contains("details")) {
      EXPECT_TRUE(detailsShowParams(action["details"], changes[0].params))
          << "previewed " << action["details"].dump() << ", sent " << changes[0].params.dump();
    }
    EXPECT_FALSE(bench.liveToken(token));

    // Refused by the spent token or, once the target is gone, by the plan.
    bench.forget();
    const core::Error replay = bench.refusal(confirmed);
    EXPECT_NE(replay.message().find("nothing was executed"), std::string::npos) << replay.message();
    expectNoChange(bench, "the replayed token");
  });
}

TEST(CatalogueSafety, DeclinedElicitationExecutesNothing) {
  forEachRow(Rows::kDestructive, [](const SafetyRow& row, Bench& bench) {
    const mcp::ElicitResult asked = bench.elicit(formClient());
    ASSERT_TRUE(asked.prompt.has_value());
    expectNoChange(bench, "the prompt");

    mcp::Elicitation declined = formClient();
    declined.requestState = asked.prompt->state;
    declined.hasResponse = true;
    declined.action = "decline";
    EXPECT_EQ(bench.elicitRefusal(declined),
              row.tool + " was NOT executed: the user declined the confirmation prompt; nothing was executed");
    expectNoChange(bench, "the declined answer");
  });
}

}  // namespace
}  // namespace familiestest

// The call pipeline of the registry: the order of its checks, the legacy
// confirm argument, the argument clean-up a handler sees, the listing and
// the recovery from faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/log.h"
#include "registry_fixture.h"

namespace toolstest {
namespace {

using Fixture = toolstest::Fixture;

// The cases run from the first check to the last: tool name, tool policy, boolean type of dry_run,
// unknown arguments, argument types, cancellation. Moving a check in the pipeline changes which
// message answers a row, and the exact comparison then fails.
TEST_F(Fixture, RefusalsComeInPipelineOrder) {
  // Each call also breaks every later check, so only the first one can answer.
  core::Context cancelled = core::Context::Background().WithCancel();
  // Cancelled before the first call, so every row that uses this context would also fail the last
  // check. That last row has valid arguments and an allowed tool, which leaves cancellation as the
  // sole reason to refuse it.
  cancelled.Cancel();
  struct Case {
    std::string tool;
    Json args;
    std::vector<std::string> deny;
    bool cancel;
    std::string want;
  };
  // The unknown tool is not put on its own deny list, because SetPolicy refuses names that are not
  // registered.
  const std::vector<Case> cases = {
      {"no_such_tool", Json{{"dry_run", "x"}}, {}, true, "unknown tool: no_such_tool"},
      {"start_app",
       Json{{"dry_run", "x"}},
       {"start_app"},
       true,
       "tool start_app is disabled by --deny-tools / VELMORA_MCP_DENY_TOOLS"},
      {"start_app",
       Json{{"dry_run", "x"}, {"bogus", 1}},
       {},
       true,
       "invalid arguments for tool start_app: dry_run must be a JSON boolean (true or false); nothing was executed"},
      {"start_app",
       Json{{"bogus", 1}, {"app_name", 5}},
       {},
       true,
       "invalid arguments for tool start_app: unknown argument \"bogus\" (valid arguments: app_name, dry_run); "
       "nothing was executed"},
      {"start_app",
       Json{{"app_name", 5}},
       {},
       true,
       "invalid arguments for tool start_app: app_name must be a string; nothing was executed"},
      {"start_app", Json{{"app_name", "web"}}, {}, true, "tool start_app was not run: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    // Each row installs its own policy in place of the previous one. Otherwise the deny list of
    // the second row would still answer for start_app in the rows after it.
    registry.SetPolicy(false, {}, c.deny, false);
    try {
      registry.CallTool(c.cancel ? cancelled : core::Context::Background(), c.tool, c.args);
      // Non-fatal, so the remaining rows still run after one call wrongly succeeds.
      ADD_FAILURE() << "call succeeded";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.message(), c.want);
    }
  }
  // Covers all rows at once: no refusal may come after a handler has already received its
  // arguments.
  EXPECT_TRUE(behaviour.seen.empty());
}

TEST_F(Fixture, CancelledCallWrapsTheContextErrorAndCallsNothing) {
  core::Context ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  // Forgets requests recorded earlier, so the final check sees only what this call sends.
  appliance.sim().ClearRequests();
  try {
    registry.CallTool(ctx, "stop_app", Json{{"app_name", "web"}});
    FAIL() << "call succeeded";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.message(), "tool stop_app was not run: context canceled");
    // The message alone would not prove wrapping. Callers must also be able to recognise the
    // cancellation with core::Is.
    EXPECT_TRUE(core::Is(e, core::ErrCanceled));
  }
  EXPECT_TRUE(appliance.sim().Requests().empty());
}

// The same argument is treated in two ways. With stop_app, confirm=true is removed before
// validation and yields a preview; with start_app it stays and is refused as an unknown argument.
TEST_F(Fixture, LegacyConfirmIsStrippedOnlyForDestructiveTools) {
  // Destructive: confirm is removed and only changes the preview's wording.
  Json reply = core::Parse(call("stop_app", Json{{"app_name", "web"}, {"confirm", true}}));
  EXPECT_EQ(reply["status"], "confirmation_required");
  EXPECT_TRUE(reply["message"].get<std::string>().starts_with(
      "confirm=true no longer executes destructive tools: they need the confirmation_token returned with a "
      "preview. stop_app is a destructive operation"));
  // A reply with the right wording is not enough, the app must also not have been stopped.
  EXPECT_EQ(appliance.stops(), 0);

  // Write tool: confirm stays and argument validation judges it.
  EXPECT_EQ(callError("start_app", Json{{"app_name", "web"}, {"confirm", true}}),
            "invalid arguments for tool start_app: unknown argument \"confirm\" (valid arguments: app_name, "
            "dry_run); nothing was executed");
}

// A null optional counts as absent: {"name": null, "limit": 3} reaches the handler as {"limit":
// 3}.
TEST_F(Fixture, HandlerSeesArgumentsWithoutNullOptionals) {
  call("system_info", Json{{"name", nullptr}, {"limit", 3}});
  EXPECT_EQ(behaviour.last(), (Json{{"limit", 3}}));
}

TEST_F(Fixture, FaultBecomesInternalErrorAndRegistryStaysUsable) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector and copies each line, since a string_view need
  // not outlive the call.
  core::SetLogSink([&lines](std::string_view line) { lines.emplace_back(line); });
  behaviour.faulty = true;
  std::string err = callError("query_vms", Json::object());
  // Removed before the assertions. A failing ASSERT returns from the test at once and would leave
  // a sink that refers to a destroyed vector.
  core::SetLogSink(nullptr);

  EXPECT_EQ(err,
            "internal error in tool query_vms; the operation may not have completed, check the system state before "
            "retrying");
  // Fatal, because the next check indexes lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tool query_vms panicked: "), std::string::npos) << lines[0];

  behaviour.faulty = false;
  // The same tool answers normally again, so the fault left no lasting state in the registry.
  EXPECT_EQ(call("query_vms", Json::object()), "[]");
}

TEST_F(Fixture, ToolErrorsPassThroughUnchanged) {
  // A core::Error of a handler is an ordinary failure, not a fault.
  appliance.sim().SetHandler(
      "system.reboot", [](const Json&, uint64_t) -> Json { throw sim::MiddlewareError("EPERM", "not allowed", 1); });
  // The first call only previews and hands out the token. The second call presents it, which lets
  // the tool run and reach the failing middleware method.
  std::string token = core::Parse(call("system_reboot", Json::object()))["confirmation_token"];
  std::string err = callError("system_reboot", Json{{"confirmation_token", token}});
  EXPECT_NE(err.find("[EPERM]"), std::string::npos) << err;
  // The generic fault text would hide the middleware's error code from the caller.
  EXPECT_EQ(err.find("internal error"), std::string::npos) << err;
}

TEST_F(Fixture, ListToolsIsSortedAndFollowsPolicy) {
  // Asks the registry again on each use, so the same lambda shows the effect of every policy
  // change below.
  auto names = [this] {
    std::vector<std::string> out;
    for (const auto& t : registry.ListTools()) out.push_back(t.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"mystery_tool", "query_vms", "start_app", "stop_app", "system_info",
                                               "system_reboot", "upgrade_app"}));

  // query_vms is on both lists and the deny list wins, both in the listing and in the refusal
  // message further down.
  registry.SetPolicy(false, {"stop_app", "system_info", "query_vms"}, {"query_vms"}, false);
  EXPECT_EQ(names(), (std::vector<std::string>{"stop_app", "system_info"}));
  EXPECT_TRUE(registry.HasTool("query_vms"));  // denied, but registered
  EXPECT_FALSE(registry.HasTool("no_such_tool"));
  EXPECT_EQ(callError("query_vms", Json::object()),
            "tool query_vms is disabled by --deny-tools / VELMORA_MCP_DENY_TOOLS");
  EXPECT_EQ(callError("start_app", Json{{"app_name", "web"}}),
            "tool start_app is disabled: it is not in --allow-tools / VELMORA_MCP_ALLOW_TOOLS");

  // In read-only mode: read tools, and upgrade_app in its dry-run-only form.
  registry.SetPolicy(true, {}, {}, false);
  EXPECT_EQ(names(), (std::vector<std::string>{"query_vms", "system_info", "upgrade_app"}));
  for (const auto& t : registry.ListTools()) {
    if (t.name == "upgrade_app") {
      // The listed schema makes dry_run mandatory in this mode. The name comparison above already
      // proves that upgrade_app is present, so the loop cannot pass by finding nothing.
      EXPECT_EQ(t.inputSchema["required"], Json::array({"app_name", "dry_run"}));
    }
  }
}

// The read-only check comes before argument validation but lets a dry_run of the wrong type
// through to the boolean check. So a missing or false dry_run gets the read-only refusal, while
// dry_run=1 gets the type error.
TEST_F(Fixture, ReadOnlyModeAllowsOnlyDryRunsOfUpgradeApp) {
  registry.SetPolicy(true, {}, {}, false);
  const std::string refused =
      "tool upgrade_app was NOT executed: the server is running in read-only mode (--read-only / "
      "VELMORA_MCP_READ_ONLY), which allows only dry runs of upgrade_app; call it with dry_run=true to preview the "
      "change";
  EXPECT_EQ(callError("upgrade_app", Json{{"app_name", "web"}}), refused);
  EXPECT_EQ(callError("upgrade_app", Json{{"app_name", "web"}, {"dry_run", false}}), refused);
  EXPECT_EQ(callError("upgrade_app", Json{{"bogus", 1}}), refused);  // before argument validation
  EXPECT_EQ(callError("upgrade_app", Json{{"app_name", "web"}, {"dry_run", 1}}),
            "invalid arguments for tool upgrade_app: dry_run must be a JSON boolean (true or false); nothing was "
            "executed");
  EXPECT_EQ(core::Parse(call("upgrade_app", Json{{"app_name", "web"}, {"dry_run", true}})),
            (Json{{"app_name", "web"}, {"dry_run", true}}));

  // start_app takes dry_run as well, yet it is refused outright: accepting that argument does not
  // by itself earn a tool the dry-run exception.
  for (const char* tool : {"stop_app", "start_app", "mystery_tool"}) {
    EXPECT_EQ(callError(tool, Json{{"app_name", "web"}}),
              std::string("tool ") + tool +
                  " is disabled: the server is running in read-only mode (--read-only / VELMORA_MCP_READ_ONLY)");
  }
}

}  // namespace
}  // namespace toolstest

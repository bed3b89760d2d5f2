// The destructive-call gate: previews with confirmation tokens, execution
// with a valid token, refusals, blocked plans and require-human-confirm mode.
#include "tools/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mcp/types.h"
#include "registry_fixture.h"

namespace toolstest {
namespace {

const Json kStopWeb = Json{{"app_name", "web"}};

// Takes args by value, so a shared constant such as kStopWeb is left unchanged and can be sent
// again without a token.
Json withToken(Json args, const std::string& token) {
  args["confirmation_token"] = token;
  return args;
}

// The ReplyError of a call that must fail with one.
struct Refusal {
  std::string message;
  Json reply;
};

// Extends the shared fixture with two helpers: previewToken obtains a real token through a preview
// call, and replyError turns an expected refusal into its message and parsed body. Tests usually
// take a token, change something, then check both the refusal text and the stop counter, since
// wording alone would not prove that nothing ran.
class GateTest : public Fixture {
 protected:
  // Both unexpected outcomes, a success and an error of another type, are recorded with
  // ADD_FAILURE and yield an empty Refusal. The test then carries on instead of aborting, so the
  // comparisons that follow may fail too; the first recorded failure is the one to read.
  Refusal replyError(const std::string& name, const Json& args) {
    try {
      call(name, args);
    } catch (const core::Error& e) {
      const auto* re = core::As<mcp::ReplyError>(e);
      if (re == nullptr) {
        ADD_FAILURE() << "not a ReplyError: " << e.message();
        return {};
      }
      return {e.message(), core::Parse(re->Reply())};
    }
    ADD_FAILURE() << name << " succeeded";
    return {};
  }
  // Needs a call that ends in a preview: a blocked or failing plan throws out of call, and the
  // calling test fails there.
  std::string previewToken(const std::string& name, const Json& args) {
    return core::Parse(call(name, args))["confirmation_token"].get<std::string>();
  }
};

TEST_F(GateTest, FirstCallPreviewsAndIssuesToken) {
  // Empties the simulator's request log so that the app.stop check at the end looks at this call
  // alone.
  appliance.sim().ClearRequests();
  std::string text = call("stop_app", kStopWeb);
  Json reply = core::Parse(text);

  EXPECT_EQ(reply["status"], "confirmation_required");
  EXPECT_EQ(reply["tool"], "stop_app");
  EXPECT_EQ(reply["executed"], false);
  EXPECT_EQ(reply["dry_run"], true);
  EXPECT_EQ(reply["expires_in_seconds"], 300);
  EXPECT_EQ(reply["preview"]["current_state"], (Json{{"state", "RUNNING"}}));
  EXPECT_EQ(reply["confirmation_token"].get<std::string>().size(), 32u);
  EXPECT_EQ(reply["message"],
            "stop_app is a destructive operation and was NOT executed. Show the user the preview, ask them to "
            "explicitly approve it, and only then call stop_app again with exactly the same arguments plus "
            "confirmation_token. The token is single use, expires in 5 minutes and works only for these arguments; "
            "any change needs a new preview.");
  EXPECT_FALSE(reply.contains("error"));
  // Members in ascending key order, and the preview keeps its own order.
  EXPECT_LT(text.find("\"confirmation_token\""), text.find("\"dry_run\""));
  // The line break right after the tool name, with no comma between, means that tool is the last
  // member of its object.
  EXPECT_LT(text.find("\"status\": \"confirmation_required\""), text.find("\"tool\": \"stop_app\"\n"));
  EXPECT_LT(text.find("\"current_state\""), text.find("\"planned_actions\""));
  EXPECT_TRUE(appliance.sim().RequestsFor("app.stop").empty());
  EXPECT_TRUE(registry.IsConfirmationToken(reply["confirmation_token"].get<std::string>()));
}

TEST_F(GateTest, TokenExecutesOnceThenIsAnsweredWithFreshPreview) {
  std::string token = previewToken("stop_app", kStopWeb);
  EXPECT_EQ(core::Parse(call("stop_app", withToken(kStopWeb, token))), (Json{{"app", "web"}, {"stopped", true}}));
  EXPECT_EQ(appliance.stops(), 1);
  EXPECT_EQ(behaviour.last(), kStopWeb);  // the execute step sees no token
  EXPECT_FALSE(registry.IsConfirmationToken(token));

  // Replaying a spent token yields an error and a preview in one reply: the message explains the
  // rejection, while the body carries the status and a new token, so the client needs no separate
  // preview call.
  Refusal again = replyError("stop_app", withToken(kStopWeb, token));
  const std::string want =
      "stop_app: confirmation token rejected: it was already used; every token executes at most once; nothing was "
      "executed. A fresh preview and confirmation_token are attached: show the preview to the user and only after "
      "they approve it call stop_app again with the same arguments plus the new confirmation_token";
  EXPECT_EQ(again.message, want);
  EXPECT_EQ(again.reply["error"], want);
  EXPECT_EQ(again.reply["status"], "confirmation_required");
  EXPECT_NE(again.reply["confirmation_token"], token);
  EXPECT_EQ(appliance.stops(), 1);
}

TEST_F(GateTest, TokenIsBoundToArgumentsAndPlan) {
  // Other arguments spend the token.
  std::string token = previewToken("stop_app", kStopWeb);
  // The db app has to exist. For an absent app the plan is blocked, as with ghost in
  // BlockedPreviewIssuesNoToken, and the mismatch of arguments would not be what is reported.
  appliance.sim().SetApp(app("db", "RUNNING"));
  EXPECT_TRUE(replyError("stop_app", withToken(Json{{"app_name", "db"}}, token))
                  .message.starts_with("stop_app: confirmation token rejected: it was issued for different "
                                       "arguments; repeat the previewed call with exactly the same arguments;"));
  // Going back to the right arguments does not help, because the mismatched attempt has already
  // consumed the token.
  EXPECT_TRUE(replyError("stop_app", withToken(kStopWeb, token))
                  .message.starts_with("stop_app: confirmation token rejected: it was already used;"));

  // A change of the state the plan read spends it as well.
  token = previewToken("stop_app", kStopWeb);
  // The arguments stay the same here, so the rejection can come only from the plan, which was
  // built while web was RUNNING and is now rebuilt with STOPPED.
  appliance.sim().SetApp(app("web", "STOPPED"));
  EXPECT_TRUE(replyError("stop_app", withToken(kStopWeb, token))
                  .message.starts_with("stop_app: confirmation token rejected: it was issued for a different planned "
                                       "operation (the system state changed since the preview);"));

  // dry_run and member order do not change the arguments hash.
  token = previewToken("stop_app", Json{{"dry_run", false}, {"app_name", "web"}});
  // The preview was asked for with dry_run false and the members in another order, and the token
  // is redeemed with app_name alone. The count of one also shows that the three refused calls
  // above stopped nothing.
  call("stop_app", withToken(kStopWeb, token));
  EXPECT_EQ(appliance.stops(), 1);
}

TEST_F(GateTest, DryRunWithTokenOnlyPreviewsAndKeepsToken) {
  std::string token = previewToken("stop_app", kStopWeb);
  appliance.sim().ClearRequests();
  // dry_run wins over a valid token: the call previews again, sends no app.stop and leaves the
  // token redeemable.
  Json dry = core::Parse(call("stop_app", withToken(Json{{"app_name", "web"}, {"dry_run", true}}, token)));
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["executed"], false);
  EXPECT_TRUE(appliance.sim().RequestsFor("app.stop").empty());
  EXPECT_TRUE(registry.IsConfirmationToken(token));
}

TEST_F(GateTest, UnknownOrMalformedTokenIsRefused) {
  // Has the 32 characters of an issued token, so the refusal is about a token the registry does
  // not know rather than a value of the wrong type.
  Refusal r = replyError("stop_app", withToken(kStopWeb, "0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(
      r.message.starts_with("stop_app: confirmation token rejected: it is unknown (it was not issued by "
                            "this server, or it expired and was removed, or the server restarted);"))
      << r.message;
  // The schema declares the token a text, so argument validation refuses a number first.
  Json numeric = kStopWeb;
  numeric["confirmation_token"] = 42;
  EXPECT_EQ(callError("stop_app", numeric),
            "invalid arguments for tool stop_app: confirmation_token must be a string; nothing was executed");
  EXPECT_EQ(appliance.stops(), 0);
}

TEST_F(GateTest, ToolWithoutDryRunGetsReplyWithoutPreview) {
  Json reply = core::Parse(call("system_reboot", Json::object()));
  EXPECT_FALSE(reply.contains("preview"));
  EXPECT_FALSE(reply.contains("dry_run"));
  EXPECT_EQ(behaviour.reboots, 0);
  // A missing preview does not weaken the gate: the first call still runs nothing and hands out a
  // token, and the reboot happens only when that token comes back.
  call("system_reboot", withToken(Json::object(), reply["confirmation_token"]));
  EXPECT_EQ(behaviour.reboots, 1);
}

TEST_F(GateTest, BlockedPreviewIssuesNoToken) {
  struct Case {
    std::string app;
    std::vector<std::string> warnings;
    std::string reason;
  };
  // Two sources of a block: ghost is refused because the app does not exist, web because of a
  // warning with the BLOCKED: prefix. The prefix and the surrounding spaces are cut, so "BLOCKED:
  // the pool is degraded " is reported as "the pool is degraded".
  const std::vector<Case> cases = {
      {"ghost", {}, "application ghost does not exist"},
      {"web", {"BLOCKED:  the pool is degraded "}, "the pool is degraded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    behaviour.stopWarnings = c.warnings;
    Refusal r = replyError("stop_app", Json{{"app_name", c.app}});
    const std::string want = "stop_app cannot proceed: " + c.reason +
                             "; nothing was executed and no confirmation token was issued. Do not ask the user to "
                             "confirm this call; resolve the problem shown in the preview first";
    EXPECT_EQ(r.message, want);
    EXPECT_EQ(r.reply["status"], "blocked");
    EXPECT_EQ(r.reply["error"], want);
    EXPECT_FALSE(r.reply.contains("confirmation_token"));
  }
  EXPECT_EQ(appliance.stops(), 0);
}

TEST_F(GateTest, BlockedWarningAfterValidTokenRefusesExecution) {
  // The plan hash does not cover warnings: the token stays valid, but a
  // reason that appears only by confirmation time still stops the call.
  std::string token = previewToken("stop_app", kStopWeb);
  // Set after the preview on purpose. Had the warning been there earlier, the preview would have
  // been blocked and no token issued.
  behaviour.stopWarnings = {"BLOCKED: a replication is writing to the app's dataset"};
  Refusal r = replyError("stop_app", withToken(kStopWeb, token));
  // The message is the bare reason, without the "stop_app cannot proceed" sentence that a block at
  // preview time gets.
  EXPECT_EQ(r.message, "a replication is writing to the app's dataset");
  EXPECT_EQ(r.reply["status"], "blocked");
  EXPECT_EQ(appliance.stops(), 0);
  EXPECT_FALSE(registry.IsConfirmationToken(token));  // spent
}

TEST_F(GateTest, MissingSummaryRefusesBeforeAnyToken) {
  // Without a summary the user would have nothing to approve, so the first call fails outright
  // instead of returning a preview with a token.
  behaviour.stopSummary = false;
  EXPECT_EQ(callError("stop_app", kStopWeb),
            "stop_app was NOT executed: missing confirmation summary; nothing was executed");
}

TEST_F(GateTest, PlanErrorIsWrapped) {
  // Replaces the handler for the query that the stop_app plan depends on, so planning itself
  // fails.
  appliance.sim().SetHandler(
      "app.query", [](const Json&, uint64_t) -> Json { throw sim::MiddlewareError("EFAULT", "query broke", 14); });
  // Sends the failing query directly through the client to learn the exact error text. The
  // expectation below then checks just the wrapping and does not depend on how the client words
  // its errors.
  std::string apiError;
  try {
    appliance.client().Call(core::Context::Background(), "app.query",
                            Json::array({Json::array({Json::array({"name", "=", "web"})})}));
  } catch (const core::Error& e) {
    apiError = e.message();
  }
  // Guards the comparison below: an empty text would mean that the direct query did not fail and
  // that the expected string is meaningless.
  ASSERT_NE(apiError, "");
  EXPECT_EQ(callError("stop_app", kStopWeb), "stop_app was NOT executed: " + apiError + "; nothing was executed");
}

TEST_F(GateTest, RequireHumanConfirmRefusesTokensWithoutElicitation) {
  // The token is issued before the policy changes, so it is valid when the stricter mode starts.
  // The refusal below therefore comes from the mode and not from the token.
  std::string token = previewToken("stop_app", kStopWeb);
  // The last argument switches on the mode that requires a human confirmation; both calls below
  // then get the same refusal, with or without a token.
  registry.SetPolicy(false, {}, {}, true);
  const std::string want =
      "stop_app was NOT executed: this server was started with --require-human-confirm / "
      "VELMORA_MCP_REQUIRE_HUMAN_CONFIRM, which requires a client that supports MCP form elicitation; nothing was "
      "executed";
  EXPECT_EQ(callError("stop_app", kStopWeb), want);
  EXPECT_EQ(callError("stop_app", withToken(kStopWeb, token)), want);
  EXPECT_EQ(appliance.stops(), 0);
  EXPECT_TRUE(registry.IsConfirmationToken(token));  // neither redeemed nor replaced
}

TEST_F(GateTest, ConcurrentRedemptionsExecuteOnce) {
  std::string token = previewToken("system_reboot", Json::object());
  constexpr int kThreads = 8;
  std::atomic<int> ok{0}, rejected{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // Capturing by reference works because the threads are joined before the locals go out of
    // scope. Errors are caught inside the thread, since an exception leaving a thread function
    // ends the whole process.
    threads.emplace_back([&] {
      try {
        call("system_reboot", withToken(Json::object(), token));
        ok++;
      } catch (const core::Error& e) {
        // Other kinds of error are not counted, so one of them would leave the total below eight
        // and fail the test. The expected split is one execution and seven rejections.
        if (core::As<mcp::ReplyError>(e) != nullptr) rejected++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(rejected, kThreads - 1);
  EXPECT_EQ(behaviour.reboots, 1);
}

// Builds its own registry instead of using the fixture, because the clock has to be passed to the
// constructor. Time is a fixed start plus a minute counter, so the test can jump to the expiry
// without waiting.
TEST(GateClock, ExpiredTokenIsRefusedAndForgotten) {
  Appliance appliance;
  Behaviour behaviour;
  std::atomic<int64_t> minutes{0};
  const core::TimePoint start = core::Clock::now();
  tools::Registry r(&appliance.client(), nullptr, [&] { return start + std::chrono::minutes(minutes.load()); });
  addTestTools(r, behaviour);
  r.applySafety();
  auto call = [&r](const Json& args) { return r.CallTool(core::Context::Background(), "system_reboot", args).Text(); };
  // A call that unexpectedly succeeds returns "executed", which fails the starts_with checks
  // instead of passing unnoticed.
  auto refusal = [&call](const Json& args) {
    try {
      call(args);
    } catch (const core::Error& e) {
      return e.message();
    }
    return std::string("executed");
  };

  std::string token = core::Parse(call(Json::object()))["confirmation_token"];
  // Exactly the lifetime: 5 minutes equal the 300 seconds announced in the preview, so a token of
  // that age already counts as expired.
  minutes = 5;
  EXPECT_FALSE(r.IsConfirmationToken(token));
  EXPECT_TRUE(refusal(withToken(Json::object(), token))
                  .starts_with("system_reboot: confirmation token rejected: it expired; tokens are valid for 5m0s;"));
  // The order of the two refusals matters. The first still finds the entry and can say that it
  // expired; it also removes it, so the same token is unknown the second time.
  EXPECT_TRUE(refusal(withToken(Json::object(), token))
                  .starts_with("system_reboot: confirmation token rejected: it is unknown"));
  EXPECT_EQ(behaviour.reboots, 0);
}

TEST(BlockedReasons, ReadsBlockedThenBlockedWarnings) {
  struct Case {
    std::string reply;
    std::vector<std::string> want;
  };
  // In the first row " a " is trimmed, the second "a" and "BLOCKED:b" are dropped as duplicates, 3
  // is no text, the lower-case prefix does not count and the empty reason is skipped, which leaves
  // a, b, c. In the second row a blocked member that is not a list makes the whole result empty,
  // even though a valid warning follows.
  const std::vector<Case> cases = {
      {R"({"blocked": [" a ", "b", "a", 3], "warnings": ["BLOCKED: c", "BLOCKED:b", "blocked: d", "BLOCKED:  "]})",
       {"a", "b", "c"}},
      {R"({"blocked": "a", "warnings": ["BLOCKED: c"]})", {}},
      {R"({"warnings": {"x": 1}})", {}},
      {"not json", {}},
      {R"(["BLOCKED: x"])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(tools::blockedReasons(c.reply), c.want);
  }
}

}  // namespace
}  // namespace toolstest

// Human confirmation by form elicitation: the prompt, and the answers that
// execute or refuse a destructive call.
#include "tools/elicit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "registry_fixture.h"

namespace toolstest {
namespace {

// The usual arguments. An answer has to repeat the ones its prompt was issued for, so prompts and
// answers share this value.
const Json kStopWeb = Json{{"app_name", "web"}};

// A client that can show a form but has not answered one. A call with it gets a prompt back and
// executes nothing.
mcp::Elicitation formClient() {
  mcp::Elicitation e;
  e.supportsForm = true;
  return e;
}

// The follow-up call: the state from the prompt together with what the user did. Both action and
// approved matter, because accepting the form without ticking approval must not execute.
mcp::Elicitation answer(const std::string& state, std::string action, bool approved) {
  mcp::Elicitation e = formClient();
  e.requestState = state;
  e.hasResponse = true;
  e.action = std::move(action);
  e.approved = approved;
  return e;
}

class ElicitTest : public Fixture {
 protected:
  mcp::ElicitResult elicit(const Json& args, const mcp::Elicitation& e, const std::string& tool = "stop_app") {
    return registry.CallToolElicit(core::Context::Background(), tool, args, e);
  }
  // Returns the message of the error the call must throw. A call that succeeds is recorded as a
  // test failure and gives an empty string.
  std::string elicitError(const Json& args, const mcp::Elicitation& e, const std::string& tool = "stop_app") {
    try {
      mcp::ElicitResult r = elicit(args, e, tool);
      ADD_FAILURE() << "succeeded: " << r.reply.Text();
    } catch (const core::Error& err) {
      return err.message();
    }
    return "";
  }
  // Starts an elicitation and returns its state.
  std::string prompt(const Json& args = kStopWeb) {
    mcp::ElicitResult r = elicit(args, formClient());
    EXPECT_TRUE(r.reply.Text().empty());
    EXPECT_TRUE(r.prompt);
    // The checks above do not stop the helper, so a missing prompt must not be dereferenced here.
    return r.prompt ? r.prompt->state : "";
  }
};

// The first call returns a prompt and no reply text. The message is built from the plan: target,
// summary, facts and warnings, then the fixed closing words.
TEST_F(ElicitTest, FirstCallAsksWithThePlanSummary) {
  mcp::ElicitResult r = elicit(kStopWeb, formClient());
  ASSERT_TRUE(r.prompt);
  EXPECT_EQ(r.reply.Text(), "");
  EXPECT_EQ(r.prompt->message,
            "Confirm destructive operation stop_app.\n"
            "\n"
            "Target: web\n"
            "\n"
            "This will: Stop an application\n"
            "\n"
            "Facts:\n"
            "- app: \"web\"\n"
            "- state: \"RUNNING\"\n"
            "\n"
            "Warnings:\n"
            "- The application is unavailable until it is started again\n"
            "\n"
            "Nothing is executed unless you accept and set approved=true. The prompt is valid for 5 minutes. A "
            "decline, cancel, or expiry executes nothing.");
  // As long as a confirmation token, so the length does not tell the two apart.
  EXPECT_EQ(r.prompt->state.size(), 32u);
  EXPECT_FALSE(registry.IsConfirmationToken(r.prompt->state));  // a state is not a token
  // What a client that never answers gets, and when.
  EXPECT_EQ(r.prompt->validFor, std::chrono::minutes(5));
  EXPECT_EQ(r.prompt->expired,
            "stop_app was NOT executed: the confirmation prompt expired; prompts are valid for 5 minutes; nothing was "
            "executed");
  // Asking must not touch the appliance.
  EXPECT_EQ(appliance.stops(), 0);
}

// The answering call repeats the arguments and adds the state. The second, identical answer is
// refused and the stop count stays at 1.
TEST_F(ElicitTest, ApprovedAnswerExecutesOnce) {
  std::string state = prompt();
  mcp::ElicitResult r = elicit(kStopWeb, answer(state, "accept", true));
  EXPECT_FALSE(r.prompt);
  EXPECT_EQ(core::Parse(r.reply.Text()), (Json{{"app", "web"}, {"stopped", true}}));
  EXPECT_EQ(appliance.stops(), 1);

  EXPECT_EQ(elicitError(kStopWeb, answer(state, "accept", true)),
            "stop_app was NOT executed: the confirmation prompt was already used; it executes at most once; nothing "
            "was executed");
  EXPECT_EQ(appliance.stops(), 1);
}

// Whatever the answer, the state is spent. A declined prompt cannot be turned into an approval by
// sending a second answer with the same state.
TEST_F(ElicitTest, OtherAnswersExecuteNothingAndSpendTheState) {
  struct Case {
    std::string name;
    mcp::Elicitation e;
    std::string want;
  };
  // Gets a state below but no answer, which is reported as incomplete.
  mcp::Elicitation incomplete = formClient();
  mcp::Elicitation malformed = answer("", "accept", false);
  // The response error takes precedence: an accept without approval would otherwise be reported as
  // not approved.
  malformed.responseErr = core::Error("unexpected elicitation response");
  // The states are empty here and filled in by the loop. In the "other action" row approved is
  // true, yet the unknown action is refused, and its line break is escaped in the message.
  std::vector<Case> cases = {
      {"decline", answer("", "decline", false), "the user declined the confirmation prompt"},
      {"cancel", answer("", "cancel", false), "the confirmation prompt was cancelled"},
      {"not approved", answer("", "accept", false), "the confirmation was not approved"},
      {"other action", answer("", "maybe\n", true), "the confirmation prompt failed (action \"maybe\\n\")"},
      {"malformed", malformed, "the confirmation prompt failed (unexpected elicitation response)"},
      {"incomplete", incomplete, "the confirmation prompt was incomplete"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new prompt per case, as the case before has spent its own.
    c.e.requestState = prompt();
    EXPECT_EQ(elicitError(kStopWeb, c.e), "stop_app was NOT executed: " + c.want + "; nothing was executed");
    EXPECT_EQ(elicitError(kStopWeb, answer(c.e.requestState, "accept", true)),
              "stop_app was NOT executed: the confirmation prompt was already used; it executes at most once; "
              "nothing was executed");
  }
  EXPECT_EQ(appliance.stops(), 0);
}

TEST_F(ElicitTest, AnswerForOtherArgumentsIsRefused) {
  // The db app exists, so a missing app cannot be what stops the call.
  appliance.sim().SetApp(app("db", "RUNNING"));
  std::string state = prompt();
  EXPECT_EQ(elicitError(Json{{"app_name", "db"}}, answer(state, "accept", true)),
            "stop_app was NOT executed: the confirmation prompt was issued for different arguments; repeat the "
            "previewed call with exactly the same arguments; nothing was executed");
  // The right arguments no longer help: the mismatch spent the state.
  EXPECT_EQ(elicitError(kStopWeb, answer(state, "accept", true)),
            "stop_app was NOT executed: the confirmation prompt was already used; it executes at most once; nothing "
            "was executed");
}

TEST_F(ElicitTest, TokenAndStateAreNotInterchangeable) {
  // A plain call without a token returns a preview that holds the token.
  std::string token = core::Parse(call("stop_app", kStopWeb))["confirmation_token"];
  EXPECT_EQ(elicitError(kStopWeb, answer(token, "accept", true)),
            "stop_app was NOT executed: the confirmation prompt is unknown (it was not issued by this server, or it "
            "expired and was removed, or the server restarted); nothing was executed");

  std::string state = prompt();
  Json args = kStopWeb;
  // The other direction: a prompt state sent as a token is unknown to the token check.
  args["confirmation_token"] = state;
  std::string err = callError("stop_app", args);
  EXPECT_TRUE(err.starts_with("stop_app: confirmation token rejected: it is unknown")) << err;
  EXPECT_EQ(appliance.stops(), 0);
}

// A token that does not match does not fail the call of a client that supports forms. The user is
// asked instead, and the real token is left unspent.
TEST_F(ElicitTest, FormClientWithWrongTokenIsAsked) {
  std::string token = core::Parse(call("stop_app", kStopWeb))["confirmation_token"];
  Json args = kStopWeb;
  args["confirmation_token"] = token + "0";  // not this token: the real one stays live
  EXPECT_TRUE(elicit(args, formClient()).prompt);
  EXPECT_TRUE(registry.IsConfirmationToken(token));
  EXPECT_EQ(appliance.stops(), 0);
}

TEST_F(ElicitTest, RequireHumanConfirmAsksFormClients) {
  // With the last argument true, a client with a form can still confirm, and its approved answer
  // executes.
  registry.SetPolicy(false, {}, {}, true);
  std::string state = prompt();
  EXPECT_EQ(core::Parse(elicit(kStopWeb, answer(state, "accept", true)).reply.Text())["stopped"], true);
}

// The old confirm=true does not execute the call. The user is asked as usual, with a sentence in
// front that explains why.
TEST_F(ElicitTest, LegacyConfirmPrefixesThePrompt) {
  mcp::ElicitResult r = elicit(Json{{"app_name", "web"}, {"confirm", true}}, formClient());
  ASSERT_TRUE(r.prompt);
  EXPECT_TRUE(r.prompt->message.starts_with(
      "confirm=true no longer executes destructive tools. Confirm destructive operation stop_app.\n"));
}

TEST_F(ElicitTest, PromptTextIsRedacted) {
  // Warnings reach the prompt from the plan, so a secret in one would be shown to the user unless
  // the finished text is redacted.
  behaviour.stopWarnings = {"WARNING: the app config holds password=hunter2"};
  mcp::ElicitResult r = elicit(kStopWeb, formClient());
  ASSERT_TRUE(r.prompt);
  EXPECT_EQ(r.prompt->message.find("hunter2"), std::string::npos) << r.prompt->message;
  EXPECT_NE(r.prompt->message.find("[REDACTED]"), std::string::npos) << r.prompt->message;
}

// Without a plan there is nothing to show the user, so the call is refused instead of asking for a
// blind approval.
TEST_F(ElicitTest, ToolWithoutPlanCannotBeConfirmedByElicitation) {
  EXPECT_EQ(elicitError(Json::object(), formClient(), "system_reboot"),
            "system_reboot was NOT executed: missing confirmation summary; nothing was executed");
}

TEST_F(ElicitTest, BlockedWarningAfterApprovalRefusesExecution) {
  std::string state = prompt();
  // Set after the prompt was issued, so it takes effect only because the plan is built again when
  // the answer arrives. Approval does not override a block.
  behaviour.stopWarnings = {"BLOCKED: the app is being upgraded"};
  try {
    elicit(kStopWeb, answer(state, "accept", true));
    FAIL() << "executed";
  } catch (const core::Error& e) {
    // The BLOCKED: prefix is removed, and the usual "was NOT executed" wording is not added. The
    // error is also a ReplyError, unlike a plain core::Error.
    EXPECT_EQ(e.message(), "the app is being upgraded");
    EXPECT_NE(core::As<mcp::ReplyError>(e), nullptr);
  }
  EXPECT_EQ(appliance.stops(), 0);
}

// Eight threads send the same approved answer. One executes and seven are told that the state was
// already used.
TEST_F(ElicitTest, ConcurrentAnswersExecuteOnce) {
  std::string state = prompt();
  constexpr int kThreads = 8;
  std::atomic<int> ok{0}, used{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      try {
        elicit(kStopWeb, answer(state, "accept", true));
        ok++;
      } catch (const core::Error& e) {
        // Another error would count in neither total, so the sum below would fall short and show
        // it.
        if (e.message().find("already used") != std::string::npos) used++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(used, kThreads - 1);
  EXPECT_EQ(appliance.stops(), 1);
}

// The target is the first usable text in this order: the plan's target name, the call's arguments,
// the plan's parameters. Blank texts and values that are not text are passed over, and the result
// is trimmed.
TEST(ElicitationTarget, FallsBackToArgumentsThenPlanParameters) {
  struct Case {
    std::string name;
    std::string targetName;
    Json args;
    std::vector<Json> params;
    std::string want;
  };
  // In the second row the number 7 and the blank app_name are skipped, so " web " gives "web". In
  // the third the bare text "x" is not taken, but the name inside the object is. The last row has
  // just numbers and gives an empty target.
  const std::vector<Case> cases = {
      {"plan target", " pool1 ", Json{{"app_name", "web"}}, {}, "pool1"},
      {"argument", "", Json{{"id", 7}, {"app_name", "  "}, {"name", " web "}}, {}, "web"},
      {"parameter", "", Json::object(), {Json("x"), Json{{"name", "tank/data"}}}, "tank/data"},
      {"none", "", Json{{"id", 7}}, {Json(3)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools::writePlan plan;
    plan.targetName = c.targetName;
    plan.callParams = c.params;
    EXPECT_EQ(tools::elicitationTargetAndWarnings(Json(), &plan, c.args).target, c.want);
  }
  // Without a plan the preview's warnings are listed, unless they are not all texts.
  EXPECT_EQ(tools::elicitationTargetAndWarnings(Json::parse(R"({"warnings": ["w1", "w2"]})"), nullptr, Json::object())
                .warnings,
            (std::vector<std::string>{"w1", "w2"}));
  // One entry that is not text discards the whole list, including the valid "w1".
  EXPECT_TRUE(tools::elicitationTargetAndWarnings(Json::parse(R"({"warnings": ["w1", 2]})"), nullptr, Json::object())
                  .warnings.empty());
  // With no plan and no preview the sections for target, facts and warnings are left out, headings
  // included.
  EXPECT_EQ(tools::elicitationMessage("t", Json(), nullptr, Json::object(), false),
            "Confirm destructive operation t.\n\nNothing is executed unless you accept and set approved=true. The "
            "prompt is valid for 5 minutes. A decline, cancel, or expiry executes nothing.");
}

}  // namespace
}  // namespace toolstest

/*
 * Checks how a write plan is previewed, hashed, refused and sent, and how the helpers around it
 * shorten text, format confirmation facts and read job ids. The plan tests start from the same
 * small stop plan and change a few members, so a difference in the output comes from those
 * members. Previews are mostly compared as exact text, which makes member order, indentation and
 * omitted members part of what is checked. Sending is tested with a caller that records the
 * request instead of connecting to anything.
 */
#include "tools/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "internal/core/json.h"
#include "mcp/types.h"

namespace tools {
namespace {

// Sets neither parameter names nor a target name, explicit actions, state or summary. Tests that
// expect a default therefore rely on these members staying unset here.
writePlan stopPlan() {
  writePlan p;
  p.tool = "stop_app";
  p.method = "app.stop";
  p.callParams = {core::Json("web")};
  p.description = "Stop the application";
  p.operation = "stop";
  return p;
}

// With no explicit actions, one step is built from the plan, and its target falls back to the
// method. An unset state still appears as null, while empty warnings and unset requirements are
// left out. The only parameter is a text without a name, so it is masked.
TEST(DryRunTest, MinimalPlanShowsOnlyTheAlwaysPresentMembers) {
  EXPECT_EQ(marshalDryRun(stopPlan()), R"({
  "tool": "stop_app",
  "current_state": null,
  "planned_actions": [
    {
      "step": 1,
      "description": "Stop the application",
      "operation": "stop",
      "target": "app.stop",
      "details": [
        "[REDACTED]"
      ]
    }
  ],
  "dry_run": true,
  "executed": false
})");
}

TEST(DryRunTest, FullPlanShowsEveryMemberInFieldOrder) {
  writePlan p = stopPlan();
  // The state members are given out of order and come out sorted by key; the masking of api_key
  // depends on the key, not on the value.
  p.currentState = core::Json{{"state", "RUNNING"}, {"name", "web"}, {"api_key", "k-123"}};
  p.warnings = {"the app <web> stops serving"};
  // Unset and empty members of the requirements are omitted from the preview, as is the empty last
  // member of the estimated time below.
  p.requirements = Requirements{std::nullopt, 1024, {}, {"app is running"}};
  p.estimatedTime = EstimatedTime{5, 30, ""};
  // The outer blanks of the headline and the blank second fact are still in the plan's summary;
  // they disappear when the preview is made.
  p.confirmSummary = newConfirmSummary("  Stop an application ", {confirmFact("app", "web"), "   "});
  EXPECT_EQ(marshalDryRun(p), R"({
  "tool": "stop_app",
  "current_state": {
    "api_key": "[REDACTED]",
    "name": "web",
    "state": "RUNNING"
  },
  "planned_actions": [
    {
      "step": 1,
      "description": "Stop the application",
      "operation": "stop",
      "target": "app.stop",
      "details": [
        "[REDACTED]"
      ]
    }
  ],
  "warnings": [
    "the app \u003cweb\u003e stops serving"
  ],
  "requirements": {
    "memory_bytes": 1024,
    "conditions": [
      "app is running"
    ]
  },
  "estimated_time": {
    "min_seconds": 5,
    "max_seconds": 30
  },
  "dry_run": true,
  "executed": false,
  "confirm_summary": {
    "headline": "Stop an application",
    "facts": [
      "app: \"web\""
    ]
  }
})");
  // The plan's own summary is left as it was.
  EXPECT_EQ(p.confirmSummary->headline, "  Stop an application ");
}

// Names decide what can be shown. A named value is masked when its name marks it as secret, but a
// positional text has no name to judge by, so a non-empty one is masked at any depth. Numbers,
// booleans, null and empty texts stay readable.
TEST(DryRunTest, SynthesizedDetailsHideSecretsAndPositionalTexts) {
  struct Case {
    std::string name;
    std::vector<std::string> paramNames;
    std::vector<core::Json> params;
    std::string want;  // compact details
  };
  // Parameters with names become one object, so with id given twice the value 2 replaces 1.
  // Without names they stay a list, except that a single object parameter is shown as that object
  // and not as a list of one. An object keeps its readable members in either position.
  const std::vector<Case> cases = {
      {"named", {"name", "password"}, {"svc", "hunter2"}, R"({"name":"svc","password":"[REDACTED]"})"},
      {"later duplicate name wins", {"id", "id"}, {1, 2}, R"({"id":2})"},
      {"positional", {}, {"svc", 5, ""}, R"(["[REDACTED]",5,""])"},
      {"nested lists",
       {},
       {core::Json::array({"a", core::Json::array({"b", true})}), nullptr},
       R"([["[REDACTED]",["[REDACTED]",true]],null])"},
      {"single object", {}, {core::Json{{"secret", "x"}, {"b", 1}}}, R"({"b":1,"secret":"[REDACTED]"})"},
      {"object among others", {}, {core::Json{{"password", "x"}}, "y"}, R"([{"password":"[REDACTED]"},"[REDACTED]"])"},
      {"no parameters", {}, {}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writePlan p = stopPlan();
    p.paramNames = c.paramNames;
    p.callParams = c.params;
    std::vector<PlannedAction> actions = plannedActions(&p);
    // Stops the test here on a wrong count, because the next line indexes the first action.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(core::EncodeCompact(actions[0].details), c.want);
  }
}

TEST(DryRunTest, ExplicitActionsAreShownAsGivenWithRedactedDetails) {
  writePlan p = stopPlan();
  // An empty list that was set means no steps at all. It differs from leaving the actions unset,
  // which makes plannedActions build a step from the method and parameters.
  p.actions = std::vector<PlannedAction>{};
  EXPECT_TRUE(plannedActions(&p).empty());
  // The first action has null details, which drops the member from the output; the second shows
  // that explicit details are still masked by key.
  p.actions = std::vector<PlannedAction>{{1, "Stop", "stop", "web", nullptr},
                                         {2, "Wipe", "delete", "web", core::Json{{"token", "t"}}}};
  EXPECT_EQ(core::EncodeCompact(ToJson(dryRunResult(p)).at("planned_actions")),
            R"([{"step":1,"description":"Stop","operation":"stop","target":"web"},)"
            R"({"step":2,"description":"Wipe","operation":"delete","target":"web","details":{"token":"[REDACTED]"}}])");
}

// Names are optional, but once given there must be one for each parameter: no names with one
// parameter is fine, two names with three parameters is an error. The preview and the hash must
// both fail, with the same message.
TEST(DryRunTest, MismatchedParamNamesCannotBePreviewedOrHashed) {
  writePlan p = stopPlan();
  p.paramNames = {"a", "b"};
  p.callParams = {1, 2, 3};
  const std::string want = "ParamNames has 2 entries, CallParams has 3";
  for (auto step : std::vector<std::function<void()>>{[&] { marshalDryRun(p); }, [&] { planHash(&p); }}) {
    try {
      step();
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
  // A blocked plan with the fault is still refused, with a plain error.
  p.blocked = {"pool is degraded"};
  // The refusal normally carries a preview, which cannot be built for this plan. The handlers tell
  // the two outcomes apart: a ReplyError would mean a preview was made, while the plain error must
  // still give the blocking reason.
  try {
    blockedReply(&p);
    FAIL() << "not refused";
  } catch (const mcp::ReplyError&) {
    FAIL() << "a reply was built";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "pool is degraded");
  }
}

TEST(BlockedReplyTest, BlockedPlanIsRefusedWithItsDryRun) {
  writePlan p = stopPlan();
  EXPECT_NO_THROW(blockedReply(nullptr));
  EXPECT_NO_THROW(blockedReply(&p));
  // The reasons are joined with a semicolon for the error text but stay separate entries in the
  // reply. The reply lists no planned actions, although the same plan unblocked would show one
  // step.
  p.blocked = {"app is being upgraded", "pool is read-only"};
  try {
    blockedReply(&p);
    FAIL() << "not refused";
  } catch (const mcp::ReplyError& e) {
    EXPECT_STREQ(e.what(), "app is being upgraded; pool is read-only");
    EXPECT_EQ(e.Reply(), R"({
  "status": "blocked",
  "tool": "stop_app",
  "current_state": null,
  "planned_actions": [],
  "blocked": [
    "app is being upgraded",
    "pool is read-only"
  ],
  "dry_run": true,
  "executed": false
})");
  }
}

TEST(BlockedReplyTest, BlockedWarningRefusesLikeABlockedEntry) {
  writePlan p = stopPlan();
  // After the prefix and the outer blanks are removed, the last two warnings give the same reason,
  // so it is reported once. The first warning adds no reason.
  p.warnings = {"WARNING: the app has users", "BLOCKED:  the pool is offline ", "BLOCKED: the pool is offline"};
  try {
    blockedReply(&p);
    FAIL() << "not refused";
  } catch (const mcp::ReplyError& e) {
    // The reasons are trimmed and listed once, and the preview says blocked.
    EXPECT_STREQ(e.what(), "the pool is offline");
    const core::Json reply = core::Parse(e.Reply());
    EXPECT_EQ(reply["status"], "blocked");
    EXPECT_EQ(reply["blocked"], core::Json::array({"the pool is offline"}));
    EXPECT_EQ(reply["planned_actions"], core::Json::array());
  }
  // "BLOCKED" inside a warning, or without its colon, is only a warning.
  p.warnings = {"WARNING: BLOCKED: not at the start", "BLOCKED without a colon"};
  EXPECT_NO_THROW(blockedReply(&p));
}

// An absent plan has a fixed digest that a real plan must not share. Data read while planning
// affects the hash through bind, so a value that should invalidate an earlier confirmation has to
// be put there.
TEST(PlanHashTest, AbsentPlanHashesToZeroAndBindCounts) {
  EXPECT_EQ(planHash(nullptr), kZeroDigest);
  writePlan p = stopPlan();
  const Digest plain = planHash(&p);
  EXPECT_NE(plain, kZeroDigest);
  p.bind = core::Json{{"version", "1.2"}};
  EXPECT_NE(planHash(&p), plain);
  p.result = core::Json{{"anything", 1}};  // not part of the hash
  p.warnings = {"w"};
  // The expected digest is computed from the method, the parameters and bind alone. Equality shows
  // that the tool name, description and operation do not enter the hash either.
  EXPECT_EQ(planHash(&p), confirmationPlanHashBound("app.stop", {core::Json("web")}, core::Json{{"version", "1.2"}}));
}

TEST(RequireConfirmSummaryTest, RefusesPlansWithoutAHeadline) {
  writePlan noSummary = stopPlan();
  writePlan blank = stopPlan();
  // A fact does not make up for a blank headline; this plan is refused with the same text as a
  // null plan or one without a summary.
  blank.confirmSummary = newConfirmSummary(" \t ", {"app: \"web\""});
  const std::string want = "stop_app was NOT executed: missing confirmation summary; nothing was executed";
  for (const writePlan* p : std::vector<const writePlan*>{nullptr, &noSummary, &blank}) {
    try {
      requireConfirmSummary("stop_app", p);
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
  writePlan ok = stopPlan();
  ok.confirmSummary = newConfirmSummary("Stop an application");
  EXPECT_NO_THROW(requireConfirmSummary("stop_app", &ok));
}

TEST(ConfirmSummaryTest, DisplayCutsFactsToTheBudget) {
  const std::string k1000(1000, 'k');
  struct Case {
    std::string name;
    std::string headline;
    std::vector<std::string> facts;
    std::vector<std::string> want;
  };
  // The headline counts towards the budget: one of 2048 bytes leaves no room even for a fact of
  // one byte. In the second case the third fact keeps 18 bytes before the dots. In the last case
  // byte 18 would be the first half of a two-byte character, so the cut moves back to 17: 11
  // letters and three whole characters. Dropping blank facts adds no closing notice.
  const std::vector<Case> cases = {
      {"all fit", "H", {k1000, k1000}, {k1000, k1000}},
      {"one more does not fit",
       "H",
       {k1000, k1000, k1000},
       {k1000, k1000, std::string(18, 'k') + "...", std::string(kMoreChangesNotShown)}},
      {"blank facts only", "H", {" ", "", "\n"}, {}},
      {"headline fills the budget", std::string(2048, 'h'), {"x"}, {std::string(kMoreChangesNotShown)}},
      {"cut keeps whole characters",
       "H",
       {k1000, k1000, std::string(11, 'k') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" + k1000},
       {k1000, k1000, std::string(11, 'k') + "\xc3\xa9\xc3\xa9\xc3\xa9...", std::string(kMoreChangesNotShown)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmSummary shown = newConfirmSummary(c.headline, c.facts).forDisplay();
    EXPECT_EQ(shown.headline, c.headline);
    EXPECT_EQ(shown.facts, c.want);
  }
}

TEST(ConfirmSummaryTest, DisplayRedactsHeadlineAndFacts) {
  ConfirmSummary shown =
      newConfirmSummary("Rotate password=hunter2", {confirmFact("api_key", "abc"), "token=s3cr3t"}).forDisplay();
  // For free text the test only requires that the secret is gone, not what replaces it. Facts
  // built by confirmFact have a fixed form and are compared exactly.
  EXPECT_EQ(shown.headline.find("hunter2"), std::string::npos) << shown.headline;
  ASSERT_EQ(shown.facts.size(), 2u);
  EXPECT_EQ(shown.facts[0], "api_key: \"[REDACTED]\"");
  EXPECT_EQ(shown.facts[1].find("s3cr3t"), std::string::npos) << shown.facts[1];
}

TEST(ConfirmSummaryTest, FactsShowValuesAsRedactedJson) {
  struct Case {
    std::string fact;
    std::string want;
  };
  // A fact is its label followed by the value as JSON, so texts are quoted and the less-than sign
  // is escaped. Masking looks at the label and also at keys inside an object value.
  const std::vector<Case> cases = {
      {confirmFact("app", "web"), "app: \"web\""},
      {confirmFact("password", "hunter2"), "password: \"[REDACTED]\""},
      {confirmFact("name", "a<b"), "name: \"a\\u003cb\""},
      {confirmFact("count", 3), "count: 3"},
      {confirmFact("opts", core::Json{{"b", 1}, {"secret", "x"}}), "opts: {\"b\":1,\"secret\":\"[REDACTED]\"}"},
      {confirmBoolFact("force", true), "force: true"},
      {confirmBoolFact("force", false), "force: false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.fact, c.want);
  }
  // NaN has no JSON form, so the placeholder is shown instead of an error being raised.
  EXPECT_EQ(confirmShown("ratio", std::nan("")), "[REDACTED]");
}

TEST(TruncateBytesTest, CutsAtCharacterBoundaries) {
  struct Case {
    std::string text;
    long long max;
    std::string want;
  };
  // A limit of zero or less means no limit. With limit 2, the cut in the fifth case falls inside
  // the two-byte character and backs up to one byte; limit 3 keeps it whole. An invalid byte ends
  // the kept text even when more would fit. That literal is split so that the hex escape does not
  // take in the letters after it.
  const std::vector<Case> cases = {
      {"hello", 0, "hello"},
      {"hello", -1, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"a\xc3\xa9z", 2, "a"},
      {"a\xc3\xa9z", 3, "a\xc3\xa9"},
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},
      {"ab\xff"
       "cd",
       4, "ab"},
      {"\xc3\xa9", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " max " + std::to_string(c.max));
    EXPECT_EQ(truncateBytes(c.text, c.max), c.want);
  }
}

// Keeps the most recent request only and answers with a fixed text, so a test can check what was
// sent and that the answer is passed on.
class RecordingCaller : public velmora::Caller {
 public:
  std::string Call(const core::Context&, const std::string& method, const core::Json& params) override {
    method_ = method;
    params_ = params;
    return "42";
  }
  std::string CallWithTimeout(const core::Context& ctx, core::Duration, const std::string& method,
                              const core::Json& params) override {
    // Goes through the same recording, so the tests do not depend on which of the two calls
    // callPlan uses; the timeout is ignored.
    return Call(ctx, method, params);
  }
  uint64_t SessionGeneration(const core::Context&) override { return 1; }
  std::string method_;
  core::Json params_;
};

TEST(CallPlanTest, SendsMethodAndPositionalParameters) {
  RecordingCaller caller;
  writePlan p = stopPlan();
  p.callParams = {core::Json("web"), core::Json{{"force", true}}};
  EXPECT_EQ(callPlan(core::Context::Background(), caller, p), "42");
  EXPECT_EQ(caller.method_, "app.stop");
  // The parameters go out as a list and unmasked, in contrast to the preview of the same plan.
  EXPECT_EQ(core::EncodeCompact(caller.params_), R"(["web",{"force":true}])");
}

TEST(ParseJobIDTest, AcceptsPositiveWholeNumbersAndListsOfThem) {
  // A number counts as whole by its value, so 4.2e1 is 42. For a list the first element is the id,
  // and the rest is not checked: 7.5 after it does no harm.
  for (std::string raw : {"42", " 42\n", "42.0", "4.2e1", "[42]", "[42.0]", "[42, 7]", "[42.0, 7.5]"}) {
    SCOPED_TRACE(raw);
    try {
      EXPECT_EQ(parseJobID(raw), 42);
    } catch (const core::Error& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // The largest 64-bit id must survive exactly; reading it as a double would round it up to a
  // value out of range.
  EXPECT_EQ(parseJobID("9223372036854775807"), INT64_MAX);
}

TEST(ParseJobIDTest, RefusesEverythingElse) {
  // The limits are checked from both sides: zero is too small, and one above the largest 64-bit
  // value is too large in integer, decimal and list form. A list is not searched for a usable
  // entry, so null before 4 is refused, and a number in quotes is not converted.
  for (std::string raw : {"0", "-3", "4.5", "[]", "[0]", "[\"42\"]", "\"42\"", "null", "", "  ", "{\"id\":42}",
                          "9223372036854775808", "9.3e18", "[9223372036854775808.0]", "[null, 4]", "true", "42x"}) {
    SCOPED_TRACE(raw);
    try {
      parseJobID(raw);
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.what(), "missing or invalid job id");
    }
  }
}

}  // namespace
}  // namespace tools

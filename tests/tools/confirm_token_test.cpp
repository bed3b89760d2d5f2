/*
 * Checks the store of one-time confirmations for destructive calls, and the hashes that tie each
 * one to its call. An entry is issued for a tool, an arguments hash and a plan hash, and redeeming
 * it must present the same three within five minutes. The store issues two kinds, tokens and
 * prompt states, with separate redeem methods and separate error texts. A redemption spends the
 * entry even when it fails on a mismatch, so most tests redeem twice and read the second error.
 * Time comes from a clock the tests move by hand, except where the store uses its own.
 */
#include "tools/confirm_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/core/json.h"

namespace tools {
namespace {

using namespace std::chrono_literals;

// A clock that moves just when Advance is called, so expiry can be tested to the nanosecond
// without waiting.
class TokenClock {
 public:
  core::TimePoint Now() const { return core::TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  // The returned function keeps a pointer to this object, so the clock must outlive the store that
  // calls it.
  confirmationTokens::Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ns_{1'000'000'000'000};
};

core::Json args(std::string_view text) { return core::Parse(text); }

std::string rejectedText(std::string_view why) { return "confirmation token rejected: " + std::string(why); }

// Redeems a token and returns the error text, or an empty string on success. It also checks that
// the failure carries errConfirmationTokenRejected, so callers can recognize it without reading
// the text.
std::string redeemError(confirmationTokens& store, const std::string& token, std::string_view tool,
                        const Digest& argsHash, const Digest& planHash) {
  try {
    store.redeemWithPlan(token, tool, argsHash, planHash);
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, errConfirmationTokenRejected)) << e.what();
    return e.what();
  }
  return "";
}

// Does the same for a prompt state. These failures must not match errConfirmationTokenRejected, as
// no token was presented.
std::string redeemElicitError(confirmationTokens& store, const std::string& state, std::string_view tool,
                              const Digest& argsHash, const Digest& planHash) {
  try {
    store.redeemElicit(state, tool, argsHash, planHash);
  } catch (const core::Error& e) {
    EXPECT_FALSE(core::Is(e, errConfirmationTokenRejected)) << e.what();
    return e.what();
  }
  return "";
}

class ConfirmTokenTest : public ::testing::Test {
 protected:
  TokenClock clock_;
  // Must stay below clock_: members are built in order of declaration and destroyed in reverse, so
  // the clock exists for as long as the store does.
  confirmationTokens store_{clock_.AsClock()};
  Digest args_ = confirmationArgsHash(args(R"({"app_name":"web"})"));
  // The hash of a plan with one parameter and no extra bound state.
  Digest plan_ = confirmationPlanHashBound("app.delete", {core::Json("web")}, nullptr);
};

TEST_F(ConfirmTokenTest, TokenIsThirtyTwoLowerHexCharacters) {
  std::string token = store_.issueWithPlan("delete_app", args_, plan_);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  // Two issues for the same call give different tokens, so a token does not follow from the call
  // it stands for.
  EXPECT_NE(store_.issueWithPlan("delete_app", args_, plan_), token);
}

TEST_F(ConfirmTokenTest, TokenRedeemsOnceThenIsAlreadyUsed) {
  std::string token = store_.issueWithPlan("delete_app", args_, plan_);
  EXPECT_EQ(redeemError(store_, token, "delete_app", args_, plan_), "");
  EXPECT_EQ(redeemError(store_, token, "delete_app", args_, plan_),
            rejectedText("it was already used; every token executes at most once"));
}

// Each case differs from the issued entry in one of the three values. The token is spent by the
// failed attempt, so a caller cannot keep trying values against it.
TEST_F(ConfirmTokenTest, MismatchRejectsAndSpendsTheToken) {
  const Digest otherArgs = confirmationArgsHash(args(R"({"app_name":"db"})"));
  // Same method and parameters, but with bound state added: a change of state alone makes this a
  // different plan.
  const Digest otherPlan = confirmationPlanHashBound("app.delete", {core::Json("web")}, core::Json{{"version", 2}});
  struct Case {
    std::string tool;
    Digest argsHash;
    Digest planHash;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stop_app", args_, plan_, rejectedText("it was issued for a different tool")},
      {"delete_app", otherArgs, plan_,
       rejectedText("it was issued for different arguments; repeat the previewed call with exactly the same "
                    "arguments")},
      {"delete_app", args_, otherPlan,
       rejectedText("it was issued for a different planned operation (the system state changed since the "
                    "preview)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string token = store_.issueWithPlan("delete_app", args_, plan_);
    EXPECT_EQ(redeemError(store_, token, c.tool, c.argsHash, c.planHash), c.want);
    // This attempt is right in all three values and still fails, which shows that the mismatch
    // above used the token up.
    EXPECT_EQ(redeemError(store_, token, "delete_app", args_, plan_),
              rejectedText("it was already used; every token executes at most once"));
  }
}

TEST_F(ConfirmTokenTest, ExpiredTokenIsRejectedThenUnknown) {
  std::string token = store_.issueWithPlan("delete_app", args_, plan_);
  // One nanosecond before the limit the token is live. At exactly five minutes it is not, so the
  // end of the period is exclusive.
  clock_.Advance(5min - 1ns);
  EXPECT_TRUE(store_.live(token));
  clock_.Advance(1ns);
  EXPECT_FALSE(store_.live(token));
  EXPECT_EQ(redeemError(store_, token, "delete_app", args_, plan_),
            rejectedText("it expired; tokens are valid for 5m0s"));
  // The first redemption after expiry removed the entry, so the store can no longer say that it
  // had expired.
  EXPECT_EQ(redeemError(store_, token, "delete_app", args_, plan_),
            rejectedText("it is unknown (it was not issued by this server, or it expired and was removed, or the "
                         "server restarted)"));
}

// Both kinds come from one store, but each redeem method treats the other kind as unknown.
// Otherwise a state could be passed as a token, and execute without an answer to the prompt.
TEST_F(ConfirmTokenTest, TokensAndPromptStatesAreNotInterchangeable) {
  std::string state = store_.issueElicit("delete_app", args_, plan_);
  std::string token = store_.issueWithPlan("delete_app", args_, plan_);
  EXPECT_FALSE(store_.live(state));
  EXPECT_EQ(redeemError(store_, state, "delete_app", args_, plan_),
            rejectedText("it is unknown (it was not issued by this server, or it expired and was removed, or the "
                         "server restarted)"));
  EXPECT_EQ(redeemElicitError(store_, token, "delete_app", args_, plan_),
            "the confirmation prompt is unknown (it was not issued by this server, or it expired and was removed, "
            "or the server restarted)");
  // Neither attempt spent the other kind.
  EXPECT_EQ(redeemElicitError(store_, state, "delete_app", args_, plan_), "");
  EXPECT_EQ(redeemError(store_, token, "delete_app", args_, plan_), "");
}

TEST_F(ConfirmTokenTest, PromptStateFailuresUseThePromptTexts) {
  const Digest otherArgs = confirmationArgsHash(args(R"({"app_name":"db"})"));
  std::string state = store_.issueElicit("stop_app", args_, plan_);
  EXPECT_EQ(redeemElicitError(store_, state, "stop_app", otherArgs, plan_),
            "the confirmation prompt was issued for different arguments; repeat the previewed call with exactly the "
            "same arguments");
  // The arguments are right this time, but the mismatch above spent the state.
  EXPECT_EQ(redeemElicitError(store_, state, "stop_app", args_, plan_),
            "the confirmation prompt was already used; it executes at most once");

  // A new state for each case, since every failure here uses up the one it was given.
  state = store_.issueElicit("stop_app", args_, plan_);
  EXPECT_EQ(redeemElicitError(store_, state, "delete_app", args_, plan_),
            "the confirmation prompt was issued for a different tool");
  state = store_.issueElicit("stop_app", args_, plan_);
  // Here kZeroDigest is the differing plan hash, as the state was issued with plan_.
  EXPECT_EQ(redeemElicitError(store_, state, "stop_app", args_, kZeroDigest),
            "the confirmation prompt was issued for a different planned operation (the system state changed since "
            "the preview)");

  state = store_.issueElicit("stop_app", args_, plan_);
  clock_.Advance(5min);
  EXPECT_EQ(redeemElicitError(store_, state, "stop_app", args_, plan_),
            "the confirmation prompt expired; prompts are valid for 5 minutes");
  EXPECT_EQ(redeemElicitError(store_, state, "stop_app", args_, plan_),
            "the confirmation prompt is unknown (it was not issued by this server, or it expired and was removed, "
            "or the server restarted)");
}

// Checks that live needs the whole token: 31 characters, 33 characters and an empty string are all
// refused.
TEST_F(ConfirmTokenTest, LiveOnlyForFreshTokensOfExactLength) {
  // issue takes no plan. The redemption below shows that such a token is redeemed with kZeroDigest
  // as its plan hash.
  std::string token = store_.issue("delete_app", args_);
  EXPECT_TRUE(store_.live(token));
  EXPECT_FALSE(store_.live(token.substr(0, 31)));
  EXPECT_FALSE(store_.live(token + "0"));
  EXPECT_FALSE(store_.live(""));
  // live changes nothing: the token still redeems, and is then no longer live.
  EXPECT_EQ(redeemError(store_, token, "delete_app", args_, kZeroDigest), "");
  EXPECT_FALSE(store_.live(token));
}

// When the store is full, a new entry pushes out the one nearest to expiry instead of being
// refused.
TEST_F(ConfirmTokenTest, FullStoreDropsTheEntryThatExpiresFirst) {
  std::vector<std::string> tokens;
  for (size_t i = 0; i < kMaxConfirmationEntries; ++i) {
    tokens.push_back(store_.issue("delete_app", args_));
    // Spaces the expiry times 1 ms apart, so there is one clear first entry to drop: tokens[0].
    clock_.Advance(1ms);
  }
  // The store holds kMaxConfirmationEntries by now, so this call has to make room.
  std::string newest = store_.issue("delete_app", args_);
  EXPECT_FALSE(store_.live(tokens[0]));
  EXPECT_TRUE(store_.live(tokens[1]));
  EXPECT_TRUE(store_.live(tokens.back()));
  EXPECT_TRUE(store_.live(newest));
}

TEST_F(ConfirmTokenTest, IssueDropsExpiredEntriesBeforeFull) {
  std::string old = store_.issue("delete_app", args_);
  clock_.Advance(5min);
  // Issuing clears out expired entries, even in a store that is far from full. The old token is
  // therefore reported as unknown, not as expired.
  store_.issue("delete_app", args_);
  EXPECT_EQ(redeemError(store_, old, "delete_app", args_, kZeroDigest),
            rejectedText("it is unknown (it was not issued by this server, or it expired and was removed, or the "
                         "server restarted)"));
}

TEST(ConfirmTokenRandomTest, RandomSourceFailureStoresNothing) {
  // The second constructor argument fills a buffer with random bytes. Here it throws, and the
  // store must pass the failure on with its own prefix instead of returning a weak or empty token.
  confirmationTokens store(confirmationTokens::SteadyNow,
                           [](uint8_t*, size_t) { throw core::Error("entropy exhausted"); });
  try {
    store.issue("delete_app", kZeroDigest);
    FAIL() << "issue succeeded";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "could not generate a confirmation token: entropy exhausted");
  }
  try {
    store.issueElicit("delete_app", kZeroDigest, kZeroDigest);
    FAIL() << "issueElicit succeeded";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "could not generate a confirmation prompt: entropy exhausted");
  }
}

// The arguments hash covers what the call means, not how it was written. Member order, 1 against
// 1.0 or 1e0, and the control arguments dry_run, confirm and confirmation_token leave it
// unchanged. That lets a preview and the later call carrying its token hash alike.
TEST(ConfirmationArgsHashTest, ControlArgumentsOrderAndNumberFormDoNotMatter) {
  const Digest base = confirmationArgsHash(args(R"({"app_name":"web","options":{"a":1,"b":[1,2]}})"));
  const std::vector<std::string> same = {
      R"({"options":{"b":[1,2],"a":1},"app_name":"web"})",
      R"({"app_name":"web","options":{"a":1.0,"b":[1e0,2]},"dry_run":true})",
      R"({"app_name":"web","options":{"a":1,"b":[1,2]},"confirm":true,"confirmation_token":"abc"})",
  };
  for (const auto& text : same) {
    SCOPED_TRACE(text);
    EXPECT_EQ(confirmationArgsHash(args(text)), base);
    // The same texts again with numbers kept as written, since 1e0 then reaches the hash in that
    // form.
    core::ParseOptions raw;
    raw.keepNumberText = true;
    EXPECT_EQ(confirmationArgsHash(core::Parse(text, raw)), base);
  }
  // A value built in code, with its members added in another order, must hash like a parsed one.
  core::Json built = core::Json::object();
  built["options"] = core::Json{{"b", {1, 2}}, {"a", 1}};
  built["app_name"] = "web";
  EXPECT_EQ(confirmationArgsHash(built), base);

  // A changed number, a changed array order, an added argument even when it is false, and the text
  // "1" in place of 1 must each give another hash.
  const std::vector<std::string> different = {
      R"({"app_name":"web","options":{"a":2,"b":[1,2]}})",
      R"({"app_name":"web","options":{"a":1,"b":[2,1]}})",
      R"({"app_name":"web","options":{"a":1,"b":[1,2]},"force":false})",
      R"({"app_name":"web","options":{"a":"1","b":[1,2]}})",
  };
  for (const auto& text : different) {
    SCOPED_TRACE(text);
    EXPECT_NE(confirmationArgsHash(args(text)), base);
  }
}

TEST(ConfirmationArgsHashTest, UnencodableArgumentsFail) {
  core::Json bad = core::Json::object();
  // NaN has no JSON form, so there is nothing to hash and the call must throw.
  bad["size"] = std::nan("");
  EXPECT_THROW(confirmationArgsHash(bad), core::Error);
}

// Changes the method, the parameters and the bound state one at a time, and each must change the
// hash. Equal input gives an equal hash, and the order of members inside a parameter does not
// count.
TEST(ConfirmationPlanHashTest, MethodParamsAndBindAllCount) {
  const Digest base = confirmationPlanHashBound("app.stop", {core::Json("web")}, nullptr);
  EXPECT_NE(base, kZeroDigest);
  EXPECT_EQ(confirmationPlanHashBound("app.stop", {core::Json("web")}, nullptr), base);
  EXPECT_NE(confirmationPlanHashBound("app.start", {core::Json("web")}, nullptr), base);
  EXPECT_NE(confirmationPlanHashBound("app.stop", {core::Json("db")}, nullptr), base);
  EXPECT_NE(confirmationPlanHashBound("app.stop", {core::Json("web")}, core::Json{{"state", "RUNNING"}}), base);
  EXPECT_EQ(confirmationPlanHashBound("app.stop", {core::Json{{"a", 1}, {"b", 2}}}, nullptr),
            confirmationPlanHashBound("app.stop", {core::Parse(R"({"b":2,"a":1})")}, nullptr));
}

// Run under ThreadSanitizer too: the store's lock is the only thing between
// two calls presenting one token at the same moment.
TEST(ConfirmTokenConcurrencyTest, ExactlyOneConcurrentRedemptionWins) {
  confirmationTokens store;
  const Digest a = confirmationArgsHash(args(R"({"app_name":"web"})"));
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    // Each round has a new token and a new state, giving twenty separate chances for a race.
    std::string token = store.issueWithPlan("delete_app", a, kZeroDigest);
    std::string state = store.issueElicit("delete_app", a, kZeroDigest);
    std::atomic<int> tokenWins{0};
    std::atomic<int> stateWins{0};
    // Holds the threads back until all are started, so their redemptions fall close together.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        // Even threads present the token and odd ones the state, so four compete for each.
        if (i % 2 == 0) {
          try {
            store.redeemWithPlan(token, "delete_app", a, kZeroDigest);
            // Reached only if the redemption did not throw. The losers' errors are expected and
            // dropped.
            ++tokenWins;
          } catch (const core::Error&) {
          }
        } else {
          try {
            store.redeemElicit(state, "delete_app", a, kZeroDigest);
            ++stateWins;
          } catch (const core::Error&) {
          }
        }
        (void)store.live(token);
        // Adds entries while other threads redeem, so changes to the store overlap with lookups.
        store.issue("delete_app", a);
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(tokenWins.load(), 1);
    EXPECT_EQ(stateWins.load(), 1);
  }
}

}  // namespace
}  // namespace tools

/*
 * Builds chains of errors and checks that wrapping adds text in front while As still finds the
 * typed cause and Is still finds the sentinel.
 */
#include "internal/core/errors.h"

#include <gtest/gtest.h>

namespace core {
namespace {

class TypedError : public ErrorBase<TypedError> {
 public:
  TypedError(std::string msg, int code) : ErrorBase(std::move(msg)), code(code) {}
  int code;
};

// A sentinel is recognised by identity and not by its text, so a second sentinel with the same
// words doesn't match it.
const Error kSentinel = Error::Sentinel("request not sent");

TEST(Errors, WrapKeepsTypedCauseAndText) {
  TypedError inner("boom", 7);
  Error outer = Wrap("failed to query pools", Wrap("call failed", inner));
  EXPECT_EQ(outer.message(), "failed to query pools: call failed: boom");
  const TypedError* found = As<TypedError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);
  EXPECT_EQ(As<TypedError>(Error("plain")), nullptr);
}

TEST(Errors, SentinelsCompareByIdentityThroughCopies) {
  Error copy = kSentinel;
  Error wrapped = Wrap("write failed", copy);
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(Error("request not sent"), kSentinel));
  EXPECT_FALSE(Is(wrapped, Error::Sentinel("request not sent")));
}

TEST(Errors, ThrownTypedErrorIsCaughtAsBase) {
  try {
    // The typed cause travels inside the base error. The message stays "outer", because this
    // constructor doesn't join the texts as Wrap does.
    throw Error("outer", TypedError("inner", 3));
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "outer");
    ASSERT_NE(As<TypedError>(e), nullptr);
  }
}

TEST(Errors, CurrentErrorConvertsForeignExceptions) {
  try {
    throw std::runtime_error("json type error");
  } catch (...) {
    // CurrentError reads the exception being handled, so it has to be called inside a catch block.
    EXPECT_EQ(CurrentError().message(), "json type error");
  }
}

}  // namespace
}  // namespace core

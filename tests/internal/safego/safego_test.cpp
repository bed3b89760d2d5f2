/*
 * Throws values of several kinds, catches them as exception pointers and checks the text Describe
 * makes of each. Errors with a message give that message, while other thrown values give only
 * their type.
 */
#include "internal/safego/safego.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "internal/core/errors.h"

namespace {

// Runs f and keeps whatever it throws alive in the returned pointer, which is null when f returns
// normally.
template <class F>
std::exception_ptr caught(F f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(DescribeTest, GivesTheMessageOfLibraryAndProjectFaults) {
  std::vector<int> v;
  auto fault = caught([&] { (void)v.at(3); });
  std::string d = safego::Describe(fault);
  EXPECT_NE(d.find("vector"), std::string::npos) << d;  // the library's range-check message
  EXPECT_NE(d.find(">= this->size()"), std::string::npos) << d;
  EXPECT_EQ(safego::Describe(caught([] { throw core::Error("failed to read: boom"); })), "failed to read: boom");
}

TEST(DescribeTest, NamesOnlyTheTypeOfOtherThrownValues) {
  // A thrown string may hold a secret, so its type may appear in the description but its content
  // must not.
  std::string d = safego::Describe(caught([] { throw std::string("api key sk-123456"); }));
  EXPECT_EQ(d.find("sk-123456"), std::string::npos);
  EXPECT_NE(d.find("basic_string"), std::string::npos) << d;
  EXPECT_EQ(safego::Describe(caught([] { throw 42; })), "int");
  EXPECT_EQ(safego::Describe(nullptr), "unknown fault");
}

TEST(StackTraceTest, IsNotEmpty) { EXPECT_FALSE(safego::StackTrace().empty()); }

}  // namespace

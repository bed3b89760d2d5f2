/*
 * Derives contexts from the background one and ends them by cancel or by deadline, then checks who
 * notices. Ending passes from a context to those derived from it, never back to the parent, and
 * Err tells which of the two causes it was. Callbacks registered with OnDone live as long as the
 * object it returns. Short deadlines are paired with waits of seconds, so a slow machine doesn't
 * fail the tests.
 */
#include "internal/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelReachesChildrenNotParent) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  // The hour keeps the deadline out of play, so only the cancel can end this context.
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
}

TEST(Context, DeadlineEndsWithItsOwnError) {
  Context ctx = Context::Background().WithTimeout(20ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(Is(*ctx.Err(), ErrCanceled));
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  Context parent = Context::Background().WithTimeout(10ms);
  Context child = parent.WithTimeout(1h);
  // A child can't outlive its parent: asking for an hour still leaves the parent's 10 ms.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
}

TEST(Context, DerivedFromEndedParentStartsEnded) {
  Context parent = Context::Background().WithCancel();
  parent.Cancel();
  EXPECT_TRUE(parent.WithCancel().Done());
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> fired{0};
  auto reg = ctx.OnDone([&] { fired++; });
  {
    // Leaving the block destroys the registration. If the callback survived, fired would also gain
    // 100.
    auto dropped = ctx.OnDone([&] { fired += 100; });
  }
  std::thread t([&] { ctx.Cancel(); });
  t.join();
  ctx.Cancel();
  EXPECT_EQ(fired.load(), 1);
  // On a context that has already ended the callback runs at once, within the registration.
  auto late = ctx.OnDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, WaitTimesOutWhenNotEnded) {
  Context ctx = Context::Background().WithCancel();
  EXPECT_FALSE(ctx.WaitFor(5ms));
  // A timeout of zero is already over when the context is created.
  EXPECT_THROW(ctx.WithTimeout(0ms).ThrowIfDone(), Error);
}

}  // namespace
}  // namespace core

namespace core {
namespace {

TEST(Context, DroppingContextsWhileTheTimerWaitsIsSafe) {
  // The timer waits on the earliest deadline; dropping that context removes
  // its entry while the wait is in progress, again and again.
  for (int i = 0; i < 200; ++i) {
    Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(1 + i % 3));
    if (i % 2 == 0) std::this_thread::yield();
  }
  Context last = Context::Background().WithTimeout(std::chrono::milliseconds(5));
  EXPECT_TRUE(last.WaitFor(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace core

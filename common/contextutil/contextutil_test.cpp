/*
 * Exercises Context end to end. The background value is never done. Cancelling a parent reaches
 * its child and runs each still-registered callback exactly once. A deadline is the earlier of the
 * parent's and the child's.
 */
#include "common/contextutil/contextutil.h"

#include <gtest/gtest.h>

#include <chrono>

namespace common::contextutil {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline());
  int calls = 0;
  // The background context is never cancelled, so the callback must not run; reg is kept alive so
  // that the registration stays in place for the whole test.
  auto reg = bg.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto [parent, cancelParent] = Context::WithCancel(Context::WithData({.TransactionID = "tx"}));
  auto [child, cancelChild] = Context::WithCancel(parent);
  EXPECT_EQ(child.Data().TransactionID, "tx");
  int calls = 0, dropped = 0;
  auto reg = child.OnCancel([&] { ++calls; });
  { auto gone = child.OnCancel([&] { ++dropped; }); }
  // The parent is cancelled twice and then the already cancelled child once more, yet the callback
  // must still have run a single time.
  cancelParent();
  cancelParent();
  cancelChild();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0) << "a dropped registration is never called";
  EXPECT_TRUE(child.Err().same(Canceled));
  EXPECT_EQ(Canceled.message(), "context canceled");
  // Registering on a cancelled context calls at once.
  auto late = child.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);

  // Cancellation flows only downward: cancelling the child must leave its parent live.
  auto [other, cancelOther] = Context::WithCancel(Context{});
  auto [sibling, cancelSibling] = Context::WithCancel(other);
  cancelSibling();
  EXPECT_TRUE(other.Err().ok()) << "a child's cancellation stays in the child";
}

TEST(Context, DeadlineIsTheEarlierOne) {
  const auto t0 = base::Time::FromUnix(1000);
  auto [outer, c1] = Context::WithDeadline(Context{}, t0.Add(10s));
  // The inner deadline of t0+20s is later than outer's t0+10s, so inner keeps t0+10s. At t0+9s it
  // is live, and at exactly t0+10s it reports DeadlineExceeded.
  auto [inner, c2] = Context::WithDeadline(outer, t0.Add(20s));
  EXPECT_EQ(*inner.Deadline(), t0.Add(10s));
  EXPECT_TRUE(inner.Err(t0.Add(9s)).ok());
  EXPECT_TRUE(inner.Err(t0.Add(10s)).same(DeadlineExceeded));
  EXPECT_EQ(DeadlineExceeded.message(), "context deadline exceeded");
}

}  // namespace
}  // namespace common::contextutil

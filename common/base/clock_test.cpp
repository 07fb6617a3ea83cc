#include "common/base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/base/handover.h"

namespace common::base {
namespace {

using namespace std::chrono_literals;

TEST(Handover, FirstValueStays) {
  Handover<int> h;
  EXPECT_FALSE(h.Peek());
  EXPECT_TRUE(h.Put(1));
  EXPECT_FALSE(h.Put(2));
  EXPECT_EQ(h.Await(), 1);
}

// A waiter on the manual clock wakes when its time comes, not before, and a value put in
// the meantime wakes it at once.
TEST(ManualClock, WakesAWaiterWhenItsTimeComes) {
  ManualClock clock;
  auto h = std::make_shared<Handover<int>>();
  std::optional<int> got = 7;
  std::thread waiter([&] { got = h->AwaitUntil(clock.Now().Add(5s), clock); });
  clock.AwaitWaiters(1);
  clock.Advance(4s);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(1s);
  waiter.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(clock.Waiters(), 0u);

  std::thread second([&] { got = h->AwaitUntil(clock.Now().Add(5s), clock); });
  clock.AwaitWaiters(1);
  h->Put(3);
  second.join();
  EXPECT_EQ(got, 3);
  EXPECT_EQ(h->AwaitUntil(clock.Now(), clock), 3) << "a value there is given even at the deadline";
}

}  // namespace
}  // namespace common::base

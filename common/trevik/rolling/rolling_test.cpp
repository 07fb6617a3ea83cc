#include "common/trevik/rolling/rolling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace common::trevik::rolling {
namespace {

using namespace std::chrono_literals;

class Rolling : public ::testing::Test {
 protected:
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  base::Time now() const { return clock->Now(); }
};

TEST_F(Rolling, NumberEmptyAndNoOpWrites) {
  Number n(clock);
  n.Increment(0);
  EXPECT_EQ(n.Sum(now()), 0);
  EXPECT_EQ(n.Max(now()), 0);
  EXPECT_EQ(n.Avg(now()), 0);
  // A negative maximum makes the bucket at 0; the maximum never goes below it.
  n.UpdateMax(-5);
  EXPECT_EQ(n.Max(now()), 0);
  n.UpdateMax(7);
  n.UpdateMax(3);
  EXPECT_EQ(n.Max(now()), 7);
}

TEST_F(Rolling, NumberSumAndAverageInOneSecond) {
  Number n(clock);
  for (int i = 0; i < 5; ++i) n.Increment(1);
  EXPECT_EQ(n.Sum(now()), 5);
  EXPECT_EQ(n.Avg(now()), 0.5);
}

// A bucket exactly ten seconds back still counts until the next write drops it.
TEST_F(Rolling, NumberWindowEdge) {
  Number n(clock);
  n.Increment(3);
  clock->Advance(10s);
  EXPECT_EQ(n.Sum(now()), 3);
  clock->Advance(1s);
  EXPECT_EQ(n.Sum(now()), 0) << "eleven seconds back is outside the window";

  Number m(clock);
  m.Increment(3);
  clock->Advance(10s);
  m.Increment(1);
  EXPECT_EQ(m.Sum(now()), 1);
  m.UpdateMax(0);
  EXPECT_EQ(m.Max(now()), 1);
}

TEST_F(Rolling, TimingPercentilesAndMean) {
  Timing empty(clock);
  EXPECT_EQ(empty.Percentile(50), 0u);
  EXPECT_EQ(empty.Mean(), 0u);

  Timing t(clock);
  for (int ms = 10; ms >= 1; --ms) t.Add(std::chrono::milliseconds(ms));
  EXPECT_EQ(t.Percentile(0), 1u);
  EXPECT_EQ(t.Percentile(90), 9u);
  EXPECT_EQ(t.Percentile(100), 10u);
  // Outside 0..100 the index is held within the list.
  EXPECT_EQ(t.Percentile(-20), 1u);
  EXPECT_EQ(t.Percentile(250), 10u);

  Timing three(clock);
  for (int ms : {30, 10, 20}) three.Add(std::chrono::milliseconds(ms));
  EXPECT_EQ(three.Percentile(50), 20u);

  // 7 % of 100 durations is the 8th (0.07 * 100 is just above 7 in double precision).
  Timing hundred(clock);
  for (int ms = 1; ms <= 100; ++ms) hundred.Add(std::chrono::milliseconds(ms));
  EXPECT_EQ(hundred.Percentile(7), 8u);

  Timing halves(clock);
  halves.Add(1500us);
  halves.Add(2500us);
  EXPECT_EQ(halves.Mean(), 2u);

  Timing long_(clock);
  long_.Add(5s);
  long_.Add(5s);
  EXPECT_EQ(long_.Mean(), 5000u);
}

TEST_F(Rolling, TimingCacheAgesOneSecond) {
  Timing t(clock);
  t.Add(4ms);
  auto first = t.SortedDurations();
  ASSERT_EQ(first->size(), 1u);
  t.Add(8ms);
  clock->Advance(999ms);
  EXPECT_EQ(t.SortedDurations(), first) << "a fresh cache is shared as it is";
  EXPECT_EQ(t.Percentile(100), 4u);
  clock->Advance(1ms);
  EXPECT_EQ(t.Percentile(100), 8u);
  EXPECT_EQ(first->size(), 1u) << "a list once returned never changes";
  // Durations older than sixty seconds leave the window.
  clock->Advance(61s);
  EXPECT_EQ(t.Mean(), 0u);
}

}  // namespace
}  // namespace common::trevik::rolling

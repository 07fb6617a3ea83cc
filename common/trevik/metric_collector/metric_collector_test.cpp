/*
 * Checks three things: that Update adds each result field to its own series, that Reset leaves
 * earlier handles reading their old values, and that the registry makes a fresh default collector
 * on each call.
 */
#include "common/trevik/metric_collector/metric_collector.h"

#include <gtest/gtest.h>

#include <memory>

namespace common::trevik::metricCollector {
namespace {

TEST(MetricCollector, UpdateCountsEachFieldInItsSeries) {
  auto clock = std::make_shared<base::ManualClock>();
  DefaultMetricCollector c(clock);
  MetricResult r;
  r.Attempts = 1;
  r.Errors = 1;
  r.Timeouts = 1;
  r.FallbackFailures = 1;
  r.TotalDuration = std::chrono::milliseconds(12);
  r.RunDuration = std::chrono::milliseconds(3);
  c.Update(r);
  c.Update(r);
  const auto now = clock->Now();
  EXPECT_EQ(c.NumRequests()->Sum(now), 2);
  EXPECT_EQ(c.Errors()->Sum(now), 2);
  EXPECT_EQ(c.Timeouts()->Sum(now), 2);
  EXPECT_EQ(c.FallbackFailures()->Sum(now), 2);
  EXPECT_EQ(c.Successes()->Sum(now), 0);
  EXPECT_EQ(c.Failures()->Sum(now), 0);
  // Both updates recorded 12 ms total and 3 ms run, so the means stay 12 and 3.
  EXPECT_EQ(c.TotalDuration()->Mean(), 12u);
  EXPECT_EQ(c.RunDuration()->Mean(), 3u);
}

TEST(MetricCollector, ResetSwapsInNewSeriesAndTheOldOnesStayValid) {
  auto clock = std::make_shared<base::ManualClock>();
  DefaultMetricCollector c(clock);
  MetricResult r;
  r.Attempts = 1;
  c.Update(r);
  auto before = c.NumRequests();
  c.Reset();
  // Reset installed a new series, so the handle fetched before is a different object that still
  // holds the one attempt.
  EXPECT_NE(c.NumRequests(), before);
  EXPECT_EQ(c.NumRequests()->Sum(clock->Now()), 0);
  EXPECT_EQ(before->Sum(clock->Now()), 1);
}

TEST(MetricCollector, RegistryMakesOneDefaultCollectorPerCall) {
  auto clock = std::make_shared<base::ManualClock>();
  auto a = Registry().InitializeMetricCollectors("a", clock);
  auto b = Registry().InitializeMetricCollectors("a", clock);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  auto da = std::dynamic_pointer_cast<DefaultMetricCollector>(a[0]);
  auto db = std::dynamic_pointer_cast<DefaultMetricCollector>(b[0]);
  ASSERT_TRUE(da && db);
  // Distinct series show that the two calls built separate collectors for the same name.
  EXPECT_NE(da->NumRequests(), db->NumRequests());
}

}  // namespace
}  // namespace common::trevik::metricCollector

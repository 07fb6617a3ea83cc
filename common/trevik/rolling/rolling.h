// Rolling time windows of the circuit breaker, in buckets of one Unix second of its clock:
// Number, a sum and maximum over ten seconds, and Timing, the durations of sixty seconds
// with percentiles. Every operation is safe from any thread; each series has its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/base/clock.h"

namespace common::trevik::rolling {

using Clock = std::shared_ptr<const base::Clock>;
using Duration = std::chrono::nanoseconds;

class Number {
 public:
  explicit Number(Clock clock) : clock_(std::move(clock)) {}

  // Adds v to the current second; 0 changes nothing and makes no bucket.
  void Increment(double v);
  // Raises the current second's bucket to v; always makes the bucket.
  void UpdateMax(double v);
  // Over the buckets of the ten seconds before now and now's own second.
  double Sum(base::Time now) const;
  double Max(base::Time now) const;
  double Avg(base::Time now) const { return Sum(now) / kWindow; }

  static constexpr std::int64_t kWindow = 10;

 private:
  double& getCurrentBucket(std::int64_t second);
  void removeOldBuckets(std::int64_t second);

  Clock clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::int64_t, double> buckets_;
};

class Timing {
 public:
  using Sorted = std::shared_ptr<const std::vector<Duration>>;

  explicit Timing(Clock clock) : clock_(std::move(clock)) {}

  void Add(Duration d);
  // The durations of the last sixty seconds, ascending. The list is computed at most once a
  // second and then shared: it never changes once returned.
  Sorted SortedDurations() const;
  // The duration at percentile p in whole milliseconds: index ceil(p / 100 * n), 1 for p 0,
  // kept within 1..n; 0 without durations.
  std::uint32_t Percentile(double p) const;
  // The mean duration in whole milliseconds; 0 without durations.
  std::uint32_t Mean() const;

  static constexpr std::int64_t kWindow = 60;

 private:
  Clock clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::int64_t, std::vector<Duration>> buckets_;
  mutable Sorted cached_ = std::make_shared<const std::vector<Duration>>();
  mutable std::int64_t lastCachedTime_ = 0;  // Unix nanoseconds of cached_
};

std::shared_ptr<Number> NewNumber(Clock clock);
std::shared_ptr<Timing> NewTiming(Clock clock);

}  // namespace common::trevik::rolling

/*
 * Keeps per-second buckets in hash maps keyed by the clock's Unix second, each series under its
 * own shared mutex. Writers read the clock, lock exclusively, update the current bucket and erase
 * buckets that have aged out. Readers lock shared and only filter by second. Timing also keeps its
 * sorted list for one second of clock time and hands that list out unchanged.
 */
#include "common/trevik/rolling/rolling.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace common::trevik::rolling {

namespace {
// One second in nanoseconds, the age at which Timing's sorted list is rebuilt.
constexpr std::int64_t kSecond = 1'000'000'000;
}

// operator[] makes a bucket at 0 when the second has none, so UpdateMax with a negative value
// leaves a fresh bucket at 0.
double& Number::getCurrentBucket(std::int64_t second) { return buckets_[second]; }

void Number::removeOldBuckets(std::int64_t second) {
  // With kWindow 10 and second 100, buckets of second 90 and before go; Sum at 100 still counts
  // from 90, so bucket 90 is dropped only by a write.
  std::erase_if(buckets_, [&](const auto& b) { return b.first <= second - kWindow; });
}

void Number::Increment(double v) {
  if (v == 0) return;
  std::int64_t second = clock_->Now().UnixSeconds();
  std::unique_lock lock(mu_);
  getCurrentBucket(second) += v;
  removeOldBuckets(second);
}

void Number::UpdateMax(double v) {
  std::int64_t second = clock_->Now().UnixSeconds();
  std::unique_lock lock(mu_);
  double& b = getCurrentBucket(second);
  if (v > b) b = v;
  removeOldBuckets(second);
}

double Number::Sum(base::Time now) const {
  // Now 100 gives from 90, so buckets 90 through 100, eleven seconds, are summed.
  std::int64_t from = now.UnixSeconds() - kWindow;
  std::shared_lock lock(mu_);
  double sum = 0;
  for (const auto& [second, value] : buckets_) {
    if (second >= from) sum += value;
  }
  return sum;
}

double Number::Max(base::Time now) const {
  std::int64_t from = now.UnixSeconds() - kWindow;
  std::shared_lock lock(mu_);
  // Starts at 0, so the result is never negative even when every bucket is.
  double max = 0;
  for (const auto& [second, value] : buckets_) {
    if (second >= from && value > max) max = value;
  }
  return max;
}

// The bucket is found and appended to under one lock: a write in between could drop it.
void Timing::Add(Duration d) {
  std::int64_t second = clock_->Now().UnixSeconds();
  std::unique_lock lock(mu_);
  buckets_[second].push_back(d);
  std::erase_if(buckets_, [&](const auto& b) { return b.first <= second - kWindow; });
}

Timing::Sorted Timing::SortedDurations() const {
  {
    std::shared_lock lock(mu_);
    // Fresh while under one second old: cached at T, the list is still returned at T plus 999 ms
    // and rebuilt at exactly T plus 1 s.
    if (lastCachedTime_ + kSecond > clock_->Now().UnixNanos()) return cached_;
  }
  std::unique_lock lock(mu_);
  // Buckets are only filtered here, not erased; a new vector is built, so lists already handed out
  // stay as they were.
  std::int64_t from = clock_->Now().UnixSeconds() - kWindow;
  std::vector<Duration> all;
  for (const auto& [second, durations] : buckets_) {
    if (second >= from) all.insert(all.end(), durations.begin(), durations.end());
  }
  std::sort(all.begin(), all.end());
  cached_ = std::make_shared<const std::vector<Duration>>(std::move(all));
  lastCachedTime_ = clock_->Now().UnixNanos();
  return cached_;
}

std::uint32_t Timing::Percentile(double p) const {
  Sorted sorted = SortedDurations();
  const auto n = static_cast<std::int64_t>(sorted->size());
  if (n == 0) return 0;
  // With n 10 and p 90, ceil(9) gives 9, the 9th smallest duration.
  double index = p == 0 ? 1 : std::ceil(p / 100 * static_cast<double>(n));
  // Outside 0..100 (or NaN) the index is held within the list.
  std::int64_t i = index >= 1 ? (index < static_cast<double>(n) ? static_cast<std::int64_t>(index) : n) : 1;
  // Nanoseconds divided by 10^6, truncated to whole milliseconds.
  return static_cast<std::uint32_t>((*sorted)[i - 1].count() / 1'000'000);
}

std::uint32_t Timing::Mean() const {
  Sorted sorted = SortedDurations();
  if (sorted->empty()) return 0;
  std::int64_t sum = 0;
  for (Duration d : *sorted) sum += d.count();
  // Both divisions truncate: 1.5 ms and 2.5 ms sum to 4,000,000 ns, a mean of 2,000,000 ns, which
  // is 2 ms.
  return static_cast<std::uint32_t>(sum / static_cast<std::int64_t>(sorted->size()) / 1'000'000);
}

std::shared_ptr<Number> NewNumber(Clock clock) { return std::make_shared<Number>(std::move(clock)); }
std::shared_ptr<Timing> NewTiming(Clock clock) { return std::make_shared<Timing>(std::move(clock)); }

}  // namespace common::trevik::rolling

/*
 * Counts each command's outcome into rolling series held by a collector, and builds one collector
 * per registered factory for a circuit. Update reads the series under a shared lock, so many
 * updates can run together. Reset takes the lock exclusively to swap in a fresh set. The registry
 * hands each circuit new collectors from its factories, in order.
 */
#include "common/trevik/metric_collector/metric_collector.h"

#include <mutex>

namespace common::trevik::metricCollector {

DefaultMetricCollector::DefaultMetricCollector(Clock clock) : clock_(std::move(clock)) { Reset(); }

void DefaultMetricCollector::Reset() {
  using rolling::NewNumber;
  using rolling::NewTiming;
  std::unique_lock lock(mu_);
  // Positional construction must follow the Series declaration order: eleven numbers, then the
  // total and run timings.
  series_ = Series{NewNumber(clock_), NewNumber(clock_), NewNumber(clock_), NewNumber(clock_),
                   NewNumber(clock_), NewNumber(clock_), NewNumber(clock_), NewNumber(clock_),
                   NewNumber(clock_), NewNumber(clock_), NewNumber(clock_), NewTiming(clock_),
                   NewTiming(clock_)};
}

void DefaultMetricCollector::Update(const MetricResult& r) {
  std::shared_lock lock(mu_);
  const Series& s = series_;
  s.numRequests->Increment(r.Attempts);
  s.errors->Increment(r.Errors);
  s.successes->Increment(r.Successes);
  s.failures->Increment(r.Failures);
  s.rejects->Increment(r.Rejects);
  s.shortCircuits->Increment(r.ShortCircuits);
  s.timeouts->Increment(r.Timeouts);
  s.fallbackSuccesses->Increment(r.FallbackSuccesses);
  s.fallbackFailures->Increment(r.FallbackFailures);
  s.contextCanceled->Increment(r.ContextCanceled);
  s.contextDeadlineExceeded->Increment(r.ContextDeadlineExceeded);
  s.totalDuration->Add(r.TotalDuration);
  s.runDuration->Add(r.RunDuration);
}

std::shared_ptr<MetricCollector> newDefaultMetricCollector(const std::string&, Clock clock) {
  return std::make_shared<DefaultMetricCollector>(std::move(clock));
}

std::vector<std::shared_ptr<MetricCollector>> metricCollectorRegistry::InitializeMetricCollectors(
    const std::string& name, const Clock& clock) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<MetricCollector>> list;
  list.reserve(factories_.size());
  for (const Factory& f : factories_) list.push_back(f(name, clock));
  return list;
}

metricCollectorRegistry& Registry() {
  // Allocated once and never deleted, so the reference stays valid for the whole process.
  static auto* registry = new metricCollectorRegistry();
  return *registry;
}

}  // namespace common::trevik::metricCollector

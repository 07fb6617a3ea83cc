// Per-circuit collectors of command outcomes. A collector's series are replaced as a whole by
// Reset; a series fetched before keeps answering with its old values. Every operation is safe
// from any thread: the collector's lock guards only the replacement, each series guards its
// own content, and the collector's lock is always taken before a series lock.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/trevik/rolling/rolling.h"

namespace common::trevik::metricCollector {

using rolling::Clock;
using rolling::Duration;

// The outcome of one command; the counts are 0 or 1.
struct MetricResult {
  double Attempts = 0, Errors = 0, Successes = 0, Failures = 0, Rejects = 0, ShortCircuits = 0,
         Timeouts = 0, FallbackSuccesses = 0, FallbackFailures = 0, ContextCanceled = 0,
         ContextDeadlineExceeded = 0;
  Duration TotalDuration{0}, RunDuration{0};
  double ConcurrencyInUse = 0;
};

class MetricCollector {
 public:
  virtual ~MetricCollector() = default;
  virtual void Reset() = 0;
  virtual void Update(const MetricResult& r) = 0;
};

class DefaultMetricCollector : public MetricCollector {
 public:
  explicit DefaultMetricCollector(Clock clock);

  void Reset() override;
  void Update(const MetricResult& r) override;

  using NumberPtr = std::shared_ptr<rolling::Number>;
  using TimingPtr = std::shared_ptr<rolling::Timing>;
  NumberPtr NumRequests() const { return get(&Series::numRequests); }
  NumberPtr Errors() const { return get(&Series::errors); }
  NumberPtr Successes() const { return get(&Series::successes); }
  NumberPtr Failures() const { return get(&Series::failures); }
  NumberPtr Rejects() const { return get(&Series::rejects); }
  NumberPtr ShortCircuits() const { return get(&Series::shortCircuits); }
  NumberPtr Timeouts() const { return get(&Series::timeouts); }
  NumberPtr FallbackSuccesses() const { return get(&Series::fallbackSuccesses); }
  NumberPtr FallbackFailures() const { return get(&Series::fallbackFailures); }
  NumberPtr ContextCanceled() const { return get(&Series::contextCanceled); }
  NumberPtr ContextDeadlineExceeded() const { return get(&Series::contextDeadlineExceeded); }
  TimingPtr TotalDuration() const { return get(&Series::totalDuration); }
  TimingPtr RunDuration() const { return get(&Series::runDuration); }

 private:
  struct Series {
    NumberPtr numRequests, errors, successes, failures, rejects, shortCircuits, timeouts,
        contextCanceled, contextDeadlineExceeded, fallbackSuccesses, fallbackFailures;
    TimingPtr totalDuration, runDuration;
  };

  template <class P>
  P get(P Series::*member) const {
    std::shared_lock lock(mu_);
    return series_.*member;
  }

  Clock clock_;
  mutable std::shared_mutex mu_;
  Series series_;
};

// A collector of the circuit's name, on the breaker's clock.
using Factory = std::function<std::shared_ptr<MetricCollector>(const std::string&, Clock)>;

std::shared_ptr<MetricCollector> newDefaultMetricCollector(const std::string& name, Clock clock);

// The factories of every circuit's collectors, the default one first.
class metricCollectorRegistry {
 public:
  metricCollectorRegistry() : factories_{newDefaultMetricCollector} {}
  // One new collector per factory, in order.
  std::vector<std::shared_ptr<MetricCollector>> InitializeMetricCollectors(
      const std::string& name, const Clock& clock) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Factory> factories_;
};

// The process-wide registry.
metricCollectorRegistry& Registry();

}  // namespace common::trevik::metricCollector

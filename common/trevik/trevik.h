// The circuit breaker. Every name has a circuit that counts the outcomes of its commands over
// ten seconds; after too many failures it refuses calls for a sleep window, then lets one
// test call through and closes on any success. A command runs under its circuit with a ticket
// of the circuit's pool, a time-out and an optional fallback.
//
// Thread safety: every public operation is safe from any thread. A Breaker owns all state: the
// process-wide one (Default) lives until the process ends, since the monitors of its circuits
// run until then; a Breaker that a test makes waits, when it goes, for its commands' tasks and
// ends its monitors. A Breaker reads its clock, logger, state functions and task starter, given
// at its making, from any of its tasks; nothing in it reads a hook.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/base/handover.h"
#include "common/contextutil/contextutil.h"
#include "common/trevik/callback/callback.h"
#include "common/trevik/errors.h"
#include "common/trevik/metric_collector/metric_collector.h"
#include "common/trevik/queue.h"
#include "common/trevik/rolling/rolling.h"

namespace common::trevik {

using base::Error;
using base::Time;
using contextutil::Context;
using Duration = std::chrono::nanoseconds;

using runFunc = std::function<Error()>;
using fallbackFunc = std::function<Error(Error)>;
using runFuncC = std::function<Error(const Context&)>;
using fallbackFuncC = std::function<Error(const Context&, Error)>;

inline constexpr int defaultTimeoutMs = 1000;
inline constexpr int defaultMaxConcurrentRequests = 10;
inline constexpr int defaultRequestVolumeThreshold = 20;
inline constexpr int defaultSleepWindowMs = 5000;
inline constexpr int defaultErrorPercentThreshold = 50;

// The outcomes that a command records.
namespace event {
inline constexpr std::string_view Success = "success";
inline constexpr std::string_view Failure = "failure";
inline constexpr std::string_view ShortCircuit = "short-circuit";
inline constexpr std::string_view Rejected = "rejected";
inline constexpr std::string_view Timeout = "timeout";
inline constexpr std::string_view ContextCanceled = "context_canceled";
inline constexpr std::string_view ContextDeadlineExceeded = "context_deadline_exceeded";
inline constexpr std::string_view FallbackSuccess = "fallback-success";
inline constexpr std::string_view FallbackFailure = "fallback-failure";
}  // namespace event

// The settings of one name; a stored record is replaced, never changed.
struct Settings {
  Duration Timeout{0};
  int MaxConcurrentRequests = 0;
  std::uint64_t RequestVolumeThreshold = 0;
  Duration SleepWindow{0};
  int ErrorPercentThreshold = 0;
};

// What a caller configures; 0 (and a negative value, which has no meaning) takes the default.
// Timeout and SleepWindow are in milliseconds.
struct CommandOptions {
  int Timeout = 0;
  int MaxConcurrentRequests = 0;
  int RequestVolumeThreshold = 0;
  int SleepWindow = 0;
  int ErrorPercentThreshold = 0;
};

// The breaker's own log; the default one writes nothing.
class logger {
 public:
  virtual ~logger() = default;
  virtual void Printf(const std::string& text) = 0;
};
class NoopLogger : public logger {
 public:
  void Printf(const std::string&) override {}
};

class Breaker;

// What a command reports to its circuit's metrics.
struct commandExecution {
  std::vector<std::string> Types;
  Time Start;
  Duration RunDuration{0};
  double ConcurrencyInUse = 0;
};

// A circuit's outcome counts: a queue of 2000 records that a monitor task feeds into the
// collectors, the default collector first.
class metricExchange {
 public:
  metricExchange(std::string name, const Breaker& breaker);
  ~metricExchange();

  std::shared_ptr<rolling::Number> Requests() const;
  // Errors per request in the ten seconds before t, in whole percent rounded half up.
  int ErrorPercent(Time t) const;
  bool IsHealthy(Time t) const;
  // Every collector starts from nothing.
  void Reset();
  std::shared_ptr<metricCollector::DefaultMetricCollector> DefaultCollector() const {
    return default_;
  }
  // Never waits: false, and the record dropped, when 2000 records wait already.
  bool Put(commandExecution record) { return Updates.TryPut(std::move(record)); }
  // Ends the monitor; records still waiting are dropped.
  void stop();
  // For tests: returns once the monitor has counted n records since the exchange was made.
  void WaitCounted(std::uint64_t n) const { Updates.WaitHandled(n); }

  static constexpr std::size_t kCapacity = 2000;

 private:
  std::shared_ptr<rolling::Number> requestsLocked() const;
  void Monitor();
  static void IncrementMetrics(metricCollector::MetricCollector& collector,
                               const commandExecution& record, Duration total);

  const std::string Name;
  const Breaker& breaker_;
  Queue<commandExecution> Updates{kCapacity};
  mutable std::shared_mutex Mutex;
  std::vector<std::shared_ptr<metricCollector::MetricCollector>> metricCollectors;
  std::shared_ptr<metricCollector::DefaultMetricCollector> default_;
  std::thread monitor_;
};

// The use of a circuit's tickets: each return is queued for a monitor task, which counts it.
// The queue has no bound, so that every return is counted in order while no runner ever
// waits for the monitor: an update is one number, and the monitor's step per update is two
// counter updates, far less than the command that made it.
class poolMetrics {
 public:
  poolMetrics(std::string name, rolling::Clock clock);
  ~poolMetrics();

  void Reset();
  // Never waits.
  void Hand(int activeCount) { Updates.TryPut(activeCount); }
  std::shared_ptr<rolling::Number> MaxActiveRequests() const;
  std::shared_ptr<rolling::Number> Executed() const;
  // Ends the monitor; updates still waiting are dropped.
  void stop();
  // For tests: returns once the monitor has counted n updates since the metrics were made.
  void WaitCounted(std::uint64_t n) const { Updates.WaitHandled(n); }

 private:
  void Monitor();

  mutable std::shared_mutex Mutex;
  Queue<int> Updates;
  const std::string Name;
  rolling::Clock clock_;
  std::shared_ptr<rolling::Number> maxActiveRequests_, executed_;
  std::thread monitor_;
};

// A circuit's tickets. Taking one never waits; the number is fixed when the pool is made.
class executorPool {
 public:
  executorPool(std::string name, int max, rolling::Clock clock);

  // True when a ticket was free and is now the caller's.
  bool TryTake();
  // Puts a ticket back (nothing without one), then queues the number of tickets in use before
  // it came back for the pool metrics. Never waits.
  void Return(bool ticket);
  int ActiveCount() const { return Max - free_.load(); }

  const std::string Name;
  poolMetrics Metrics;
  const int Max;

 private:
  std::atomic<int> free_;
};

class CircuitBreaker {
 public:
  CircuitBreaker(std::string name, const Breaker& breaker);

  bool AllowRequest();
  bool IsOpen();
  // Closes an open circuit on a success and queues the outcome for the metrics.
  Error ReportEvent(const std::vector<std::string>& types, Time start, Duration runDuration);

  executorPool& pool() { return executorPool_; }
  metricExchange& metrics() { return metrics_; }
  // For tests: a circuit that counts as open whatever its metrics say.
  void setForceOpen(bool on);
  // Ends the circuit's monitors.
  void stop();

  const std::string Name;

 private:
  bool allowSingleTest();
  void setOpen();
  void setClose();

  const Breaker& breaker_;
  bool open_ = false;
  bool forceOpen_ = false;
  std::shared_mutex mutex_;
  std::atomic<std::int64_t> openedOrLastTestedTime_{0};
  executorPool executorPool_;
  metricExchange metrics_;
};

// Starts a task on a thread and returns at once; throws std::system_error, and runs nothing,
// when no thread can be had, as std::thread does.
using taskStarter = std::function<void(std::function<void()>)>;

struct BreakerOptions {
  std::shared_ptr<const base::Clock> clock;  // default: the function that Now holds
  std::shared_ptr<logger> log;               // default: NoopLogger
  std::shared_ptr<callback::Registry> callbacks;
  taskStarter startTask = nullptr;  // default: Go, the reused threads of the breaker's tasks
};

class Breaker {
 public:
  explicit Breaker(BreakerOptions options = {});
  ~Breaker();
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  // The process-wide breaker, made on first use and never taken down.
  static Breaker& Default();

  // The circuit of a name, made on first use (the flag tells); the error is always none.
  std::tuple<std::shared_ptr<CircuitBreaker>, bool, Error> GetCircuit(const std::string& name);
  void ConfigureCommand(const std::string& name, CommandOptions options);
  // The settings of a name; the defaults are stored while it has none.
  Settings getSettings(const std::string& name) const;

  // Starts a command and returns at once; the queue receives at most one error and nothing
  // when the command ends well.
  std::shared_ptr<base::Handover<Error>> GoC(const Context& ctx, const std::string& name,
                                             runFuncC run, fallbackFuncC fallback = nullptr);
  // Runs a command and waits for its outcome.
  Error DoC(const Context& ctx, const std::string& name, runFuncC run,
            fallbackFuncC fallback = nullptr);
  Error Do(const std::string& name, runFunc run, fallbackFunc fallback = nullptr);

  const base::Clock& clock() const { return *clock_; }
  const rolling::Clock& sharedClock() const { return clock_; }
  logger& log() const { return *log_; }
  const callback::Registry& callbacks() const { return *callbacks_; }

  // The tasks of commands; a Breaker waits for them when it goes.
  void taskStarted();
  void taskEnded();

 private:
  // With signalSuccess, errChan also receives none once the run or the fallback succeeded.
  void startCommand(const Context& ctx, const std::string& name, runFuncC run,
                    fallbackFuncC fallback, std::shared_ptr<base::Handover<Error>> errChan,
                    bool signalSuccess);
  // Starts a task of a command; the error tells that no thread could be had for it.
  Error startTask(std::function<void()> task);

  rolling::Clock clock_;
  std::shared_ptr<logger> log_;
  std::shared_ptr<callback::Registry> callbacks_;
  taskStarter startTask_;

  mutable std::shared_mutex settingsMutex_;
  mutable std::unordered_map<std::string, Settings> settings_;
  std::shared_mutex circuitsMutex_;
  std::unordered_map<std::string, std::shared_ptr<CircuitBreaker>> circuits_;

  std::mutex tasksMutex_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;
};

// The operations of the process-wide breaker.
std::tuple<std::shared_ptr<CircuitBreaker>, bool, Error> GetCircuit(const std::string& name);
void ConfigureCommand(const std::string& name, CommandOptions options);
std::shared_ptr<base::Handover<Error>> GoC(const Context& ctx, const std::string& name,
                                           runFuncC run, fallbackFuncC fallback = nullptr);
Error DoC(const Context& ctx, const std::string& name, runFuncC run,
          fallbackFuncC fallback = nullptr);
Error Do(const std::string& name, runFunc run, fallbackFunc fallback = nullptr);

}  // namespace common::trevik

/*
 * A Breaker keeps settings and circuits per name under shared mutexes and counts running command
 * tasks, and each CircuitBreaker decides from its metricExchange's counts whether calls may pass.
 * Outcomes go from ReportEvent into a bounded queue that a monitor thread drains into the
 * collectors; tickets come from executorPool's atomic counter, and each return goes through a
 * queue to poolMetrics' own monitor. A circuit opens inside IsOpen when volume and error rate call
 * for it, lets one test call through after the sleep window, and closes on a reported success.
 * Destroying a Breaker waits for its tasks before it stops any monitor.
 */
#include "common/trevik/trevik.h"

#include "common/trevik/tasks.h"

namespace common::trevik {

namespace {

// Each %v takes the circuit's name through base::Sprintf.
constexpr std::string_view kOpening = "trevik: opening circuit %v";
constexpr std::string_view kClosing = "trevik: closing circuit %v";
constexpr std::string_view kAllowingSingleTest =
    "trevik: allowing single test to possibly close circuit %v";
constexpr std::string_view kNoEventTypes = "no event types sent for metrics";
constexpr std::string_view kChannelAtCapacity = "metrics channel (%v) is at capacity";

// An option as configured, or its default for 0 and for a value below 0.
int optionOr(int value, int fallback) { return value > 0 ? value : fallback; }

// Skips a thread already joined, so stop may run by hand and then again from a destructor.
void join(std::thread& t) {
  if (t.joinable()) t.join();
}

// The settings that options give: each option not above 0 takes its default.
Settings settingsOf(const CommandOptions& options) {
  // Fields follow the order Settings declares them; for example Timeout -3 becomes 1000 ms and
  // SleepWindow 0 becomes 5000 ms.
  return Settings{
      std::chrono::milliseconds(optionOr(options.Timeout, defaultTimeoutMs)),
      optionOr(options.MaxConcurrentRequests, defaultMaxConcurrentRequests),
      static_cast<std::uint64_t>(
          optionOr(options.RequestVolumeThreshold, defaultRequestVolumeThreshold)),
      std::chrono::milliseconds(optionOr(options.SleepWindow, defaultSleepWindowMs)),
      optionOr(options.ErrorPercentThreshold, defaultErrorPercentThreshold),
  };
}

}  // namespace

// ---- Settings

void Breaker::ConfigureCommand(const std::string& name, CommandOptions options) {
  // Computed outside the lock; the stored record is then replaced whole.
  Settings s = settingsOf(options);
  std::unique_lock lock(settingsMutex_);
  settings_[name] = s;
}

// The defaults go in only while the name has no record, so a ConfigureCommand that comes in
// between is never overwritten.
Settings Breaker::getSettings(const std::string& name) const {
  {
    std::shared_lock lock(settingsMutex_);
    auto it = settings_.find(name);
    if (it != settings_.end()) return it->second;
  }
  std::unique_lock lock(settingsMutex_);
  // try_emplace hands back whichever record the name has, one stored just now or one that another
  // thread put in between the two locks.
  return settings_.try_emplace(name, settingsOf(CommandOptions{})).first->second;
}

// ---- Breaker

Breaker::Breaker(BreakerOptions options)
    : clock_(options.clock ? std::move(options.clock) : base::FunctionClock(base::Now.current())),
      log_(options.log ? std::move(options.log) : std::make_shared<NoopLogger>()),
      callbacks_(options.callbacks ? std::move(options.callbacks)
                                   : std::make_shared<callback::Registry>()),
      startTask_(options.startTask ? std::move(options.startTask) : taskStarter(Go)) {}

Breaker::~Breaker() {
  {
    std::unique_lock<std::mutex> lock(tasksMutex_);
    // Tasks may still report to circuits, so every task must end before the monitors those reports
    // feed are stopped.
    tasksDone_.wait(lock, [&] { return tasks_ == 0; });
  }
  std::unique_lock lock(circuitsMutex_);
  for (auto& [name, circuit] : circuits_) circuit->stop();
}

Breaker& Breaker::Default() {
  // Made with new and never deleted, so its destructor, which would wait on tasks and join
  // monitors, never runs at process exit.
  static Breaker* breaker = new Breaker();
  return *breaker;
}

void Breaker::taskStarted() {
  std::lock_guard<std::mutex> lock(tasksMutex_);
  ++tasks_;
}

void Breaker::taskEnded() {
  std::lock_guard<std::mutex> lock(tasksMutex_);
  // Only the last task to end wakes the destructor.
  if (--tasks_ == 0) tasksDone_.notify_all();
}

std::tuple<std::shared_ptr<CircuitBreaker>, bool, Error> Breaker::GetCircuit(
    const std::string& name) {
  {
    std::shared_lock lock(circuitsMutex_);
    auto it = circuits_.find(name);
    if (it != circuits_.end()) return {it->second, false, Error()};
  }
  std::unique_lock lock(circuitsMutex_);
  // Searched again, because another thread may have made the circuit between the two locks; only
  // the thread that makes it reports true.
  auto it = circuits_.find(name);
  if (it != circuits_.end()) return {it->second, false, Error()};
  // The circuit reads the name's settings once here to size its ticket pool, so a later
  // ConfigureCommand leaves that size as it is.
  auto circuit = std::make_shared<CircuitBreaker>(name, *this);
  circuits_.emplace(name, circuit);
  return {circuit, true, Error()};
}

// ---- Circuits

CircuitBreaker::CircuitBreaker(std::string name, const Breaker& breaker)
    : Name(std::move(name)),
      breaker_(breaker),
      executorPool_(Name, breaker.getSettings(Name).MaxConcurrentRequests, breaker.sharedClock()),
      metrics_(Name, breaker) {}

void CircuitBreaker::stop() {
  // Each stop closes a queue and joins its monitor thread.
  metrics_.stop();
  executorPool_.Metrics.stop();
}

void CircuitBreaker::setForceOpen(bool on) {
  std::unique_lock lock(mutex_);
  forceOpen_ = on;
}

// A closed circuit always passes; an open one passes only the single test call that
// allowSingleTest grants.
bool CircuitBreaker::AllowRequest() { return !IsOpen() || allowSingleTest(); }

bool CircuitBreaker::IsOpen() {
  {
    std::shared_lock lock(mutex_);
    // A forced or already open circuit answers at once, without reading metrics.
    if (forceOpen_ || open_) return true;
  }
  const Settings s = breaker_.getSettings(Name);
  auto requests = static_cast<std::uint64_t>(metrics_.Requests()->Sum(breaker_.clock().Now()));
  // Below the volume threshold the circuit stays closed whatever the errors: with threshold 20, 19
  // failed requests keep it closed.
  if (requests < s.RequestVolumeThreshold) return false;
  if (metrics_.IsHealthy(breaker_.clock().Now())) return false;
  // IsOpen itself opens the circuit once the volume is reached and the error rate is unhealthy.
  setOpen();
  return true;
}

bool CircuitBreaker::allowSingleTest() {
  std::shared_lock lock(mutex_);
  const std::int64_t now = breaker_.clock().Now().UnixNanos();
  std::int64_t opened = openedOrLastTestedTime_.load();
  // Times are Unix nanoseconds: opened at 0 with a 5000 ms window, a call at exactly 5,000,000,000
  // ns is refused and one a nanosecond later passes.
  if (!open_ || now <= opened + breaker_.getSettings(Name).SleepWindow.count()) return false;
  // Only the caller whose exchange succeeds gets the test; the stored time becomes now, so the
  // next test waits a whole further sleep window.
  if (!openedOrLastTestedTime_.compare_exchange_strong(opened, now)) return false;
  breaker_.log().Printf(base::Sprintf(kAllowingSingleTest, Name));
  breaker_.callbacks().Invoke(Name, callback::AllowSingle);
  return true;
}

void CircuitBreaker::setOpen() {
  std::unique_lock lock(mutex_);
  // Rechecked under the exclusive lock so that one caller alone logs, stamps the time and runs the
  // Open callbacks.
  if (open_) return;
  breaker_.log().Printf(base::Sprintf(kOpening, Name));
  openedOrLastTestedTime_.store(breaker_.clock().Now().UnixNanos());
  open_ = true;
  breaker_.callbacks().Invoke(Name, callback::Open);
}

void CircuitBreaker::setClose() {
  std::unique_lock lock(mutex_);
  if (!open_) return;
  breaker_.log().Printf(base::Sprintf(kClosing, Name));
  open_ = false;
  // Counts are cleared on closing, since otherwise the failures that opened the circuit would
  // still be in the window and reopen it on the next IsOpen.
  metrics_.Reset();
  breaker_.callbacks().Invoke(Name, callback::Close);
}

Error CircuitBreaker::ReportEvent(const std::vector<std::string>& types, Time start,
                                  Duration runDuration) {
  if (types.empty()) return Error::New(std::string(kNoEventTypes));
  bool open;
  {
    std::shared_lock lock(mutex_);
    open = open_;
  }
  // Only the first type decides a success; setClose checks open_ again under its own lock.
  if (open && types.front() == event::Success) setClose();
  const int max = executorPool_.Max;
  // Share of tickets in use: 3 of 10 gives 0.3, and a pool with Max 0 gives 0 instead of dividing
  // by zero.
  double inUse = max > 0 ? static_cast<double>(executorPool_.ActiveCount()) / max : 0;
  if (!metrics_.Put(commandExecution{types, start, runDuration, inUse})) {
    // The record is dropped when 2000 already wait, and the caller gets a circuit error.
    return NewCircuitError(base::Sprintf(kChannelAtCapacity, Name));
  }
  return Error();
}

// ---- Metric exchange

metricExchange::metricExchange(std::string name, const Breaker& breaker)
    : Name(std::move(name)), breaker_(breaker) {
  metricCollectors =
      metricCollector::Registry().InitializeMetricCollectors(Name, breaker.sharedClock());
  if (!metricCollectors.empty()) {
    // The default collector is taken only when it stands first in the list.
    default_ =
        std::dynamic_pointer_cast<metricCollector::DefaultMetricCollector>(metricCollectors[0]);
  }
  // The health rule reads the default collector; a list without one in front gets one.
  if (!default_) {
    default_ = std::make_shared<metricCollector::DefaultMetricCollector>(breaker.sharedClock());
    metricCollectors.insert(metricCollectors.begin(), default_);
  }
  Reset();
  // Started last, once the collectors and default_ are set and reset, since Monitor reads them.
  monitor_ = std::thread([this] { Monitor(); });
}

// Joins the monitor before the members it uses are destroyed.
metricExchange::~metricExchange() { stop(); }

void metricExchange::stop() {
  // Closing makes Take return no value, which ends Monitor's loop; without it the join would never
  // return.
  Updates.Close();
  join(monitor_);
}

// The caller must hold Mutex, in either mode.
std::shared_ptr<rolling::Number> metricExchange::requestsLocked() const {
  return default_->NumRequests();
}

std::shared_ptr<rolling::Number> metricExchange::Requests() const {
  std::shared_lock lock(Mutex);
  return requestsLocked();
}

int metricExchange::ErrorPercent(Time t) const {
  std::shared_lock lock(Mutex);
  double requests = requestsLocked()->Sum(t);
  double errors = default_->Errors()->Sum(t);
  double percent = requests > 0 ? errors / requests * 100 : 0;
  // Rounds half up: 3 errors in 8 requests is 37.5 %, giving 38; no requests gives 0.
  return static_cast<int>(percent + 0.5);
}

bool metricExchange::IsHealthy(Time t) const {
  // Strictly below: at threshold 50, exactly 50 % is unhealthy.
  return ErrorPercent(t) < breaker_.getSettings(Name).ErrorPercentThreshold;
}

void metricExchange::Reset() {
  // The exclusive lock waits for the monitor, which holds the lock shared through each record, so
  // a reset never lands between the collectors of one record.
  std::unique_lock lock(Mutex);
  for (auto& c : metricCollectors) c->Reset();
}

// The first collector is updated on the monitor's own task and the others on tasks of their
// own; the next record waits until all of them have taken this one.
void metricExchange::Monitor() {
  while (auto record = Updates.Take()) {
    std::shared_lock lock(Mutex);
    // Measured when the monitor takes the record, so the total includes the time the record spent
    // queued.
    const Duration total = breaker_.clock().Now().Sub(record->Start);
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < metricCollectors.size(); ++i) {
      // Capturing record and total by reference holds because every thread is joined before the
      // loop moves on.
      others.emplace_back([&, i] { IncrementMetrics(*metricCollectors[i], *record, total); });
    }
    IncrementMetrics(*metricCollectors[0], *record, total);
    for (auto& t : others) t.join();
    // Marked only after every collector has the record, so WaitCounted sees complete counts.
    Updates.Handled();
  }
}

void metricExchange::IncrementMetrics(metricCollector::MetricCollector& collector,
                                      const commandExecution& record, Duration total) {
  metricCollector::MetricResult r;
  // Every record is one attempt, even when its first type matches none of the types below.
  r.Attempts = 1;
  std::string_view first;
  if (!record.Types.empty()) first = record.Types[0];
  // Failure, timeout, rejection and short circuit count as errors; success and the two context
  // outcomes do not.
  if (first == event::Success) {
    r.Successes = 1;
  } else if (first == event::Failure) {
    r.Errors = r.Failures = 1;
  } else if (first == event::Timeout) {
    r.Errors = r.Timeouts = 1;
  } else if (first == event::Rejected) {
    r.Errors = r.Rejects = 1;
  } else if (first == event::ShortCircuit) {
    r.Errors = r.ShortCircuits = 1;
  } else if (first == event::ContextCanceled) {
    r.ContextCanceled = 1;
  } else if (first == event::ContextDeadlineExceeded) {
    r.ContextDeadlineExceeded = 1;
  }
  // Only the second type can mark a fallback: timeout then fallback-success gives Errors, Timeouts
  // and FallbackSuccesses of 1.
  if (record.Types.size() > 1) {
    if (record.Types[1] == event::FallbackSuccess) r.FallbackSuccesses = 1;
    if (record.Types[1] == event::FallbackFailure) r.FallbackFailures = 1;
  }
  r.TotalDuration = total;
  r.RunDuration = record.RunDuration;
  r.ConcurrencyInUse = record.ConcurrencyInUse;
  collector.Update(r);
}

// ---- Ticket pool and pool metrics

poolMetrics::poolMetrics(std::string name, rolling::Clock clock)
    : Name(std::move(name)), clock_(std::move(clock)) {
  // The Numbers exist before the monitor thread starts, since Monitor dereferences them.
  Reset();
  monitor_ = std::thread([this] { Monitor(); });
}

poolMetrics::~poolMetrics() { stop(); }

void poolMetrics::stop() {
  Updates.Close();
  join(monitor_);
}

void poolMetrics::Reset() {
  std::unique_lock lock(Mutex);
  // New Numbers replace the old ones; a holder of an old pointer keeps its counts, and the
  // monitor, which reads the pointers under the shared lock, writes only to the new ones from then
  // on.
  maxActiveRequests_ = rolling::NewNumber(clock_);
  executed_ = rolling::NewNumber(clock_);
}

std::shared_ptr<rolling::Number> poolMetrics::MaxActiveRequests() const {
  std::shared_lock lock(Mutex);
  return maxActiveRequests_;
}

std::shared_ptr<rolling::Number> poolMetrics::Executed() const {
  std::shared_lock lock(Mutex);
  return executed_;
}

void poolMetrics::Monitor() {
  while (auto update = Updates.Take()) {
    {
      std::shared_lock lock(Mutex);
      executed_->Increment(1);
      // Each update counts one execution and raises this second's maximum to the number of tickets
      // in use that it carries.
      maxActiveRequests_->UpdateMax(*update);
    }
    Updates.Handled();
  }
}

// All tickets start free.
executorPool::executorPool(std::string name, int max, rolling::Clock clock)
    : Name(std::move(name)), Metrics(Name, std::move(clock)), Max(max), free_(max) {}

bool executorPool::TryTake() {
  int free = free_.load();
  while (free > 0) {
    // On failure compare_exchange_weak reloads free, so the loop retries with the current count
    // and never takes it below 0; with Max 0 or less no ticket is ever given.
    if (free_.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

// The ticket is free before the monitor hears of it; the count handed on still includes it.
void executorPool::Return(bool ticket) {
  if (!ticket) return;
  const int freeBefore = free_.fetch_add(1);
  // fetch_add yields the count before the return: Max 10 with 6 free before reports 4 in use,
  // though 3 are in use now.
  Metrics.Hand(Max - freeBefore);
}

// ---- The process-wide breaker

std::tuple<std::shared_ptr<CircuitBreaker>, bool, Error> GetCircuit(const std::string& name) {
  // Each of these forwards to the breaker that Default makes on first use.
  return Breaker::Default().GetCircuit(name);
}
void ConfigureCommand(const std::string& name, CommandOptions options) {
  Breaker::Default().ConfigureCommand(name, options);
}
std::shared_ptr<base::Handover<Error>> GoC(const Context& ctx, const std::string& name,
                                           runFuncC run, fallbackFuncC fallback) {
  return Breaker::Default().GoC(ctx, name, std::move(run), std::move(fallback));
}
Error DoC(const Context& ctx, const std::string& name, runFuncC run, fallbackFuncC fallback) {
  return Breaker::Default().DoC(ctx, name, std::move(run), std::move(fallback));
}
Error Do(const std::string& name, runFunc run, fallbackFunc fallback) {
  return Breaker::Default().Do(name, std::move(run), std::move(fallback));
}

}  // namespace common::trevik

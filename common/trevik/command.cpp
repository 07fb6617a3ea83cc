// Commands: a runner task asks for admission, takes a ticket and calls run; a watcher task
// gives the command up at its time-out or when its context is done. Exactly one of them
// decides the outcome, through the command's once-guard; a run that outlives it goes on and
// its result is dropped. The ticket goes back as soon as the run has ended, before anyone
// hears of the outcome. Both tasks share the command, which lives until both have ended; a
// command whose tasks cannot both be started ends on its caller's task instead.
#include <exception>
#include <mutex>
#include <system_error>

#include "common/exception/exception.h"
#include "common/trevik/tasks.h"
#include "common/trevik/trevik.h"

namespace common::trevik {

namespace {

constexpr std::string_view kFallbackFailed = "fallback failed with '%v'. run error was '%v'";
constexpr std::string_view kStartFailed = "command could not start: %v";

// Why the watcher woke.
enum class Wake { finished, contextDone };

struct command {
  std::mutex mu;
  std::condition_variable ticketCond;
  bool ticketDecided = false;
  bool ticket = false;
  Time start;
  std::shared_ptr<base::Handover<Error>> errChan;
  // errChan also receives none when the run or the fallback succeeded.
  bool signalSuccess = false;
  std::shared_ptr<base::Handover<Wake>> finished = std::make_shared<base::Handover<Wake>>();
  std::shared_ptr<CircuitBreaker> circuit;
  runFuncC run;
  fallbackFuncC fallback;
  Duration runDuration{0};
  std::vector<std::string> events;

  Breaker* breaker = nullptr;
  Context ctx;
  std::once_flag decided;
};

using Command = std::shared_ptr<command>;

// A function's exception becomes its error, so that no task of the breaker ends the process.
template <class F>
Error guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return Error::New(exception::FailureText(std::current_exception()));
  }
}

void reportEvent(command& c, std::string_view type) {
  std::lock_guard<std::mutex> lock(c.mu);
  c.events.emplace_back(type);
}

void decideTicket(command& c, bool ticket) {
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.ticket = ticket;
    c.ticketDecided = true;
  }
  c.ticketCond.notify_all();
}

// Waits until the runner has settled the ticket, then gives it back unless that was done
// already.
void returnTicket(command& c) {
  std::unique_lock<std::mutex> lock(c.mu);
  c.ticketCond.wait(lock, [&] { return c.ticketDecided; });
  c.circuit->pool().Return(c.ticket);
  c.ticket = false;
}

// The error itself is classified, not what it wraps.
std::string_view classify(const Error& err) {
  if (IsCircuitError(err, errCircuitOpen)) return event::ShortCircuit;
  if (IsCircuitError(err, errMaxConcurrency)) return event::Rejected;
  if (IsCircuitError(err, errTimeout)) return event::Timeout;
  if (err.same(contextutil::Canceled)) return event::ContextCanceled;
  if (err.same(contextutil::DeadlineExceeded)) return event::ContextDeadlineExceeded;
  return event::Failure;
}

void errorWithFallback(command& c, Error err) {
  reportEvent(c, classify(err));
  if (c.fallback) {
    Error failed = guarded([&] { return c.fallback(c.ctx, err); });
    if (!failed) {
      reportEvent(c, event::FallbackSuccess);
      err = Error();
    } else {
      reportEvent(c, event::FallbackFailure);
      err = Error::Errorf(kFallbackFailed, failed, err);
    }
  }
  if (err || c.signalSuccess) c.errChan->Put(err);
}

void reportAllEvent(command& c) {
  std::vector<std::string> events;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    events = c.events;
  }
  if (Error err = c.circuit->ReportEvent(events, c.start, c.runDuration)) {
    c.breaker->log().Printf(err.message());
  }
}

// The body of every outcome but a completed run: the ticket goes back, the error (or its
// fallback) is delivered and the outcome reported.
void abortWith(command& c, const Error& err) {
  returnTicket(c);
  errorWithFallback(c, err);
  reportAllEvent(c);
}

// The runner has given the ticket back already.
void completeRun(command& c, const Error& err, Duration runDuration) {
  c.runDuration = runDuration;
  if (!err) {
    reportEvent(c, event::Success);
  } else {
    errorWithFallback(c, err);
  }
  reportAllEvent(c);
}

void runCommand(const Command& c) {
  struct Finish {
    command& c;
    ~Finish() { c.finished->Put(Wake::finished); }
  } finish{*c};
  if (!c->circuit->AllowRequest()) {
    decideTicket(*c, false);
    std::call_once(c->decided, [&] { abortWith(*c, errCircuitOpen); });
    return;
  }
  const bool ticket = c->circuit->pool().TryTake();
  decideTicket(*c, ticket);
  if (!ticket) {
    std::call_once(c->decided, [&] { abortWith(*c, errMaxConcurrency); });
    return;
  }
  const base::Clock& clock = c->breaker->clock();
  const Time runStart = clock.Now();
  Error err = guarded([&] { return c->run(c->ctx); });
  const Duration runDuration = clock.Now().Sub(runStart);
  returnTicket(*c);
  if (!err && c->signalSuccess) c->errChan->Put(Error());
  std::call_once(c->decided, [&] { completeRun(*c, err, runDuration); });
}

// The context's cancellation wakes the watcher like the runner's end does; its deadline and
// the time-out bound the wait. The registration goes with the watcher on every way out.
void watchTimeout(const Command& c) {
  const base::Clock& clock = c->breaker->clock();
  const Duration timeout = c->breaker->getSettings(c->circuit->Name).Timeout;
  const Time timer = clock.Now().Add(timeout);
  const auto deadline = c->ctx.Deadline();
  auto registration = c->ctx.OnCancel([finished = c->finished] { finished->Put(Wake::contextDone); });
  const Time until = deadline && *deadline < timer ? *deadline : timer;
  const auto woke = c->finished->AwaitUntil(until, clock);
  if (woke == Wake::finished) return;
  if (woke == Wake::contextDone || (deadline && clock.Now() >= *deadline)) {
    Error err = c->ctx.Err(clock.Now());
    std::call_once(c->decided, [&] { abortWith(*c, err); });
    return;
  }
  std::call_once(c->decided, [&] { abortWith(*c, errTimeout); });
}

}  // namespace

Error Breaker::startTask(std::function<void()> task) {
  taskStarted();
  try {
    startTask_([this, task = std::move(task)] {
      task();
      taskEnded();
    });
    return Error();
  } catch (const std::system_error& e) {
    taskEnded();
    return NewCircuitError(base::Sprintf(kStartFailed, e.what()));
  } catch (...) {
    taskEnded();
    throw;
  }
}

void Breaker::startCommand(const Context& ctx, const std::string& name, runFuncC run,
                           fallbackFuncC fallback, std::shared_ptr<base::Handover<Error>> errChan,
                           bool signalSuccess) {
  auto c = std::make_shared<command>();
  c->start = clock_->Now();
  c->errChan = std::move(errChan);
  c->signalSuccess = signalSuccess;
  c->run = std::move(run);
  c->fallback = std::move(fallback);
  c->breaker = this;
  c->ctx = ctx;
  auto [circuit, created, err] = GetCircuit(name);
  if (err) {
    c->errChan->Put(err);
    return;
  }
  c->circuit = std::move(circuit);
  // The watcher goes first and waits until the runner is under way as well, so that a runner
  // that cannot be started leaves no task of the command acting: the watcher then ends, and
  // the start failure takes the path of a failed run on this task.
  auto runnerStarted = std::make_shared<base::Handover<bool>>();
  struct Release {
    base::Handover<bool>& started;
    ~Release() { started.Put(false); }
  } release{*runnerStarted};
  Error notStarted = startTask([c, runnerStarted] {
    if (runnerStarted->Await()) watchTimeout(c);
  });
  if (!notStarted) notStarted = startTask([c] { runCommand(c); });
  if (notStarted) {
    decideTicket(*c, false);
    std::call_once(c->decided, [&] { abortWith(*c, notStarted); });
    return;
  }
  runnerStarted->Put(true);
}

std::shared_ptr<base::Handover<Error>> Breaker::GoC(const Context& ctx, const std::string& name,
                                                    runFuncC run, fallbackFuncC fallback) {
  auto errChan = std::make_shared<base::Handover<Error>>();
  startCommand(ctx, name, std::move(run), std::move(fallback), errChan, false);
  return errChan;
}

// The command's error and the success of its run or fallback meet in one hand-over: whichever
// comes first is the result. A run's success is signalled once its ticket is back and before
// the outcome is decided, so a run that succeeds just as the time-out passes may give none.
Error Breaker::DoC(const Context& ctx, const std::string& name, runFuncC run,
                   fallbackFuncC fallback) {
  auto result = std::make_shared<base::Handover<Error>>();
  startCommand(ctx, name, std::move(run), std::move(fallback), result, true);
  return result->Await();
}

Error Breaker::Do(const std::string& name, runFunc run, fallbackFunc fallback) {
  runFuncC runC = [run = std::move(run)](const Context&) { return run(); };
  fallbackFuncC fallbackC;
  if (fallback) {
    fallbackC = [fallback = std::move(fallback)](const Context&, Error e) {
      return fallback(std::move(e));
    };
  }
  return DoC(Context::Background(), name, std::move(runC), std::move(fallbackC));
}

}  // namespace common::trevik

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/trevik/tasks.h"
#include "common/trevik/trevik.h"

namespace common::trevik {
namespace {

using namespace std::chrono_literals;

// A run that stays under way until the test lets it go.
struct Gate {
  std::shared_ptr<base::Handover<bool>> started = std::make_shared<base::Handover<bool>>();
  std::shared_ptr<base::Handover<bool>> open = std::make_shared<base::Handover<bool>>();
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);

  runFuncC run(Error result = Error()) const {
    return [started = started, open = open, runs = runs, result](const Context&) {
      ++*runs;
      started->Put(true);
      open->Await();
      return result;
    };
  }
};

class BreakerCommand : public ::testing::Test {
 protected:
  std::shared_ptr<metricCollector::DefaultMetricCollector> counted(const std::string& name,
                                                                   std::uint64_t n) {
    auto c = std::get<0>(breaker.GetCircuit(name));
    c->metrics().WaitCounted(n);
    return c->metrics().DefaultCollector();
  }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  Breaker breaker{BreakerOptions{clock, nullptr, nullptr}};
};

TEST_F(BreakerCommand, OutcomeTable) {
  const Error E = Error::New("E");
  const Error F = Error::New("F");
  struct Case {
    const char* name;
    runFunc run;
    fallbackFunc fallback;
    std::string result;  // "" for none
    double errors, successes, fallbackSuccesses, fallbackFailures;
  } cases[] = {
      {"success", [] { return Error(); }, nullptr, "", 0, 1, 0, 0},
      {"failure", [&] { return E; }, nullptr, "E", 1, 0, 0, 0},
      {"fallback-ok", [&] { return E; }, [](Error) { return Error(); }, "", 1, 0, 1, 0},
      {"fallback-fails", [&] { return E; }, [&](Error) { return F; },
       "fallback failed with 'F'. run error was 'E'", 1, 0, 0, 1},
      {"run-throws", []() -> Error { throw std::runtime_error("boom"); }, nullptr, "boom", 1, 0,
       0, 0},
      {"run-throws-text", []() -> Error { throw std::string("raw"); }, nullptr, "raw", 1, 0, 0, 0},
      {"fallback-throws", [&] { return E; },
       [](Error) -> Error { throw std::runtime_error("bad fallback"); },
       "fallback failed with 'bad fallback'. run error was 'E'", 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = breaker.Do(c.name, c.run, c.fallback);
    EXPECT_EQ(got.message(), c.result);
    if (std::string(c.name) == "failure") {
      EXPECT_TRUE(got.same(E)) << "the run's very error";
    }
    EXPECT_EQ(got.As<CircuitError>(), nullptr);
    auto d = counted(c.name, 1);
    const auto now = clock->Now();
    EXPECT_EQ(d->NumRequests()->Sum(now), 1);
    EXPECT_EQ(d->Errors()->Sum(now), c.errors);
    EXPECT_EQ(d->Failures()->Sum(now), c.errors);
    EXPECT_EQ(d->Successes()->Sum(now), c.successes);
    EXPECT_EQ(d->FallbackSuccesses()->Sum(now), c.fallbackSuccesses);
    EXPECT_EQ(d->FallbackFailures()->Sum(now), c.fallbackFailures);
  }
}

// The run goes on past its time-out, but its ticket is back from then on and its result is
// dropped.
TEST_F(BreakerCommand, TimeoutWhileTheRunGoesOn) {
  breaker.ConfigureCommand("slow", CommandOptions{250, 0, 0, 0, 0});
  Gate gate;
  auto errChan = breaker.GoC(Context::Background(), "slow", gate.run());
  gate.started->Await();
  clock->AwaitWaiters(1);
  auto circuit = std::get<0>(breaker.GetCircuit("slow"));
  EXPECT_EQ(circuit->pool().ActiveCount(), 1);
  clock->Advance(249ms);
  EXPECT_FALSE(errChan->Peek());
  clock->Advance(1ms);
  Error got = errChan->Await();
  EXPECT_TRUE(got.same(errTimeout));
  EXPECT_EQ(got.message(), "trevik: timeout");
  EXPECT_EQ(circuit->pool().ActiveCount(), 0);
  auto d = counted("slow", 1);
  EXPECT_EQ(d->Timeouts()->Sum(clock->Now()), 1);

  gate.open->Put(true);
  // The breaker waits for the runner when it goes; its late success delivers nothing.
  EXPECT_TRUE(errChan->Peek()->same(errTimeout));
  EXPECT_EQ(gate.runs->load(), 1);
}

TEST_F(BreakerCommand, NoFreeTicketIsRefusedAtOnce) {
  breaker.ConfigureCommand("busy", CommandOptions{0, 2, 0, 0, 0});
  Gate a, b;
  auto first = breaker.GoC(Context::Background(), "busy", a.run());
  auto second = breaker.GoC(Context::Background(), "busy", b.run());
  a.started->Await();
  b.started->Await();

  Error seen;
  Error got = breaker.Do("busy", [] { return Error(); }, [&](Error e) {
    seen = e;
    return Error();
  });
  EXPECT_TRUE(got.ok());
  EXPECT_TRUE(seen.same(errMaxConcurrency));
  EXPECT_TRUE(breaker.Do("busy", [] { return Error(); }).same(errMaxConcurrency));
  auto d = counted("busy", 2);
  EXPECT_EQ(d->Rejects()->Sum(clock->Now()), 2);
  a.open->Put(true);
  b.open->Put(true);
}

TEST_F(BreakerCommand, CancelledContextEndsTheCommandNotTheRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Gate gate;
  auto seenByRun = std::make_shared<base::Handover<Error>>();
  auto errChan = breaker.GoC(ctx, "cancel", [gate, seenByRun](const Context& c) {
    Error err = gate.run()(c);
    seenByRun->Put(c.Err());
    return err;
  });
  gate.started->Await();
  cancel();
  EXPECT_TRUE(errChan->Await().same(contextutil::Canceled));
  auto d = counted("cancel", 1);
  EXPECT_EQ(d->ContextCanceled()->Sum(clock->Now()), 1);
  EXPECT_EQ(d->Errors()->Sum(clock->Now()), 0);
  gate.open->Put(true);
  EXPECT_TRUE(seenByRun->Await().same(contextutil::Canceled)) << "the run has the same context";
}

TEST_F(BreakerCommand, ContextDeadlineBeforeTheTimeout) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), clock->Now().Add(100ms));
  Gate gate;
  auto errChan = breaker.GoC(ctx, "deadline", gate.run());
  clock->AwaitWaiters(1);
  clock->Advance(100ms);
  EXPECT_TRUE(errChan->Await().same(contextutil::DeadlineExceeded));
  auto d = counted("deadline", 1);
  EXPECT_EQ(d->ContextDeadlineExceeded()->Sum(clock->Now()), 1);
  gate.open->Put(true);
  cancel();
}

// A ticket is free again once its run has ended: callers that each wait for their command
// before the next never find the pool empty, and a healthy name never opens.
TEST_F(BreakerCommand, HealthyCommandsAreNeverRefused) {
  constexpr int kCommands = 2000;
  for (int callers : {1, 4}) {
    SCOPED_TRACE(std::to_string(callers) + " caller(s)");
    Breaker breaker{BreakerOptions{clock, nullptr, nullptr}};
    std::vector<std::string> refusals(callers);
    std::vector<std::thread> tasks;
    for (int i = 0; i < callers; ++i) {
      tasks.emplace_back([&, i] {
        for (int n = 0; n < kCommands && refusals[i].empty(); ++n) {
          refusals[i] = breaker.Do("healthy", [] { return Error(); }).message();
        }
      });
    }
    for (auto& t : tasks) t.join();
    for (const std::string& r : refusals) EXPECT_EQ(r, "");
  }
}

// A task that cannot have a thread fails its command at once, the way a failed run does: the
// run is never called, the ticket is back, and no task of the command is left behind (the
// breaker would wait for it when it goes).
TEST_F(BreakerCommand, ATaskThatCannotStartFailsTheCommand) {
  const std::string text = "trevik: command could not start: Resource temporarily unavailable";
  struct Case {
    const char* name;
    int failingStart;  // counted from 1 over the breaker's task starts
    bool fallback;
  } cases[] = {{"first task", 1, false}, {"second task", 2, false}, {"with fallback", 2, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto starts = std::make_shared<std::atomic<int>>(0);
    Breaker breaker{BreakerOptions{clock, nullptr, nullptr, [k, starts](std::function<void()> t) {
                                     if (++*starts == k.failingStart) {
                                       throw std::system_error(std::make_error_code(
                                           std::errc::resource_unavailable_try_again));
                                     }
                                     Go(std::move(t));
                                   }}};
    std::atomic<int> runs{0};
    const runFunc run = [&] {
      ++runs;
      return Error();
    };
    Error seen;
    fallbackFunc fallback;
    if (k.fallback) {
      fallback = [&](Error e) {
        seen = e;
        return Error();
      };
    }
    Error got;
    EXPECT_NO_THROW(got = breaker.Do("start", run, fallback));
    if (k.fallback) {
      EXPECT_TRUE(got.ok());
      got = seen;
    }
    EXPECT_EQ(got.message(), text);
    EXPECT_NE(got.As<CircuitError>(), nullptr);
    EXPECT_EQ(runs.load(), 0);
    auto circuit = std::get<0>(breaker.GetCircuit("start"));
    EXPECT_EQ(circuit->pool().ActiveCount(), 0);
    circuit->metrics().WaitCounted(1);
    const auto now = clock->Now();
    auto m = circuit->metrics().DefaultCollector();
    EXPECT_EQ(m->Failures()->Sum(now), 1);
    EXPECT_EQ(m->FallbackSuccesses()->Sum(now), k.fallback ? 1 : 0);

    // With threads to be had again, the next command runs as usual.
    EXPECT_TRUE(breaker.Do("start", run).ok());
    EXPECT_EQ(runs.load(), 1);
  }
}

// 20 failures open the circuit at the next admission; after the sleep window, of many
// commands arriving together exactly one runs.
TEST_F(BreakerCommand, OpenCircuitAndOneTestAmongMany) {
  const Error E = Error::New("down");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(breaker.Do("dep", [&] { return E; }).same(E));
  counted("dep", 20);
  EXPECT_TRUE(breaker.Do("dep", [] { return Error(); }).same(errCircuitOpen));

  clock->Advance(5001ms);
  Gate gate;
  std::vector<std::shared_ptr<base::Handover<Error>>> chans;
  for (int i = 0; i < 12; ++i) chans.push_back(breaker.GoC(Context::Background(), "dep", gate.run()));
  gate.started->Await();
  // The test run is held, so the eleven others are refused, each counted as a short circuit.
  auto d = counted("dep", 20 + 1 + 11);
  EXPECT_EQ(d->ShortCircuits()->Sum(clock->Now()), 1 + 11);
  EXPECT_EQ(gate.runs->load(), 1);
  int refused = 0;
  for (auto& ch : chans) refused += ch->Peek() && ch->Peek()->same(errCircuitOpen);
  EXPECT_EQ(refused, 11);
  gate.open->Put(true);
}

}  // namespace
}  // namespace common::trevik

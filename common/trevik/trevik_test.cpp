#include "common/trevik/trevik.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace common::trevik {
namespace {

using namespace std::chrono_literals;

// Records what the breaker logs.
class recordingLogger : public logger {
 public:
  void Printf(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(text);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Circuit : public ::testing::Test {
 protected:
  Circuit() {
    callbacks->Register("svc", [states = states](const std::string&, callback::State s) {
      states->Put(std::string(s));
    });
  }

  // Outcomes counted by the circuit's monitor, as commands would report them.
  void report(CircuitBreaker& c, std::string_view first, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(c.ReportEvent({std::string(first)}, clock->Now(), 0ns).ok());
    }
    reported += n;
    c.metrics().WaitCounted(reported);
  }

  std::shared_ptr<CircuitBreaker> circuit(const std::string& name = "svc") {
    return std::get<0>(breaker.GetCircuit(name));
  }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<recordingLogger> log = std::make_shared<recordingLogger>();
  std::shared_ptr<callback::Registry> callbacks = std::make_shared<callback::Registry>();
  // The first state change only; a test that needs the next makes a new hand-over.
  std::shared_ptr<base::Handover<std::string>> states =
      std::make_shared<base::Handover<std::string>>();
  Breaker breaker{BreakerOptions{clock, log, callbacks}};
  std::uint64_t reported = 0;
};

TEST_F(Circuit, SettingsDefaultsAndOptions) {
  Settings d = breaker.getSettings("new");
  EXPECT_EQ(d.Timeout, 1000ms);
  EXPECT_EQ(d.MaxConcurrentRequests, 10);
  EXPECT_EQ(d.RequestVolumeThreshold, 20u);
  EXPECT_EQ(d.SleepWindow, 5000ms);
  EXPECT_EQ(d.ErrorPercentThreshold, 50);

  // 0 and a negative option take the default; others are used as given.
  breaker.ConfigureCommand("c", CommandOptions{250, -3, 0, 7, 0});
  Settings s = breaker.getSettings("c");
  EXPECT_EQ(s.Timeout, 250ms);
  EXPECT_EQ(s.MaxConcurrentRequests, 10);
  EXPECT_EQ(s.RequestVolumeThreshold, 20u);
  EXPECT_EQ(s.SleepWindow, 7ms);

  // The pool's size is fixed when the circuit is made.
  breaker.ConfigureCommand("p", CommandOptions{0, 2, 0, 0, 0});
  auto [p, created, err] = breaker.GetCircuit("p");
  EXPECT_TRUE(created);
  EXPECT_TRUE(err.ok());
  breaker.ConfigureCommand("p", CommandOptions{0, 5, 0, 0, 0});
  EXPECT_EQ(p->pool().Max, 2);
  auto [again, createdAgain, err2] = breaker.GetCircuit("p");
  EXPECT_EQ(again, p);
  EXPECT_FALSE(createdAgain);
}

// A default stored on first use never replaces a configuration made at the same time.
TEST_F(Circuit, DefaultsNeverOverwriteAConcurrentConfiguration) {
  for (int round = 0; round < 50; ++round) {
    const std::string name = "race" + std::to_string(round);
    std::thread reader([&] { (void)breaker.getSettings(name); });
    breaker.ConfigureCommand(name, CommandOptions{123, 0, 0, 0, 0});
    reader.join();
    EXPECT_EQ(breaker.getSettings(name).Timeout, 123ms);
  }
}

TEST_F(Circuit, ErrorPercentRoundsHalfUp) {
  struct Case {
    int errors, requests, percent;
    bool healthy;
  } cases[] = {{23, 40, 57, false}, {99, 200, 50, false}, {98, 200, 49, true},
               {10, 20, 50, false}, {0, 0, 0, true}};
  for (const Case& c : cases) {
    metricExchange ex("x" + std::to_string(c.errors), breaker);
    for (int i = 0; i < c.requests; ++i) {
      metricCollector::MetricResult r;
      r.Attempts = 1;
      r.Errors = i < c.errors ? 1 : 0;
      ex.DefaultCollector()->Update(r);
    }
    EXPECT_EQ(ex.ErrorPercent(clock->Now()), c.percent) << c.errors << "/" << c.requests;
    EXPECT_EQ(ex.IsHealthy(clock->Now()), c.healthy) << c.errors << "/" << c.requests;
  }
}

// What each first event counts: a refusal is an error, a context's end is not.
TEST_F(Circuit, OutcomesCountedByTheirFirstEvent) {
  auto c = circuit("count");
  const std::vector<std::vector<std::string>> reports = {
      {"success"},       {"failure", "fallback-success"}, {"timeout"},
      {"rejected"},      {"short-circuit", "fallback-failure"},
      {"context_canceled"}, {"context_deadline_exceeded"}};
  for (const auto& types : reports) ASSERT_TRUE(c->ReportEvent(types, clock->Now(), 2ms).ok());
  c->metrics().WaitCounted(reports.size());
  auto d = c->metrics().DefaultCollector();
  const auto now = clock->Now();
  EXPECT_EQ(d->NumRequests()->Sum(now), 7);
  EXPECT_EQ(d->Errors()->Sum(now), 4);
  EXPECT_EQ(d->Successes()->Sum(now), 1);
  EXPECT_EQ(d->Failures()->Sum(now), 1);
  EXPECT_EQ(d->Timeouts()->Sum(now), 1);
  EXPECT_EQ(d->Rejects()->Sum(now), 1);
  EXPECT_EQ(d->ShortCircuits()->Sum(now), 1);
  EXPECT_EQ(d->ContextCanceled()->Sum(now), 1);
  EXPECT_EQ(d->ContextDeadlineExceeded()->Sum(now), 1);
  EXPECT_EQ(d->FallbackSuccesses()->Sum(now), 1);
  EXPECT_EQ(d->FallbackFailures()->Sum(now), 1);
  EXPECT_EQ(d->RunDuration()->Mean(), 2u);
}

TEST_F(Circuit, ReportEventErrors) {
  auto c = circuit();
  Error empty = c->ReportEvent({}, clock->Now(), 0ns);
  EXPECT_EQ(empty.message(), "no event types sent for metrics");

  // With the monitor stopped nothing is taken from the queue: 2000 records fill it.
  c->metrics().stop();
  for (std::size_t i = 0; i < metricExchange::kCapacity; ++i) {
    ASSERT_TRUE(c->ReportEvent({"failure"}, clock->Now(), 0ns).ok());
  }
  Error full = c->ReportEvent({"failure"}, clock->Now(), 0ns);
  ASSERT_NE(full.As<CircuitError>(), nullptr);
  EXPECT_EQ(full.message(), "trevik: metrics channel (svc) is at capacity");
}

TEST_F(Circuit, OpensAtAnAdmissionCheckOverTheVolumeThreshold) {
  auto c = circuit();
  report(*c, "failure", 19);
  EXPECT_TRUE(c->AllowRequest()) << "19 requests are below the volume threshold";
  report(*c, "success", 1);
  EXPECT_FALSE(states->Peek()) << "outcomes alone never open the circuit";
  EXPECT_FALSE(c->AllowRequest()) << "20 requests with 19 errors";
  EXPECT_EQ(states->Await(), "Open");
  EXPECT_THAT(log->lines(), ::testing::Contains("trevik: opening circuit svc"));
}

TEST_F(Circuit, CancelledCommandsAloneNeverOpen) {
  auto c = circuit();
  report(*c, "context_canceled", 20);
  EXPECT_TRUE(c->AllowRequest());
}

// One test after a strict sleep window; a failed test re-arms from its admission; a success
// closes and starts the counts from nothing.
TEST_F(Circuit, SleepWindowSingleTestAndClose) {
  auto c = circuit();
  report(*c, "failure", 20);
  ASSERT_FALSE(c->AllowRequest());
  clock->Advance(5000ms);
  EXPECT_FALSE(c->AllowRequest()) << "the window must be strictly over";
  clock->Advance(1ns);
  EXPECT_TRUE(c->AllowRequest());
  EXPECT_FALSE(c->AllowRequest()) << "one test only";
  report(*c, "failure", 1);  // the test failed
  clock->Advance(5000ms);
  EXPECT_FALSE(c->AllowRequest());
  clock->Advance(1ns);
  EXPECT_TRUE(c->AllowRequest());

  auto closed = std::make_shared<base::Handover<std::string>>();
  callbacks->Register("svc", [closed](const std::string&, callback::State s) {
    if (s == callback::Close) closed->Put(std::string(s));
  });
  report(*c, "success", 1);
  EXPECT_EQ(closed->Await(), "Close");
  EXPECT_FALSE(c->IsOpen());
  c->metrics().WaitCounted(reported);
  EXPECT_EQ(c->metrics().Requests()->Sum(clock->Now()), 1)
      << "counts start from nothing, then the closing success";
  EXPECT_THAT(log->lines(), ::testing::IsSupersetOf(
                                {"trevik: allowing single test to possibly close circuit svc",
                                 "trevik: closing circuit svc"}));
}

// A state function that throws ends only that call: the next changes still reach it.
TEST_F(Circuit, AStateFunctionThatThrowsEndsOnlyItsCall) {
  std::vector<std::shared_ptr<base::Handover<std::string>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(std::make_shared<base::Handover<std::string>>());
  auto n = std::make_shared<std::atomic<int>>(0);
  callbacks->Register("svc", [calls, n](const std::string&, callback::State s) {
    const int i = (*n)++;
    if (i >= 3) return;
    calls[i]->Put(std::string(s));
    if (i == 0) throw std::runtime_error("state function failed");
    if (i == 1) throw 42;
  });
  auto c = circuit();
  report(*c, "failure", 20);
  ASSERT_FALSE(c->AllowRequest());
  EXPECT_EQ(calls[0]->Await(), "Open");
  clock->Advance(5001ms);
  ASSERT_TRUE(c->AllowRequest());
  EXPECT_EQ(calls[1]->Await(), "Allow Single");
  report(*c, "success", 1);
  EXPECT_EQ(calls[2]->Await(), "Close");
}

TEST_F(Circuit, ForceOpenRefusesAndAdmitsNoTest) {
  auto c = circuit();
  c->setForceOpen(true);
  EXPECT_FALSE(c->AllowRequest());
  clock->Advance(1h);
  EXPECT_FALSE(c->AllowRequest());
}

TEST_F(Circuit, ManyRacingForTheTestAdmitOne) {
  auto c = circuit();
  report(*c, "failure", 20);
  ASSERT_FALSE(c->AllowRequest());
  clock->Advance(5001ms);
  std::atomic<int> admitted{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 16; ++i) {
    racers.emplace_back([&] {
      if (c->AllowRequest()) ++admitted;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(admitted.load(), 1);
}

TEST_F(Circuit, PoolTicketsAndTheirMetrics) {
  breaker.ConfigureCommand("pool", CommandOptions{0, 2, 0, 0, 0});
  auto& pool = circuit("pool")->pool();
  EXPECT_TRUE(pool.TryTake());
  EXPECT_TRUE(pool.TryTake());
  EXPECT_FALSE(pool.TryTake());
  EXPECT_EQ(pool.ActiveCount(), 2);
  pool.Return(true);  // back at once, whatever the monitor is doing
  pool.Return(false);
  EXPECT_EQ(pool.ActiveCount(), 1);
  pool.Return(true);
  EXPECT_EQ(pool.ActiveCount(), 0);
  ASSERT_TRUE(pool.TryTake());
  pool.Return(true);
  // Every return is counted, with the tickets in use as it came back.
  pool.Metrics.WaitCounted(3);
  const auto now = clock->Now();
  EXPECT_EQ(pool.Metrics.Executed()->Sum(now), 3);
  EXPECT_EQ(pool.Metrics.MaxActiveRequests()->Max(now), 2);
}

}  // namespace
}  // namespace common::trevik

// Clocks that tasks can wait on. A wait is a condition variable wait bounded by a point in
// time of the clock, so that a manual clock in tests decides when deadlines pass and nothing
// sleeps for real.
//
// Every clock here is safe to use from any thread. ManualClock's Advance and AwaitWaiters are
// meant for the test's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/base/times.h"

namespace common::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Waits on cv, whose mutex the caller holds in lock, until cv is notified or the clock has
  // reached until. It may return early: callers check their condition and the time again.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         Time until) const = 0;
};

// The clock of the hook Now, read on every call: for waits on the caller's own task, where
// reading the hook is safe.
const Clock& HookClock();

// A clock on a fixed function of the current time, e.g. the one that Now holds at start-up;
// background tasks use such a clock since they never read a hook.
std::shared_ptr<const Clock> FunctionClock(std::function<Time()> now);

// A clock that moves only when the test advances it. It counts the tasks waiting on it, so a
// test can advance once a timer is set.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time::FromUnix(1'700'000'000)) : now_(start) {}

  Time Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 Time until) const override;

  // Moves the clock on and wakes every waiter whose time has come.
  void Advance(std::chrono::nanoseconds d);
  // The number of tasks waiting on the clock now.
  std::size_t Waiters() const;
  // Returns once at least n tasks wait on the clock.
  void AwaitWaiters(std::size_t n) const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    Time until;
    bool woken = false;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable std::vector<Waiter*> waiters_;
  Time now_;
};

}  // namespace common::base

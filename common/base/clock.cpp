#include "common/base/clock.h"

#include <algorithm>
#include <thread>

namespace common::base {

namespace {

// Waits by the system's steady time for what is left until `until` by `now`; a wait is cut
// to an hour so that a clock set forward meanwhile is noticed.
void waitByDistance(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time now,
                    Time until) {
  auto left = until.Sub(now);
  if (left <= std::chrono::nanoseconds::zero()) return;
  cv.wait_for(lock, std::min<std::chrono::nanoseconds>(left, std::chrono::hours(1)));
}

class functionClock : public Clock {
 public:
  explicit functionClock(std::function<Time()> now) : now_(std::move(now)) {}
  Time Now() const override { return now_(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 Time until) const override {
    waitByDistance(lock, cv, now_(), until);
  }

 private:
  std::function<Time()> now_;
};

}  // namespace

const Clock& HookClock() {
  static const functionClock clock([] { return base::Now(); });
  return clock;
}

std::shared_ptr<const Clock> FunctionClock(std::function<Time()> now) {
  return std::make_shared<functionClock>(std::move(now));
}

Time ManualClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

// The waiter is listed while it waits on its own condition variable. Advance may only touch
// it under mu_, and the waiter leaves the list under mu_ before it returns, so a listed
// waiter's mutex and condition variable are alive.
void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            Time until) const {
  Waiter w{lock.mutex(), &cv, until};
  {
    std::lock_guard<std::mutex> g(mu_);
    if (now_ >= until) return;
    waiters_.push_back(&w);
  }
  changed_.notify_all();
  cv.wait(lock);
  {
    std::lock_guard<std::mutex> g(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  }
  changed_.notify_all();
}

// A waiter that is due is notified under its own mutex, so the notice cannot fall between its
// check of the time and its wait. Its mutex can only be tried here: the waiter holds it while
// it takes mu_. When it is busy the waiter is about to wait or has woken already; the next
// round settles it.
void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  now_ = now_.Add(d);
  for (;;) {
    bool pending = false;
    for (Waiter* w : waiters_) {
      if (w->woken || w->until > now_) continue;
      if (w->mu->try_lock()) {
        w->woken = true;
        w->cv->notify_all();
        w->mu->unlock();
      } else {
        pending = true;
      }
    }
    if (!pending) return;
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
}

std::size_t ManualClock::Waiters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
}

void ManualClock::AwaitWaiters(std::size_t n) const {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return waiters_.size() >= n; });
}

}  // namespace common::base

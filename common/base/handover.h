// One result handed from one task to others: the first value put stays, later ones are
// dropped, and putting never waits. Receivers wait for it, without end or up to a point in
// time of a clock. A task whose receiver gave up still hands its value over and ends.
//
// All operations are safe from any thread; tasks share a Handover through a shared_ptr.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "common/base/clock.h"

namespace common::base {

template <class T>
class Handover {
 public:
  // True when this value went in, false when one was there already.
  bool Put(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_) return false;
      value_ = std::move(value);
    }
    ready_.notify_all();
    return true;
  }

  // The value, or none while there is none yet.
  std::optional<T> Peek() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }

  // Waits for the value.
  T Await() const {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

  // The value, or none once the clock has reached until.
  std::optional<T> AwaitUntil(Time until, const Clock& clock = HookClock()) const {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (value_) return value_;
      if (clock.Now() >= until) return std::nullopt;
      clock.WaitUntil(lock, ready_, until);
    }
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable ready_;
  std::optional<T> value_;
};

}  // namespace common::base

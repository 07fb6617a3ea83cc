// The queue of a breaker's monitor: a sender never waits on it, and a value beyond its
// capacity, when it has one, is refused. Closing lets the receiver go, for a breaker that is
// taken down; a closed queue still takes values up to its capacity, and they are never taken
// out. The receiver marks each value handled once it has dealt with it, so that a test can
// wait for that. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace common::trevik {

template <class T>
class Queue {
 public:
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

  explicit Queue(std::size_t capacity = unbounded) : capacity_(capacity) {}

  // False, and the value dropped, when the queue is full.
  bool TryPut(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    changed_.notify_all();
    return true;
  }
  // The next value, waiting while there is none; none once closed.
  std::optional<T> Take() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // The receiver has dealt with one more value.
  void Handled() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++handled_;
    }
    changed_.notify_all();
  }
  // Returns once n values have been handled since the queue was made.
  void WaitHandled(std::uint64_t n) const {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return handled_ >= n; });
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<T> items_;
  std::uint64_t handled_ = 0;
  bool closed_ = false;
};

}  // namespace common::trevik

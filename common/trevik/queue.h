// The two queues of the breaker's monitors: a bounded one that a sender never waits on, and
// a hand-over without buffer whose sender waits until the receiver has taken the value.
// Closing lets every waiter go, for a breaker that is taken down; a closed bounded queue still
// takes values until it is full, and they are never taken out. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace common::trevik {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // False, and the value dropped, when the queue is full.
  bool TryPut(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }
  // The next value, waiting while there is none; none once closed.
  std::optional<T> Take() {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

template <class T>
class Rendezvous {
 public:
  // Waits until a receiver has taken the value; returns at once when closed.
  void Put(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return;
    slot_ = std::move(value);
    const std::uint64_t mine = ++put_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return closed_ || taken_ >= mine; });
  }
  // The next value, waiting while there is none; none once closed.
  std::optional<T> Take() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return closed_ || slot_.has_value(); });
    if (closed_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return v;
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  std::uint64_t put_ = 0, taken_ = 0;
  bool closed_ = false;
};

}  // namespace common::trevik

#include "common/trevik/tasks.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace common::trevik {

namespace {

// Every queued task has an idle thread waiting for it: a task is queued only while there are
// more idle threads than queued tasks, and a thread stops being idle when it takes one.
class taskPool {
 public:
  void Go(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_ > queue_.size()) {
        queue_.push_back(std::move(task));
        ready_.notify_one();
        return;
      }
    }
    std::thread([this, task = std::move(task)]() mutable {
      task();
      task = nullptr;
      work();
    }).detach();
  }

 private:
  static constexpr std::size_t kMaxIdle = 64;

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (idle_ < kMaxIdle) {
      ++idle_;
      ready_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
};

}  // namespace

// The pool is never taken down: its idle threads wait until the process ends.
void Go(std::function<void()> task) {
  static auto* pool = new taskPool();
  pool->Go(std::move(task));
}

}  // namespace common::trevik

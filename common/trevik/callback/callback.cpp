#include "common/trevik/callback/callback.h"

#include <mutex>

#include "common/trevik/tasks.h"

namespace common::trevik::callback {

void Registry::Register(const std::string& name, stateFunc fn) {
  std::unique_lock lock(mu_);
  funcs_[name] = std::move(fn);
}

void Registry::Invoke(const std::string& name, State state) const {
  stateFunc fn;
  {
    std::shared_lock lock(mu_);
    auto it = funcs_.find(name);
    if (it == funcs_.end()) return;
    fn = it->second;
  }
  // A function that throws ends only its own call: the task is the breaker's, and no one
  // waits for what the function gives.
  Go([fn = std::move(fn), name, state] {
    try {
      fn(name, state);
    } catch (...) {
    }
  });
}

}  // namespace common::trevik::callback

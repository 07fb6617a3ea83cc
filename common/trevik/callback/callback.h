// Tells a function registered for a circuit of every change of that circuit's state, on a
// task of its own; an exception thrown by the function ends that call alone. Every operation
// is safe from any thread.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace common::trevik::callback {

using State = std::string_view;
inline constexpr State Open = "Open";
inline constexpr State Close = "Close";
inline constexpr State AllowSingle = "Allow Single";

using stateFunc = std::function<void(const std::string& name, State state)>;

class Registry {
 public:
  // For tests: the function that Invoke calls for the name.
  void Register(const std::string& name, stateFunc fn);
  // Starts a task that calls the function registered for name, if any; never waits for it.
  void Invoke(const std::string& name, State state) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, stateFunc> funcs_;
};

}  // namespace common::trevik::callback

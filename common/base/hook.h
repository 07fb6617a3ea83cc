// Replaceable functions. Callers always call through a hook; a test replaces one for its own
// scope with an Override, which puts the original back when it ends.
#pragma once

#include <functional>
#include <utility>

namespace common::base {

template <class Signature>
class Hook;

template <class R, class... A>
class Hook<R(A...)> {
 public:
  using Function = std::function<R(A...)>;

  explicit Hook(Function fn) : fn_(std::move(fn)) {}
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  R operator()(A... args) const { return fn_(std::forward<A>(args)...); }

  class [[nodiscard]] Override {
   public:
    Override(Hook& hook, Function fn) : hook_(hook), saved_(std::move(hook.fn_)) {
      hook_.fn_ = std::move(fn);
    }
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;
    ~Override() { hook_.fn_ = std::move(saved_); }

   private:
    Hook& hook_;
    Function saved_;
  };

  // Replaces the function until the returned value goes out of scope.
  Override override(Function fn) { return Override(*this, std::move(fn)); }
  // The function in place now, for an override that calls through to it.
  const Function& current() const { return fn_; }

 private:
  Function fn_;
};

}  // namespace common::base

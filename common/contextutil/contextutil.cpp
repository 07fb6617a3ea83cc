/*
 * Cancellable contexts: copies of a Context share one cancelState, which holds a cancelled flag
 * and callbacks keyed by id, and a Registration removes its callback when destroyed. WithCancel
 * links a child to its parent by registering the child's cancel on the parent. WithDeadline also
 * keeps the earlier of two deadlines, which Err compares with the time the caller passes in.
 */
#include "common/contextutil/contextutil.h"

#include <map>
#include <mutex>
#include <vector>

namespace common::contextutil {

const base::Error Canceled = base::Error::New("context canceled");
const base::Error DeadlineExceeded = base::Error::New("context deadline exceeded");

namespace detail {

struct cancelState {
  std::mutex mu;
  bool cancelled = false;
  std::uint64_t nextID = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  Context::Registration parent;  // the link that cancels this one with its parent

  // The callbacks and the parent link are taken out under the lock, but they run and are released
  // after it, so a callback may use this context without deadlocking. Releasing link unregisters
  // this state from its parent. A second cancel returns at once.
  void cancel() {
    std::vector<std::function<void()>> calls;
    Context::Registration link;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled) return;
      cancelled = true;
      for (auto& [id, fn] : callbacks) calls.push_back(std::move(fn));
      callbacks.clear();
      link = std::move(parent);
    }
    for (auto& fn : calls) fn();
  }
};

}  // namespace detail

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The old registration moves into dropped, whose destructor unregisters it once the new one is
    // in place.
    Registration dropped(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Context::Registration::~Registration() {
  // The state is held weakly, so a registration that outlives its context does nothing.
  if (auto state = state_.lock()) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->callbacks.erase(id_);
  }
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  Context child = parent;
  auto state = std::make_shared<detail::cancelState>();
  child.cancel_ = state;
  if (parent.cancel_) {
    std::weak_ptr<detail::cancelState> weak = state;
    // If the parent is already cancelled, OnCancel runs the callback at once and cancels the child
    // before the link is stored; the check below then discards the link.
    Registration link = parent.OnCancel([weak] {
      if (auto s = weak.lock()) s->cancel();
    });
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->cancelled) state->parent = std::move(link);
  }
  return {std::move(child), [state] { state->cancel(); }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                             base::Time deadline) {
  auto made = WithCancel(parent);
  // The child keeps the earlier deadline: with a parent deadline 5 s away and 10 s requested, the
  // child keeps 5 s.
  if (!parent.deadline_ || deadline < *parent.deadline_) made.first.deadline_ = deadline;
  return made;
}

base::Error Context::Err(base::Time now) const {
  if (cancel_) {
    std::lock_guard<std::mutex> lock(cancel_->mu);
    // Cancellation is reported ahead of an expired deadline.
    if (cancel_->cancelled) return Canceled;
  }
  if (deadline_ && now >= *deadline_) return DeadlineExceeded;
  return base::Error();
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  if (!cancel_) return Registration();
  {
    std::lock_guard<std::mutex> lock(cancel_->mu);
    if (!cancel_->cancelled) {
      std::uint64_t id = cancel_->nextID++;
      cancel_->callbacks.emplace(id, std::move(fn));
      return Registration(cancel_, id);
    }
  }
  // On an already cancelled context, fn runs at once on the caller's thread and nothing is
  // registered.
  fn();
  return Registration();
}

}  // namespace common::contextutil

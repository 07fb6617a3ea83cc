// Request contexts: the identifiers of a request travel with it in a Context, together with
// its cancellation and deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/base/error.h"
#include "common/base/times.h"

#include "common/base/record.h"

namespace common::contextutil {

// The identifiers of one request.
struct contextData {
  std::string PartnerID{}, UserID{}, CompanyID{}, SiteID{}, EndpointID{}, AgentID{}, ClientID{},
      TransactionID{}, RequestID{};
};
TOVRIN_RECORD(contextData, field("PartnerID", &contextData::PartnerID),
              field("UserID", &contextData::UserID), field("CompanyID", &contextData::CompanyID),
              field("SiteID", &contextData::SiteID), field("EndpointID", &contextData::EndpointID),
              field("AgentID", &contextData::AgentID), field("ClientID", &contextData::ClientID),
              field("TransactionID", &contextData::TransactionID),
              field("RequestID", &contextData::RequestID));

// The reasons why a context is done.
extern const base::Error Canceled;          // "context canceled"
extern const base::Error DeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct cancelState;
}

// A request context: its identifiers, and whether the request is still wanted. The default
// value is the background context: no identifiers, never cancelled, no deadline. Copies share
// the cancellation of the context they copy. Every operation is safe from any thread.
class Context {
 public:
  using CancelFunc = std::function<void()>;

  // Removes a function given to OnCancel when it goes. The function may still be running, or
  // start, on the cancelling task while the registration goes, so it owns what it uses.
  class [[nodiscard]] Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<detail::cancelState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    Registration(Registration&& other) noexcept
        : state_(std::move(other.state_)), id_(other.id_) {}
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    std::weak_ptr<detail::cancelState> state_;
    std::uint64_t id_ = 0;
  };

  Context() = default;
  static Context Background() { return Context(); }
  // A background context that carries data.
  static Context WithData(contextData data) {
    Context c;
    c.data_ = std::make_shared<const contextData>(std::move(data));
    return c;
  }
  // A child with the parent's data that is cancelled by the returned function (which may be
  // called any number of times) or when the parent is.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // The same, with a deadline: the earlier of the given one and the parent's.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, base::Time deadline);

  // The identifiers that the context carries; an empty record when it carries none.
  contextData Data() const { return data_ ? *data_ : contextData{}; }
  bool HasData() const { return data_ != nullptr; }
  std::optional<base::Time> Deadline() const { return deadline_; }

  // Why the context is done at the time now: Canceled once it was cancelled, else
  // DeadlineExceeded once now has reached its deadline; none while it is not done.
  base::Error Err(base::Time now) const;
  base::Error Err() const { return Err(base::Now()); }
  // Calls fn once when the context is cancelled, at once on this task when it already is.
  // The deadline is not a cancellation: a waiter bounds its wait by Deadline() itself.
  Registration OnCancel(std::function<void()> fn) const;

 private:
  std::shared_ptr<const contextData> data_;
  std::shared_ptr<detail::cancelState> cancel_;
  std::optional<base::Time> deadline_;
};

}  // namespace common::contextutil

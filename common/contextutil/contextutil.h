// Request contexts: the identifiers of a request travel with it in a Context.
#pragma once

#include <memory>
#include <string>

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

// A request context; the empty one carries no identifiers.
class Context {
 public:
  Context() = default;
  // A context that carries data.
  static Context WithData(contextData data) {
    Context c;
    c.data_ = std::make_shared<const contextData>(std::move(data));
    return c;
  }
  // The identifiers that the context carries; an empty record when it carries none.
  contextData Data() const { return data_ ? *data_ : contextData{}; }
  bool HasData() const { return data_ != nullptr; }

 private:
  std::shared_ptr<const contextData> data_;
};

}  // namespace common::contextutil

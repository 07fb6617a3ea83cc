// The records that JSON log lines and logged events carry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/base/record.h"
#include "common/base/times.h"
#include "common/json/value.h"

namespace common::runtime::logger {

// The host name; jsonLine writes it as "HostName".
struct Host {
  std::string Name;
};

struct Service {
  // Written by jsonLine under its own key names; CommitSHA appears as "CommitId".
  std::string Name, Version, Owner, BuildNumber, CommitSHA, BuildVersion, Environment;
};

// The identifiers of a logged request.
struct Resource {
  std::string ClientID, PartnerID, CorrelationID, RequestID, UserID, CompanyID, SiteID, AgentID,
      EndpointID;
};
// Each member is listed under its own name as a string.
TOVRIN_RECORD(Resource, field("ClientID", &Resource::ClientID),
              field("PartnerID", &Resource::PartnerID),
              field("CorrelationID", &Resource::CorrelationID),
              field("RequestID", &Resource::RequestID), field("UserID", &Resource::UserID),
              field("CompanyID", &Resource::CompanyID), field("SiteID", &Resource::SiteID),
              field("AgentID", &Resource::AgentID), field("EndpointID", &Resource::EndpointID));

// The error part of an event.
struct Error {
  std::string ID, Message, Type, StackTrace;
};
TOVRIN_RECORD(Error, field("ID", &Error::ID), field("Message", &Error::Message),
              field("Type", &Error::Type), field("StackTrace", &Error::StackTrace));

// One logged event. jsonLine and logContentJSON write most members under different keys; LogLevel
// goes under "Type" and ID under "Id".
struct Event {
  // Written by both forms even when the other texts are empty.
  base::Time Date;
  std::string Source;
  std::string LogLevel;  // a level's name; written under the key "Type"
  std::string Message;
  std::string ID;
  std::string Description;
  // Zero is never written, because ObjectWriter::number leaves it out.
  std::int64_t Duration = 0;
  std::optional<logger::Error> Error;
  // Values are written as their JSON dump. jsonLine puts each entry straight into the event
  // object; logContentJSON nests them under "Data".
  std::optional<std::map<std::string, json::Value>> Data;
  std::optional<json::Value> Audit;  // an object
};
TOVRIN_RECORD(Event, field("Date", &Event::Date), field("Source", &Event::Source),
              field("LogLevel", &Event::LogLevel), field("Message", &Event::Message),
              field("ID", &Event::ID), field("Description", &Event::Description),
              field("Duration", &Event::Duration), field("Error", &Event::Error),
              field("Data", &Event::Data), field("Audit", &Event::Audit));

// The pair that logContentJSON turns into one JSON object with "Event" and "Resource".
struct LogContent {
  logger::Event Event;
  logger::Resource Resource;
};
TOVRIN_RECORD(LogContent, field("Event", &LogContent::Event),
              field("Resource", &LogContent::Resource));

}  // namespace common::runtime::logger

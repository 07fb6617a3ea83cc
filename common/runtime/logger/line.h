// The bytes of one log line: the text line, the JSON line and the JSON text of an event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/times.h"
#include "common/runtime/logger/event.h"

namespace common::runtime::logger {

// "folder/file:line" for a source file: the part after the second "/" from the end (searched
// down to the second character), or the whole path when it has fewer.
std::string shortLocation(std::string_view file, int line);

// One text line: time, host, service, transaction id, location ("????:0:" when absent), level
// column and message, separated by single blanks, with a line end unless the message ends
// with one.
std::string textLine(const base::Time& time, std::string_view host, std::string_view service,
                     std::string_view txid, const std::optional<std::string>& location,
                     std::string_view level, std::string_view message);

// One JSON line: "Caller" (left out without a location), "Event", "Host", "Service" and
// "Resource", then a line end.
std::string jsonLine(const std::optional<std::string>& location, const Event& event,
                     const Host& host, const Service& service, const Resource& resource);

// The JSON text of an event with its request identifiers, as text lines carry it.
std::string logContentJSON(const LogContent& content);

}  // namespace common::runtime::logger

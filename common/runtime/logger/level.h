// Log levels and output destinations, with their JSON forms.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/record.h"

namespace common::runtime::logger {

// A log level. A level whose name is empty is unset and counts as INFO wherever the logger
// reads it.
struct LogLevel {
  int order = 0;
  std::string_view name;   // the level's name padded on the right to six characters
  std::string_view value;  // the JSON form: the name in double quotes

  bool unset() const { return name.empty(); }
  // Takes the level whose JSON form equals the trimmed raw text in capital letters; INFO when
  // none does. Never fails.
  base::Error UnmarshalJSON(std::string_view raw);
  std::string MarshalJSON() const;

  friend bool operator==(const LogLevel&, const LogLevel&) = default;
};
TOVRIN_RECORD(LogLevel, field("order", &LogLevel::order), field("name", &LogLevel::name),
              field("value", &LogLevel::value));

inline constexpr LogLevel OFF{0, "OFF   ", "\"OFF\""};
inline constexpr LogLevel FATAL{10, "FATAL ", "\"FATAL\""};
inline constexpr LogLevel ERROR{20, "ERROR ", "\"ERROR\""};
inline constexpr LogLevel WARN{30, "WARN  ", "\"WARN\""};
inline constexpr LogLevel INFO{40, "INFO  ", "\"INFO\""};
inline constexpr LogLevel DEBUG{50, "DEBUG ", "\"DEBUG\""};
inline constexpr LogLevel TRACE{60, "TRACE ", "\"TRACE\""};

// Where a logger writes. Two destinations are equal only when both fields are, so MEMORY is
// not STDOUT. One whose order is outside 1 to 4 is replaced by FILE wherever the logger reads
// it.
struct Destination {
  int order = 0;
  std::string_view value;  // the JSON form: the name in double quotes

  bool valid() const { return order >= 1 && order <= 4; }
  // Takes FILE, STDOUT, STDERR or DISCARD as for LogLevel; FILE when none fits. Never fails.
  base::Error UnmarshalJSON(std::string_view raw);
  std::string MarshalJSON() const;

  friend bool operator==(const Destination&, const Destination&) = default;
};
TOVRIN_RECORD(Destination, field("order", &Destination::order),
              field("value", &Destination::value));

inline constexpr Destination FILE{1, "\"FILE\""};
inline constexpr Destination STDOUT{2, "\"STDOUT\""};
inline constexpr Destination STDERR{3, "\"STDERR\""};
inline constexpr Destination DISCARD{4, "\"DISCARD\""};
// Text lines to it are discarded; it cannot be read from JSON.
inline constexpr Destination MEMORY{2, "\"MEMORY\""};

}  // namespace common::runtime::logger

/*
 * Reads and writes the JSON forms of log levels and destinations. Both readers compare the raw
 * JSON text, quotes included, after trimming white space and changing it to capital letters,
 * against each constant's quoted value; unknown text falls back to a default instead of failing.
 */
#include "common/runtime/logger/level.h"

#include <cctype>

namespace common::runtime::logger {

namespace {

// The raw JSON text trimmed of white space and in capital letters.
std::string normalise(std::string_view raw) {
  // Casting to unsigned char keeps isspace defined for bytes above 127.
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front())))
    raw.remove_prefix(1);
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  std::string out(raw);
  // Capitals let "\"debug\"" match DEBUG's "\"DEBUG\"".
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

base::Error LogLevel::UnmarshalJSON(std::string_view raw) {
  const std::string text = normalise(raw);
  // Raw text ` "warn" ` becomes `"WARN"` and takes WARN. null, an unquoted name or an unknown name
  // takes INFO.
  for (const LogLevel& l : {OFF, FATAL, ERROR, WARN, INFO, DEBUG, TRACE}) {
    if (text == l.value) {
      *this = l;
      return base::Error();
    }
  }
  *this = INFO;
  return base::Error();
}

std::string LogLevel::MarshalJSON() const {
  // value already holds the quotes, so it is valid JSON as it stands.
  return unset() ? "null" : std::string(value);
}

base::Error Destination::UnmarshalJSON(std::string_view raw) {
  const std::string text = normalise(raw);
  // MEMORY is left out of this list, so JSON can never select it.
  for (const Destination& d : {FILE, STDOUT, STDERR, DISCARD}) {
    if (text == d.value) {
      *this = d;
      return base::Error();
    }
  }
  *this = FILE;
  return base::Error();
}

std::string Destination::MarshalJSON() const {
  // An empty value writes null; a default Destination has one.
  return value.empty() ? "null" : std::string(value);
}

}  // namespace common::runtime::logger

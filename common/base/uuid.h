// UUIDs: sixteen bytes, read from their text form and written in lower case, grouped
// 8-4-4-4-12.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/fmt.h"

namespace common::base {

class UUID {
 public:
  UUID() = default;  // all zero

  // Reads 32 hexadecimal digits in either case; a hyphen may stand between any two bytes
  // (after an even number of digits, never first or last), and the text is at most 36
  // characters long. Nothing when the text has another form.
  static std::optional<UUID> Parse(std::string_view text);

  bool IsZero() const { return bytes_ == std::array<std::uint8_t, 16>{}; }
  // "0123abcd-..." in lower case.
  std::string String() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  void Format(std::string& out, Placeholder) const { out += String(); }
  // Reads a JSON string in the form that Parse reads; anything else fails, null included.
  Error UnmarshalJSON(std::string_view raw);

  static constexpr std::string_view kTypeName = "UUID";

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace common::base

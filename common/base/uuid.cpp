/*
 * Converts between sixteen bytes and hex text. Parse packs two digits per byte, high nibble first,
 * and allows hyphens only between whole bytes. String always writes the 8-4-4-4-12 grouping in
 * lower case. UnmarshalJSON strips the quotes and hands the rest to Parse.
 */
#include "common/base/uuid.h"

#include "common/base/strings.h"

namespace common::base {

namespace {

constexpr std::size_t kMaxText = 36;
constexpr std::size_t kDigits = 32;

}  // namespace

std::optional<UUID> UUID::Parse(std::string_view text) {
  if (text.size() > kMaxText) return std::nullopt;
  UUID id;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') {
      // A hyphen is refused before any digit, after all 32, or after an odd count (inside a byte).
      // Repeated hyphens pass, since the count does not change.
      if (digits == 0 || digits == kDigits || digits % 2 != 0) return std::nullopt;
      continue;
    }
    int v = HexDigitValue(text[i]);
    // A 33rd digit is refused here, before it could index past the sixteen bytes.
    if (v < 0 || digits == kDigits) return std::nullopt;
    std::uint8_t& byte = id.bytes_[digits / 2];
    // An even digit sets the high nibble and clears the low one; an odd digit ORs in the low one.
    // "3a" gives 3<<4 = 0x30, then 0x30|0xA = 0x3A.
    byte = static_cast<std::uint8_t>(digits % 2 == 0 ? v << 4 : byte | v);
    ++digits;
  }
  if (digits != kDigits) return std::nullopt;
  return id;
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kMaxText);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0xF];
  }
  return out;
}

Error UUID::UnmarshalJSON(std::string_view raw) {
  // A UUID's text holds no escapes, so the content between the quotes is the text itself.
  std::optional<UUID> id;
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    id = Parse(raw.substr(1, raw.size() - 2));
  }
  if (!id) return Error::Errorf("invalid UUID %s", raw);
  *this = *id;
  return Error();
}

}  // namespace common::base

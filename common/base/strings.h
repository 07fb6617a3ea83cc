// Small text helpers shared by every package (ASCII rules only).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace common::base {

std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool Contains(std::string_view s, std::string_view part);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Drops blanks, tabs, carriage returns, line feeds, vertical tabs and form feeds at both ends.
std::string_view TrimSpace(std::string_view s);
// Drops the characters of `set` at both ends.
std::string_view Trim(std::string_view s, std::string_view set);
// A header name in canonical form: the first letter of each dash-separated word upper case,
// the rest lower case ("x-request-id" -> "X-Request-Id"). A name with a character that no
// header name may hold is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);
// True for a valid header name (one or more token characters).
bool ValidHeaderName(std::string_view key);

// Reads a signed decimal whole number of 64 bits: an optional sign at the very start, then
// digits (leading zeros allowed). Errors read "parsing "x": invalid syntax" or
// "parsing "x": value out of range".
Error ParseInt64(std::string_view text, std::int64_t& out);

// The value of a hexadecimal digit of either letter case, or -1 for any other character.
int HexDigitValue(char c);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view data);
// Strict decoding: padding required, no line breaks or other characters; false on failure.
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace common::base

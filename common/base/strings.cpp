/*
 * ASCII-only text helpers: case mapping and comparison, trimming, header names, strict Base64 and
 * a checked 64-bit decimal parser. The case functions pass any byte other than an ASCII letter
 * through unchanged. The Base64 encoder and decoder share one 64-character alphabet. The decoder
 * refuses padding outside the last group and leftover padding bits that are not zero.
 */
#include "common/base/strings.h"

#include <cstdint>
#include <cstring>

namespace common::base {

namespace {
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool tokenChar(unsigned char c) {
  // A token character is printable ASCII other than space, DEL and the separators listed in the
  // string. This test decides which header names CanonicalHeaderKey will rewrite.
  return c > 0x20 && c < 0x7f && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}
bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool ValidHeaderName(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  if (!ValidHeaderName(key)) return std::string(key);
  std::string out(key);
  bool start = true;
  for (char& c : out) {
    c = start ? upper(c) : lower(c);
    // start is true only at the beginning and right after a dash, so "CONTENT-type" becomes
    // "Content-Type": C and t are raised and every other letter is lowered.
    start = c == '-';
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Each started group of three bytes gives four output characters, so 4 bytes need (4+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form a 24-bit value, which is cut into four 6-bit alphabet indexes from the top.
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // When one or two bytes remain, the missing bytes count as zero. One byte is followed by two
    // "=", two bytes by one "=". For the single byte 0x66 the indexes are 25 and 32.
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    const char* p = std::strchr(kAlphabet, c);
    // strchr also finds the terminating NUL, so '\0' is excluded explicitly. '=' is not in the
    // alphabet and maps to -1, which rejects padding anywhere the branches below do not look for
    // it.
    return c != '\0' && p != nullptr ? static_cast<int>(p - kAlphabet) : -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int a = value(text[i]), b = value(text[i + 1]);
    if (a < 0 || b < 0) return false;
    char c3 = text[i + 2], c4 = text[i + 3];
    if (last && c3 == '=' && c4 == '=') {
      // With "==", the group carries one byte and leaves b's low 4 bits over. They must be zero,
      // so "Zh==" is refused while "Zg==" decodes to 0x66.
      if ((b & 15) != 0) return false;
      out += static_cast<char>(a << 2 | b >> 4);
      break;
    }
    int c = value(c3);
    if (c < 0) return false;
    if (last && c4 == '=') {
      // With one "=", the group carries two bytes and leaves c's low 2 bits over, which must
      // likewise be zero.
      if ((c & 3) != 0) return false;
      out += static_cast<char>(a << 2 | b >> 4);
      out += static_cast<char>((b & 15) << 4 | c >> 2);
      break;
    }
    int d = value(c4);
    if (d < 0) return false;
    out += static_cast<char>(a << 2 | b >> 4);
    out += static_cast<char>((b & 15) << 4 | c >> 2);
    out += static_cast<char>((c & 3) << 6 | d);
  }
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error ParseInt64(std::string_view text, std::int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Error::Errorf("parsing \"%s\": invalid syntax", text);
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error::Errorf("parsing \"%s\": invalid syntax", text);
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // This is the test n*10+d > UINT64_MAX, rearranged so it cannot overflow itself. Scanning goes
    // on after an overflow, so a later non-digit is still reported as invalid syntax rather than
    // out of range.
    if (n > (UINT64_MAX - d) / 10)
      overflow = true;
    else
      n = n * 10 + d;
  }
  // The negative range reaches one further: "-9223372036854775808" passes with n = 2^63, while the
  // same digits without a sign are out of range.
  const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  if (overflow || n > limit) return Error::Errorf("parsing \"%s\": value out of range", text);
  // 0 - n wraps in unsigned arithmetic, and converting 2^63 to int64_t gives INT64_MIN with no
  // signed overflow.
  out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return Error();
}

}  // namespace common::base

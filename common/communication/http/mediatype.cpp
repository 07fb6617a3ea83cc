/*
 * Parses a media type and its parameters: the type is checked and lower-cased, then a scanner
 * reads each "; name=value" into a raw map keyed by lower-case name, and a second pass turns that
 * map into the result. Names that pieceOf recognizes as extended ("name*") or continued ("name*0",
 * "name*1*") are gathered by their base name and decoded with decodeExtended or percentDecode;
 * every other name is copied as it stands. The scanning helpers take an index into the text and
 * return the position after what they consumed.
 */
#include "common/communication/http/mediatype.h"

#include <optional>
#include <set>

#include "common/base/strings.h"
#include "common/communication/http/url.h"

namespace common::communication::http {

namespace {

using base::Error;

// A character counts as a token character when the one-character string passes ValidHeaderName.
bool tokenChar(char c) {
  return base::ValidHeaderName(std::string_view(&c, 1));
}

std::size_t tokenEnd(std::string_view s, std::size_t i) {
  while (i < s.size() && tokenChar(s[i])) ++i;
  return i;
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// A quoted string starting at s[i] == '"'; i ends after the closing quote.
std::optional<std::string> quoted(std::string_view s, std::size_t& i) {
  // A backslash takes the next character literally, so \" yields a quote. The control check runs
  // after unescaping, so an escaped control character still fails. A backslash as the last
  // character is kept as it is, and the missing closing quote then fails.
  std::string out;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    out += c;
  }
  // Reaching the end without a closing quote makes the value malformed.
  return std::nullopt;
}

// The escapes decoded; nothing for a malformed escape or a NUL.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  if (!PercentDecode(s, out) || out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// charset'language'escaped
std::optional<std::string> decodeExtended(std::string_view v) {
  // The language between the two quotes is ignored. For "UTF-8''r%C3%A9sum%C3%A9.zip", q1 is 5 and
  // q2 is 6, the charset "utf-8" passes, and "r%C3%A9sum%C3%A9.zip" is decoded. Without two quotes
  // the value is rejected.
  std::size_t q1 = v.find('\'');
  std::size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = base::ToLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percentDecode(v.substr(q2 + 1));
}

// The parameter that "name*", "name*3" or "name*3*" is a piece of; nothing for other names.
std::optional<std::string> pieceOf(const std::string& name) {
  std::size_t star = name.find('*');
  // A leading "*" leaves no base name, so the name stays a plain parameter.
  if (star == std::string::npos || star == 0) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(star + 1);
  if (!rest.empty() && rest.back() == '*') rest.remove_suffix(1);
  if (rest.empty()) return name.substr(0, star);
  // An index has at most three digits and no leading zero, so "name*01" and "name*1000" are not
  // pieces and stay plain parameters under their starred names.
  if (rest.size() > 3 || (rest.size() > 1 && rest[0] == '0')) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return name.substr(0, star);
}

}  // namespace

base::Result<MediaType> ParseMediaType(std::string_view text) {
  // The type ends at the first ";" and must be one token, or two tokens around "/". "text/" fails,
  // and "attachment filename=a" fails because the space ends the token early.
  const Error bad = Error::New("mime: invalid media parameter");
  MediaType mt;
  std::size_t semi = text.find(';');
  std::string_view type = base::TrimSpace(text.substr(0, semi));
  std::size_t slash = type.find('/');
  std::string_view major = type.substr(0, slash);
  std::string_view minor = slash == std::string_view::npos ? "" : type.substr(slash + 1);
  if (major.empty() || tokenEnd(major, 0) != major.size() ||
      (slash != std::string_view::npos && (minor.empty() || tokenEnd(minor, 0) != minor.size()))) {
    return std::unexpected(Error::New("mime: no media type"));
  }
  mt.Type = base::ToLower(type);

  // Every parameter lands here under its lower-cased name, so "filename" and "FILENAME" count as a
  // duplicate.
  std::map<std::string, std::string> raw;
  std::size_t i = semi == std::string_view::npos ? text.size() : semi;
  for (;;) {
    i = skipSpace(text, i);
    if (i == text.size()) break;
    // Each round starts at a ";". After a value, anything but spaces and another ";" is malformed.
    if (text[i] != ';') return std::unexpected(bad);
    i = skipSpace(text, i + 1);
    if (i == text.size()) break;  // a trailing ";"
    std::size_t nameEnd = tokenEnd(text, i);
    if (nameEnd == i) return std::unexpected(bad);
    std::string name = base::ToLower(text.substr(i, nameEnd - i));
    i = skipSpace(text, nameEnd);
    if (i == text.size() || text[i] != '=') return std::unexpected(bad);
    i = skipSpace(text, i + 1);
    std::string value;
    // After a quoted value, i already points past the closing quote.
    if (i < text.size() && text[i] == '"') {
      auto q = quoted(text, i);
      if (!q) return std::unexpected(bad);
      value = std::move(*q);
    } else {
      std::size_t end = tokenEnd(text, i);
      if (end == i) return std::unexpected(bad);
      value = std::string(text.substr(i, end - i));
      i = end;
    }
    if (!raw.emplace(std::move(name), std::move(value)).second) {
      return std::unexpected(Error::New("mime: duplicate parameter name"));
    }
  }

  // Plain parameters first; extended and continued ones then take their place.
  std::set<std::string> pieced;
  // raw is ordered by name and pieced is a set, so each base name is handled once, whatever the
  // number or order of its pieces.
  for (const auto& [name, value] : raw) {
    if (auto b = pieceOf(name)) {
      pieced.insert(*b);
    } else {
      mt.Params[name] = value;
    }
  }
  for (const std::string& baseName : pieced) {
    // A whole extended value replaces any plain value, and any numbered pieces are then ignored.
    // When it cannot be decoded, a plain value of the same name, if one was given, stays.
    if (auto whole = raw.find(baseName + "*"); whole != raw.end()) {
      if (auto v = decodeExtended(whole->second)) mt.Params[baseName] = *v;
      continue;
    }
    std::string joined;
    bool ok = true;
    // Pieces are read from 0 upward and stop at the first missing index, so a gap drops the later
    // pieces. "name*n*" is taken before "name*n", and only piece 0 carries a charset and language.
    // For "filename*0*=us-ascii'en'long%20; filename*1=name.zip" the pieces are "long " and
    // "name.zip", joined as "long name.zip".
    for (int n = 0;; ++n) {
      const std::string plain = baseName + "*" + std::to_string(n);
      auto it = raw.find(plain);
      auto enc = raw.find(plain + "*");
      if (it == raw.end() && enc == raw.end()) break;
      std::optional<std::string> part;
      if (enc != raw.end()) {
        part = n == 0 ? decodeExtended(enc->second) : percentDecode(enc->second);
      } else {
        part = it->second;
      }
      // One bad piece drops the whole joined value.
      if (!part) {
        ok = false;
        break;
      }
      joined += *part;
    }
    // Without a piece 0, joined stays empty and nothing is set.
    if (ok && !joined.empty()) mt.Params[baseName] = joined;
  }
  return mt;
}

}  // namespace common::communication::http

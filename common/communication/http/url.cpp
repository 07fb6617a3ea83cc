/*
 * Reads addresses into URL fields, resolves references against a base, and writes URLs back.
 * ParseURL splits off the fragment, scheme, query, authority and path in that order. It
 * percent-decodes the user information, checks the host with checkHost, and keeps the path's
 * escapes as written once badEscape accepts them. ResolveReference parses a reference, merges it
 * with a base and normalizes paths with removeDotSegments. assemble builds every written form from
 * the fields using one of two character classes, and SameOrigin compares addresses by Hostname and
 * PortOrDefault.
 */
#include "common/communication/http/url.h"

#include <cctype>

#include "common/base/strings.h"

namespace common::communication::http {

using base::Error;
using base::Result;

namespace {

bool isHex(char c) {
  return base::HexDigitValue(c) >= 0;
}

// Characters that an address may hold as they are; everything else is percent-encoded.
bool plainInAddress(unsigned char c) {
  // "%" counts as plain, so escapes already held in Path, RawQuery or Fragment are written
  // unchanged instead of being encoded twice.
  if (std::isalnum(c)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Characters that user information may hold as they are.
bool plainInUserInfo(unsigned char c) {
  // There is no ":", "@", "/" or "%" here because User and Password are stored decoded: a user
  // "a@b" is written "a%40b" and reads back the same.
  return std::isalnum(c) ||
         std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escape(std::string_view s, bool (*plain)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (plain(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Each byte becomes "%" followed by two upper-case hex digits, so a space (0x20) gives
      // "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Error parseError(std::string_view text, std::string_view reason) {
  return Error::Errorf("parse \"%s\": %s", text, reason);
}

// Checks that every % of s starts a valid escape; answers the first bad one or "".
std::string badEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A "%" needs two hex digits after it. The returned text is up to three characters from the
    // "%", such as "%4" or "%zz".
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return std::string(s.substr(i, 3));
    }
    i += 2;
  }
  return "";
}

bool hostChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Checks host[:port] and answers the reason it is bad, or "".
std::string checkHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // Inside the brackets only hex digits, letters, ":", "." and "%" are allowed; after "]" comes
  // nothing or ":port".
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    for (unsigned char c : host.substr(1, close - 1)) {
      if (!std::isxdigit(c) && c != ':' && c != '.' && c != '%' && !std::isalnum(c)) {
        return base::Sprintf("invalid character \"%s\" in host name", std::string(1, c));
      }
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::Sprintf("invalid port \"%s\" after host", rest);
      port = rest.substr(1);
    }
    name = {};
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  for (unsigned char c : name) {
    if (!hostChar(c)) {
      return base::Sprintf("invalid character \"%s\" in host name", std::string(1, c));
    }
  }
  // The length check runs before stoi so the number stays small; "65536" still fails on its value.
  if (port.size() > 5) return base::Sprintf("invalid port \":%s\" after host", port);
  for (char c : port) {
    if (c < '0' || c > '9') return base::Sprintf("invalid port \":%s\" after host", port);
  }
  if (!port.empty() && std::stoi(std::string(port)) > 65535) {
    return base::Sprintf("invalid port \":%s\" after host", port);
  }
  return "";
}

// Removes "." and ".." segments (RFC 3986, section 5.2.4).
std::string removeDotSegments(std::string_view in) {
  // For "/a/b/../c/./d", "/a" and "/b" are copied, "/../" drops "/b", "/./" is skipped, and "/c"
  // and "/d" are copied, giving "/a/c/d". A ".." at the root drops nothing.
  std::string input(in);
  std::string output;
  auto dropLastSegment = [&] {
    auto slash = output.rfind('/');
    // Erasing from the last "/" removes the segment together with its slash; with no slash the
    // whole output goes.
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.erase(0, 3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      auto next = input.find('/', input.front() == '/' ? 1 : 0);
      if (next == std::string::npos) next = input.size();
      output += input.substr(0, next);
      input.erase(0, next);
    }
  }
  return output;
}

}  // namespace

bool PercentDecode(std::string_view s, std::string& out) {
  // out is cleared first. On failure it holds the bytes decoded before the bad escape.
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    // "%C3" gives 12 * 16 + 3 = 195.
    out += static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2]));
    i += 2;
  }
  return true;
}

Result<URL> ParseURL(std::string_view text) {
  // Control bytes are refused anywhere, the fragment included, before any splitting.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected(parseError(text, "invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = text;
  // The fragment is split at the first "#" before anything else, so a "?" after it belongs to the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // The loop stops at the first character that cannot belong to a scheme. A scheme is taken only
    // if that character is ":" after at least one letter, so "a/b:c" and "1x:y" have none.
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::unexpected(parseError(text, "missing protocol scheme"));
      u.Scheme = base::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    // A "?" with nothing after it sets ForceQuery, so the written forms put the "?" back.
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.HasAuthority = true;
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" splits the user information from the host, and the first ":" within it splits
    // user from password, so "a:b:c@h" gives user "a" and password "b:c".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.HasUser = true;
      std::string_view user = info, password;
      if (auto colon = info.find(':'); colon != std::string_view::npos) {
        user = info.substr(0, colon);
        password = info.substr(colon + 1);
        u.HasPassword = true;
      }
      if (!PercentDecode(user, u.User) || !PercentDecode(password, u.Password)) {
        return std::unexpected(parseError(text, "invalid userinfo"));
      }
    }
    if (std::string why = checkHost(authority); !why.empty()) {
      return std::unexpected(parseError(text, why));
    }
    u.Host = std::string(authority);
  } else if (u.Scheme.empty()) {
    // A reference without scheme or authority, such as "1x:y", is refused when its first segment
    // holds a colon.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return std::unexpected(parseError(text, "first path segment in URL cannot contain colon"));
    }
  }
  // Only the path is checked for bad escapes; the query and fragment are kept as written.
  if (std::string bad = badEscape(rest); !bad.empty()) {
    return std::unexpected(parseError(text, base::Sprintf("invalid URL escape \"%s\"", bad)));
  }
  u.Path = std::string(rest);
  return u;
}

Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  // An error from ParseURL is passed through unchanged.
  auto parsed = ParseURL(ref);
  if (!parsed) return parsed;
  URL r = std::move(*parsed);
  // Every branch keeps the reference's fragment. Each also keeps its query, except that with an
  // empty path base's query fills in for a missing one.
  if (!r.Scheme.empty()) {
    r.Path = removeDotSegments(r.Path);
    return r;
  }
  URL t = r;
  t.Scheme = base.Scheme;
  // A reference with its own authority takes only the scheme from base.
  if (r.HasAuthority) {
    t.Path = removeDotSegments(r.Path);
    return t;
  }
  t.HasAuthority = base.HasAuthority;
  t.Host = base.Host;
  t.User = base.User;
  t.Password = base.Password;
  t.HasUser = base.HasUser;
  t.HasPassword = base.HasPassword;
  // An empty path keeps base's path, and base's query when the reference gives none; a bare "?"
  // counts as giving one.
  if (r.Path.empty()) {
    t.Path = base.Path;
    if (r.RawQuery.empty() && !r.ForceQuery) {
      t.RawQuery = base.RawQuery;
      t.ForceQuery = base.ForceQuery;
    }
    return t;
  }
  if (r.Path.front() == '/') {
    t.Path = removeDotSegments(r.Path);
  } else if (base.HasAuthority && base.Path.empty()) {
    t.Path = removeDotSegments("/" + r.Path);
  } else {
    // Otherwise the reference replaces base's last segment: base "/a/b/c" with "../d" merges to
    // "/a/b/../d", which becomes "/a/d". A base path without "/" gives the reference alone.
    auto slash = base.Path.rfind('/');
    std::string merged =
        slash == std::string::npos ? r.Path : base.Path.substr(0, slash + 1) + r.Path;
    t.Path = removeDotSegments(merged);
  }
  return t;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  // "[::1]:80" gives "::1" and "h:8080" gives "h"; with no ":" the whole host is returned.
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.size() : close - 1));
  }
  return std::string(h.substr(0, h.rfind(':')));
}

std::string URL::Port() const {
  std::string_view h = Host;
  auto close = h.rfind(']');
  auto colon = h.rfind(':');
  // A ":" inside the brackets does not separate a port, so "[::1]" has none; "h:" also gives "".
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    return "";
  }
  return std::string(h.substr(colon + 1));
}

std::string URL::PortOrDefault() const {
  // An empty written port counts as none, so "h:" and "h" both give "80" under http. Any other
  // scheme without a port gives "".
  std::string p = Port();
  if (!p.empty()) return p;
  if (Scheme == "http") return "80";
  if (Scheme == "https") return "443";
  return "";
}

namespace {

std::string assemble(const URL& u, bool userInfo, bool redact, bool query) {
  std::string out;
  if (!u.Scheme.empty()) out += u.Scheme + ":";
  if (u.HasAuthority) {
    out += "//";
    // With userInfo false the user information is left out entirely. Redacting replaces only the
    // password; the user is still written.
    if (userInfo && u.HasUser) {
      out += escape(u.User, plainInUserInfo);
      if (u.HasPassword)
        out += ":" + (redact ? std::string("xxxxx") : escape(u.Password, plainInUserInfo));
      out += "@";
    }
    // The host is written as stored, without escaping.
    out += u.Host;
  }
  out += escape(u.Path, plainInAddress);
  // A query is written when it has text or ForceQuery is set.
  if (query && (!u.RawQuery.empty() || u.ForceQuery))
    out += "?" + escape(u.RawQuery, plainInAddress);
  return out;
}

}  // namespace

std::string URL::String() const {
  std::string out = assemble(*this, true, false, true);
  if (!Fragment.empty()) out += "#" + escape(Fragment, plainInAddress);
  return out;
}

std::string URL::Redacted() const {
  std::string out = assemble(*this, true, true, true);
  if (!Fragment.empty()) out += "#" + escape(Fragment, plainInAddress);
  return out;
}

std::string URL::WithoutQuery() const {
  // Neither this form nor WithoutUserInfo includes the fragment.
  return assemble(*this, false, false, false);
}

std::string URL::WithoutUserInfo() const {
  return assemble(*this, false, false, true);
}

bool SameOrigin(const URL& a, const URL& b) {
  return a.Scheme == b.Scheme && base::EqualFold(a.Hostname(), b.Hostname()) &&
         a.PortOrDefault() == b.PortOrDefault();
}

}  // namespace common::communication::http

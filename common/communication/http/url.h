// Absolute and relative web addresses: reading, resolving a reference against a base (for
// redirects) and writing them back in a form that every peer reads the same way.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/fmt.h"

namespace common::communication::http {

struct URL {
  std::string Scheme;  // lower case; empty for a relative reference
  std::string User;
  std::string Password;
  bool HasUser = false;      // an "@" came before the host
  bool HasPassword = false;  // the user information held a ":"
  std::string Host;          // host and port as written ("h", "h:8080", "[::1]:80")
  std::string Path;          // as written, escapes kept
  std::string RawQuery;      // without the "?"
  bool ForceQuery = false;   // a "?" with nothing after it
  std::string Fragment;      // without the "#"
  bool HasAuthority = false;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port as written, or "".
  std::string Port() const;
  // The port, or the scheme's own (80 for http, 443 for https) when none is written.
  std::string PortOrDefault() const;
  // The whole address; bytes that no address may hold unescaped are percent-encoded.
  std::string String() const;
  // String() with the password shown as "xxxxx".
  std::string Redacted() const;
  // Scheme, host and path: no user information, query or fragment.
  std::string WithoutQuery() const;
  // Scheme, host and path with the query: what a request is sent to.
  std::string WithoutUserInfo() const;

  // The %v form is the redacted address.
  void Format(std::string& out, base::Placeholder) const { out += Redacted(); }
};

// Decodes the %XX escapes of s into out; false when one is malformed.
bool PercentDecode(std::string_view s, std::string& out);

// Reads an absolute address or a relative reference. Control characters, a bad port or a
// character that no host name may hold fail with `parse "text": reason`.
base::Result<URL> ParseURL(std::string_view text);
// The reference ref resolved against base (RFC 3986, section 5.2).
base::Result<URL> ResolveReference(const URL& base, std::string_view ref);
// True when a and b share scheme, host and port (the default port counts as written).
bool SameOrigin(const URL& a, const URL& b);

}  // namespace common::communication::http

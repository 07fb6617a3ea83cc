/*
 * Builds HTTP clients over the libcurl transport with a capped timeout and optional tracing, and
 * chooses the proxy for a request. The proxy comes from the fixed setting in ClientSettings when
 * it parses. Otherwise it comes from the HTTP_PROXY or HTTPS_PROXY environment value, unless
 * NO_PROXY or a loopback target excludes the request. Every chosen proxy address gets an explicit
 * port.
 */
#include "common/communication/http/client/client.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/strings.h"
#include "common/communication/http/client/platform/libcurl/transport.h"

namespace common::communication::http::client {

using base::Error;
using base::Result;

namespace {

// About a hundred years, which is 3,153,600,000,000 ms; it bounds the timeout so the
// multiplication in capped cannot overflow.
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365 * 100);

std::chrono::milliseconds capped(std::int64_t count, std::int64_t unitMillis) {
  // Checks by division before multiplying. With minutes (unitMillis 60000), any count above
  // 52,560,000 returns the cap.
  if (count > kLongestTimeout.count() / unitMillis) return kLongestTimeout;
  return std::chrono::milliseconds(count * unitMillis);
}

// An address as 16 bytes (IPv4 mapped into IPv6); false when text is no address literal.
bool parseIP(const std::string& text, std::array<unsigned char, 16>& out) {
  in_addr v4;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out.fill(0);
    // IPv4 is stored in mapped form: bytes 10 and 11 are 0xff and the address fills bytes 12 to
    // 15.
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return true;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return true;
  }
  return false;
}

bool isV4(const std::array<unsigned char, 16>& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool isLoopback(const std::array<unsigned char, 16>& ip) {
  // Any IPv4 address starting with 127 counts as loopback; for IPv6 only ::1 does.
  if (isV4(ip)) return ip[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6;
}

// Whether ip lies in the network "address/bits".
bool inNetwork(const std::string& cidr, const std::array<unsigned char, 16>& ip, bool& isCIDR) {
  auto slash = cidr.find('/');
  isCIDR = false;
  if (slash == std::string::npos) return false;
  std::array<unsigned char, 16> net;
  std::int64_t bits = 0;
  // A truthy result from ParseInt64 means the prefix length did not parse.
  if (!parseIP(cidr.substr(0, slash), net) || base::ParseInt64(cidr.substr(slash + 1), bits)) {
    return false;
  }
  if (isV4(net)) bits += 96;
  if (bits < 0 || bits > 128) return false;
  isCIDR = true;
  for (int i = 0; i < bits; ++i) {
    // Bit i is taken most significant first; for example i = 9 tests byte 1 with mask 0x40.
    unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((net[i / 8] & mask) != (ip[i / 8] & mask)) return false;
  }
  return true;
}

// Whether the environment's proxy serves a request to target.
bool useEnvironmentProxy(const std::string& noProxy, const URL& target) {
  const std::string host = base::ToLower(target.Hostname());
  const std::string port = target.PortOrDefault();
  std::array<unsigned char, 16> ip;
  const bool hostIsIP = parseIP(host, ip);
  // localhost and loopback addresses never go through the proxy, whatever NO_PROXY says.
  if (host == "localhost" || (hostIsIP && isLoopback(ip))) return false;
  std::string_view list = noProxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = base::ToLower(base::TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return false;
    bool isCIDR = false;
    if (hostIsIP && inNetwork(entry, ip, isCIDR)) return false;
    // A slashed entry that is not a valid network is dropped rather than read as a host pattern.
    if (isCIDR || entry.find('/') != std::string::npos) continue;
    // host, host:port, [v6]:port, v6
    std::string phost = entry, pport;
    std::array<unsigned char, 16> pip;
    // Only an entry that is not a bare address is split at its last colon. "[::1]:8080" becomes
    // host "::1" and port "8080", while "::1" stays whole.
    if (!parseIP(entry, pip)) {
      auto colon = entry.rfind(':');
      if (colon != std::string::npos) {
        phost = entry.substr(0, colon);
        pport = entry.substr(colon + 1);
      }
      if (phost.size() >= 2 && phost.front() == '[' && phost.back() == ']') {
        phost = phost.substr(1, phost.size() - 2);
      }
      if (phost.empty()) continue;
    }
    // An entry without a port matches the target on any port.
    bool portMatches = pport.empty() || pport == port;
    if (parseIP(phost, pip)) {
      if (hostIsIP && pip == ip && portMatches) return false;
      continue;
    }
    // "*.example.com" becomes ".example.com" and matches subdomains only. A plain "example.com"
    // becomes ".example.com" and also matches the exact host. The leading dot keeps
    // "badexample.com" from matching.
    if (phost.starts_with("*.")) phost.erase(0, 1);
    bool matchHost = phost.front() != '.';
    if (matchHost) phost = "." + phost;
    if ((base::HasSuffix(host, phost) || (matchHost && host == phost.substr(1))) && portMatches) {
      return false;
    }
  }
  return true;
}

bool knownProxyScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" ||
         s == "socks5h";
}

std::string defaultProxyPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "1080";
}

// The proxy address with its port written out (libcurl would take 1080 for any scheme).
Result<Proxy> proxyAt(URL address) {
  if (!knownProxyScheme(address.Scheme)) {
    return std::unexpected(
        Error::Errorf("proxyconnect: unsupported proxy scheme \"%s\"", address.Scheme));
  }
  Proxy p;
  if (address.HasUser) {
    p.HasCredentials = true;
    p.UserName = address.User;
    p.Password = address.Password;
  }
  if (address.Port().empty()) {
    std::string host = address.Host;
    if (!host.empty() && host.back() == ':') host.pop_back();
    address.Host = host + ":" + defaultProxyPort(address.Scheme);
  }
  // Only the scheme and host are kept; any path or query of the proxy URL is dropped, and
  // credentials travel in the Proxy fields.
  p.Address.Scheme = address.Scheme;
  p.Address.Host = address.Host;
  p.Address.HasAuthority = true;
  return p;
}

Result<std::optional<Proxy>> environmentProxy(const ProxyEnvironment& env, const URL& target) {
  // An https target uses the HTTPS value; any other scheme uses the HTTP value.
  const std::string& text = target.Scheme == "https" ? env.HTTPSProxy : env.HTTPProxy;
  if (text.empty() || !useEnvironmentProxy(env.NoProxy, target)) return std::nullopt;
  auto parsed = ParseURL(text);
  if (!parsed || parsed->Scheme.empty() || parsed->Host.empty()) {
    auto withScheme = ParseURL("http://" + text);
    if (withScheme) parsed = std::move(withScheme);
  }
  if (!parsed) {
    return std::unexpected(
        Error::Errorf("proxyconnect: invalid proxy address \"%s\": %v", text, parsed.error()));
  }
  auto proxy = proxyAt(std::move(*parsed));
  if (!proxy) return std::unexpected(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

// The client over the libcurl transport, wrapped for tracing unless that fails.
Client build(const ClientSettings& s, bool leaveOutProxy, bool verifyTLS) {
  Client built;
  built.Timeout = RequestTimeout(s);
  built.Transport = libcurl::NewTransport(s, leaveOutProxy, verifyTLS);
  auto wrapped = tracing::HTTPClient(s.TracingConfig, built);
  // When wrapping for tracing fails, the plain client is returned.
  return wrapped ? std::move(*wrapped) : built;
}

}  // namespace

std::chrono::milliseconds RequestTimeout(const ClientSettings& s) {
  // Milliseconds take precedence over minutes, values below 1 are ignored, and with neither set
  // the timeout is zero.
  if (s.TimeoutMillisecond >= 1) return capped(s.TimeoutMillisecond, 1);
  if (s.TimeoutMinute >= 1) return capped(s.TimeoutMinute, 60 * 1000);
  return std::chrono::milliseconds(0);
}

ProxyEnvironment ProxyEnvironment::From(const std::function<const char*(const char*)>& getenv) {
  auto any = [&](const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
      const char* v = getenv(name);
      // The upper-case name is tried first, and an empty value counts as unset.
      if (v != nullptr && *v != '\0') return std::string(v);
    }
    return std::string();
  };
  return ProxyEnvironment{any("HTTP_PROXY", "http_proxy"), any("HTTPS_PROXY", "https_proxy"),
                          any("NO_PROXY", "no_proxy")};
}

base::Hook<ProxyEnvironment()> proxyEnvironment{[] {
  // The environment is read once per process, so later changes are not seen. The hook lets tests
  // replace it.
  static const ProxyEnvironment once = ProxyEnvironment::From(::getenv);
  return once;
}};

Result<std::optional<Proxy>> ProxyFor(const ClientSettings& s, bool leaveOutProxy,
                                      const ProxyEnvironment& env, const URL& target) {
  // leaveOutProxy has no effect when UseIEProxy is set.
  if (leaveOutProxy && !s.UseIEProxy) return std::nullopt;
  if (s.UseIEProxy || s.ProxySetting.IP.empty()) return environmentProxy(env, target);
  const auto& fixed = s.ProxySetting;
  auto parsed = ParseURL(base::Sprintf("%s://%s:%d", fixed.Protocol, fixed.IP, fixed.Port));
  if (!parsed || parsed->Host.empty()) return environmentProxy(env, target);
  // Credentials in the URL are ignored. The fixed setting's user name and password are set
  // afterwards, and HasCredentials is true even when they are empty.
  parsed->HasUser = false;
  auto proxy = proxyAt(std::move(*parsed));
  if (!proxy) return std::unexpected(proxy.error());
  proxy->HasCredentials = true;
  proxy->UserName = fixed.UserName;
  proxy->Password = fixed.Password.value();
  return std::optional<Proxy>(std::move(*proxy));
}

Client Basic(const ClientSettings& s, bool leaveOutProxy) {
  return build(s, leaveOutProxy, true);
}

Client TLS(const ClientSettings& s, bool leaveOutProxy) {
  // Basic always verifies certificates; TLS follows ValidateSSLCertificate.
  return build(s, leaveOutProxy, s.ValidateSSLCertificate);
}

}  // namespace common::communication::http::client

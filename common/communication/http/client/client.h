// Builds the system's HTTP clients from their settings: the whole-request time-out, the
// transport's connection settings, the proxy rule, the certificate check and tracing.
//
// A built client is safe to use from several tasks at once: concurrent requests take separate
// connection pools, later requests reuse the connections of earlier ones, and TLS sessions are
// shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/communication/http/http.h"
#include "common/tracing/tracing.h"
#include "common/webClient/webClient.h"

namespace common::communication::http::client {

struct ClientSettings {
  std::int64_t TimeoutMinute = 0;
  std::int64_t TimeoutMillisecond = 0;
  std::int64_t MaxIdleConns = 0;
  std::int64_t MaxIdleConnsPerHost = 0;
  std::int64_t IdleConnTimeoutMinute = 0;
  std::int64_t DialTimeoutSecond = 0;
  std::int64_t DialKeepAliveSecond = 0;
  std::int64_t TLSHandshakeTimeoutSecond = 0;
  std::int64_t ExpectContinueTimeoutSecond = 0;
  webClient::ProxySetting ProxySetting;
  bool UseIEProxy = false;
  bool ValidateSSLCertificate = false;
  std::optional<tracing::Config> TracingConfig;
};

// The whole-request time-out: TimeoutMillisecond when it is 1 or more, else TimeoutMinute
// minutes; 0 (none) when both are 0 or below. Longer than a hundred years counts as a hundred.
std::chrono::milliseconds RequestTimeout(const ClientSettings& s);

// The proxy variables of the environment: the upper-case name wins over the lower-case one.
struct ProxyEnvironment {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  // Reads them through getenv (which answers null for a variable that is not set).
  static ProxyEnvironment From(const std::function<const char*(const char*)>& getenv);
};
// The process's proxy variables, read once on first use; tests replace it.
extern base::Hook<ProxyEnvironment()> proxyEnvironment;

// The proxy that a request goes through.
struct Proxy {
  URL Address;  // scheme, host and port (the scheme's default port filled in)
  bool HasCredentials = false;
  std::string UserName;
  std::string Password;
};

// The proxy for a request to target, or none for a direct request. First rule that applies:
// leaveOutProxy without UseIEProxy: none; UseIEProxy or an empty ProxySetting.IP: the
// environment's; else the fixed proxy "%s://%s:%d" (Protocol, IP, Port) with UserName and
// Password as credentials (also when both are empty), or the environment's when that text is
// no address. The environment's proxy is HTTPS_PROXY for https targets and HTTP_PROXY for
// http ones, never for the local host or a loopback address nor for a host that NO_PROXY
// names; an address without a scheme is read as http. An environment proxy that cannot be read
// is an error.
base::Result<std::optional<Proxy>> ProxyFor(const ClientSettings& s, bool leaveOutProxy,
                                            const ProxyEnvironment& env, const URL& target);

// A plain client: HTTPS targets are always checked.
Client Basic(const ClientSettings& s, bool leaveOutProxy);
// A TLS client: certificates and host names are checked unless ValidateSSLCertificate is false.
Client TLS(const ClientSettings& s, bool leaveOutProxy);

}  // namespace common::communication::http::client

// Settings of the system's HTTP(S) clients.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/record.h"
#include "common/base/secret.h"
#include "common/base/strings.h"
#include "common/tracing/tracing.h"

namespace common::webClient {

// Request headers that carry credentials: a redirect to another origin drops them, and every
// printed request, response or download request shows a mask in place of their values.
inline constexpr std::array<std::string_view, 3> CredentialHeaders = {"Authorization", "Cookie",
                                                                      "Halvex-Agent-Payload-Sign"};
// Compares the name with each entry, ignoring case through base::EqualFold, so "cookie" or
// "AUTHORIZATION" count as credential headers; an empty name matches none of the three.
inline bool IsCredentialHeader(std::string_view name) {
  for (std::string_view h : CredentialHeaders) {
    if (base::EqualFold(h, name)) return true;
  }
  return false;
}

// A fixed proxy; an empty IP means none. The password prints as a mask.
struct ProxySetting {
  std::string IP;
  std::int64_t Port = 0;
  std::string UserName;
  base::Secret Password;
  std::string Protocol;
  // Defaulted equality compares all five fields in order, the password through base::Secret's own
  // comparison.
  friend bool operator==(const ProxySetting&, const ProxySetting&) = default;
};
TOVRIN_RECORD(ProxySetting, field("IP", &ProxySetting::IP), field("Port", &ProxySetting::Port),
              field("UserName", &ProxySetting::UserName),
              field("Password", &ProxySetting::Password),
              field("Protocol", &ProxySetting::Protocol))

struct ClientConfig {
  // Every count and timeout starts at zero until a value is set.
  std::int64_t MaxIdleConns = 0;
  std::int64_t MaxIdleConnsPerHost = 0;
  std::int64_t IdleConnTimeoutMinute = 0;
  std::int64_t TimeoutMinute = 0;
  std::int64_t TimeoutMillisecond = 0;
  std::int64_t DialTimeoutSecond = 0;
  std::int64_t DialKeepAliveSecond = 0;
  std::int64_t TLSHandshakeTimeoutSecond = 0;
  std::int64_t ExpectContinueTimeoutSecond = 0;
  bool UseIEProxy = false;
  // The type is qualified because the member of the same name hides it inside the struct; an
  // unqualified type here would change what the name means within the class.
  webClient::ProxySetting ProxySetting;
  bool ValidateSSLCertificate = false;
  // Empty when no tracing settings are given.
  std::optional<tracing::Config> TracingConfig;
  // Defaulted equality compares every member in declaration order, the nested proxy and the
  // optional tracing settings included, so two configs differ when any one timeout or flag does.
  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};
TOVRIN_RECORD(ClientConfig, field("MaxIdleConns", &ClientConfig::MaxIdleConns),
              field("MaxIdleConnsPerHost", &ClientConfig::MaxIdleConnsPerHost),
              field("IdleConnTimeoutMinute", &ClientConfig::IdleConnTimeoutMinute),
              field("TimeoutMinute", &ClientConfig::TimeoutMinute),
              field("TimeoutMillisecond", &ClientConfig::TimeoutMillisecond),
              field("DialTimeoutSecond", &ClientConfig::DialTimeoutSecond),
              field("DialKeepAliveSecond", &ClientConfig::DialKeepAliveSecond),
              field("TLSHandshakeTimeoutSecond", &ClientConfig::TLSHandshakeTimeoutSecond),
              field("ExpectContinueTimeoutSecond", &ClientConfig::ExpectContinueTimeoutSecond),
              field("UseIEProxy", &ClientConfig::UseIEProxy),
              field("ProxySetting", &ClientConfig::ProxySetting),
              field("ValidateSSLCertificate", &ClientConfig::ValidateSSLCertificate),
              field("TracingConfig", &ClientConfig::TracingConfig))

}  // namespace common::webClient

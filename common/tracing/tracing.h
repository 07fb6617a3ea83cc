// Tracing of HTTP exchanges. When tracing is on, a client's transport is wrapped so that every
// exchange sends one trace segment by UDP, in the tracing daemon's form, to the configured
// address; sending never blocks, a lost segment is ignored and requests get no header.
#pragma once

#include <optional>
#include <string>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/base/record.h"
#include "common/communication/http/http.h"

namespace common::tracing {

// Tracing settings of an HTTP client; Type ("xray"), Enabled and Address are read.
struct Config {
  std::string Type;
  std::string HostPlatform;
  bool Enabled = false;
  std::string Address;  // host:port of the daemon; empty means 127.0.0.1:2000
  std::string ServiceName;
  std::string ServiceVersion;
  friend bool operator==(const Config&, const Config&) = default;
};
TOVRIN_RECORD(Config, field("Type", &Config::Type), field("HostPlatform", &Config::HostPlatform),
              field("Enabled", &Config::Enabled), field("Address", &Config::Address),
              field("ServiceName", &Config::ServiceName),
              field("ServiceVersion", &Config::ServiceVersion))

inline constexpr std::string_view kDefaultDaemonAddress = "127.0.0.1:2000";

// Whether the environment variable TRACING_ENABLED, in lower case, is "true".
extern base::Hook<bool()> TraceEnabled;

// The client with its transport wrapped for tracing, or the client unchanged when
// TraceEnabled is false or cfg is absent or not enabled. A Type other than "xray" is the error
// "tracing type %s is not a valid option"; an unexpected failure is "panic occurred: %v".
base::Result<communication::http::Client> HTTPClient(const std::optional<Config>& cfg,
                                                     const communication::http::Client& client);

}  // namespace common::tracing

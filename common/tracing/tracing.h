#pragma once

#include <string>

#include "common/base/record.h"

namespace common::tracing {

// Tracing settings of an HTTP client; only Type ("xray") and Enabled are read.
struct Config {
  std::string Type;
  std::string HostPlatform;
  bool Enabled = false;
  std::string Address;
  std::string ServiceName;
  std::string ServiceVersion;
  friend bool operator==(const Config&, const Config&) = default;
};
TOVRIN_RECORD(Config, field("Type", &Config::Type), field("HostPlatform", &Config::HostPlatform),
              field("Enabled", &Config::Enabled), field("Address", &Config::Address),
              field("ServiceName", &Config::ServiceName),
              field("ServiceVersion", &Config::ServiceVersion))

}  // namespace common::tracing

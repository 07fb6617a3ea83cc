// A text that must never reach a log line: every printed form shows a mask in its place.
#pragma once

#include <string>

#include "common/base/fmt.h"

namespace common::base {

class Secret {
 public:
  Secret() = default;
  Secret(std::string v) : value_(std::move(v)) {}  // NOLINT: implicit on purpose
  const std::string& value() const { return value_; }
  std::string& secretText() { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const Secret&, const Secret&) = default;

  // Empty stays empty, so that a missing secret still shows as missing.
  void Format(std::string& out, Placeholder) const {
    if (!value_.empty()) out += "********";
  }

 private:
  std::string value_;
};

}  // namespace common::base

// The breaker's own errors: a CircuitError carries one message and reads "trevik: " followed
// by it. Its fixed values are sentinels, and an error is one of them when it is a
// CircuitError with the same message.
#pragma once

#include <string>

#include "common/base/error.h"

namespace common::trevik {

class CircuitError : public base::ErrorDetail {
 public:
  explicit CircuitError(std::string message) : Message(std::move(message)) {}
  std::string message() const override;

  const std::string Message;
};

base::Error NewCircuitError(std::string message);
// True when err is a CircuitError (not one that it wraps) with the message of target.
bool IsCircuitError(const base::Error& err, const base::Error& target);

// The circuit refused the request.
extern const base::Error errCircuitOpen;
// No ticket of the circuit's pool was free.
extern const base::Error errMaxConcurrency;
// The command's time-out passed before its run returned.
extern const base::Error errTimeout;

}  // namespace common::trevik

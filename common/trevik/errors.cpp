/*
 * Makes the breaker's own errors and matches them by message alone, so any CircuitError built with
 * the same text counts as the sentinel.
 */
#include "common/trevik/errors.h"

namespace common::trevik {

std::string CircuitError::message() const { return "trevik: " + Message; }

base::Error NewCircuitError(std::string message) {
  return base::Error(std::make_shared<CircuitError>(std::move(message)));
}

bool IsCircuitError(const base::Error& err, const base::Error& target) {
  auto* a = dynamic_cast<const CircuitError*>(err.detail());
  auto* b = dynamic_cast<const CircuitError*>(target.detail());
  // Both details must be CircuitErrors; a plain error, or one whose detail is of another kind,
  // gives false.
  return a && b && a->Message == b->Message;
}

const base::Error errCircuitOpen = NewCircuitError("circuit open");
const base::Error errMaxConcurrency = NewCircuitError("max concurrency");
const base::Error errTimeout = NewCircuitError("timeout");

}  // namespace common::trevik

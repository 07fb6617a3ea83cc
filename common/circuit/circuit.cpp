/*
 * Default body of Do: with the switch off it runs the call on the caller's thread and returns its
 * result unchanged.
 */
#include "common/circuit/circuit.h"

namespace common::circuit {

base::Error DoDefault(const std::string& name, bool enabled, RunFunc run, FallbackFunc fallback) {
  if (!enabled) return run();
  (void)name;
  (void)fallback;
  return base::Error::New("circuit breaker not built yet");
}

}  // namespace common::circuit

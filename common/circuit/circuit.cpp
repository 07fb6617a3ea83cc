#include "common/circuit/circuit.h"

#include "common/trevik/trevik.h"

namespace common::circuit {

// Off, nothing of the breaker is made or touched: the run is the call.
base::Error DoDefault(const std::string& name, bool enabled, RunFunc run, FallbackFunc fallback) {
  if (!enabled) return run();
  return trevik::Do(name, std::move(run), std::move(fallback));
}

}  // namespace common::circuit

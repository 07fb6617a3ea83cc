// The door through which callers put a call under the circuit breaker. With the switch off
// the call runs directly on the caller's thread and nothing of the breaker is made; with it
// on the call runs as a command of its name. Do is safe to call from any thread; replacing it
// (Override) is for tests and is not synchronised.
#pragma once

#include <functional>
#include <string>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/trevik/errors.h"

namespace common::circuit {

using RunFunc = std::function<base::Error()>;
using FallbackFunc = std::function<base::Error(base::Error)>;  // empty: no fallback

// Do(name, enabled, run, fallback): with enabled false, run's own result; else the outcome of
// the command `name`: none, run's or the fallback's error, or one of the three below.
base::Error DoDefault(const std::string& name, bool enabled, RunFunc run, FallbackFunc fallback);
inline base::Hook<base::Error(const std::string&, bool, RunFunc, FallbackFunc)> Do{DoDefault};

// The breaker's refusals, the very values that its commands deliver.
inline const base::Error& errCircuitOpen = trevik::errCircuitOpen;
inline const base::Error& errMaxConcurrency = trevik::errMaxConcurrency;
inline const base::Error& errTimeout = trevik::errTimeout;

}  // namespace common::circuit

/*
 * Runs one service operation from an operator record. It sleeps for the configured pause, opens
 * the named service through the service manager (or the core service when the operation is a base
 * service), then stops or starts it with retries. Process owns this flow and releases the opened
 * handle on every return after a successful open. The start and stop loops are reached through the
 * StartAction and StopAction hooks, so replacing a hook changes what Process does. Each loop waits
 * a back-off delay before every try and judges success by querying the service state, not by the
 * result of the start or stop call.
 */
#include "src/tovrin/operator/service/service.h"

#include <chrono>
#include <cstdint>

#include "common/base/times.h"
#include "src/config/config.h"
#include "src/config/dal/dal.h"
#include "src/util/globals.h"

namespace tovrin::operators::service {

namespace sm = common::servicemanager;
using common::base::Sleep;

namespace {
// Passed to both retry loops, so a stop or start makes at most nine tries, each after its own
// back-off wait.
constexpr int kAttempts = 9;
// Stop waits this once before its first round and twice, six seconds in all, between its two
// rounds.
constexpr std::chrono::seconds kStopSettle{3};

// The pause as a duration of the sleep; a pause longer than that can hold is the longest one
// it can, rather than a product that overflows into a negative wait.
std::chrono::nanoseconds pauseDuration(std::int64_t seconds) {
  using std::chrono::nanoseconds;
  // The largest whole number of seconds a nanosecond duration holds, 9223372036 for a signed
  // 64-bit count.
  constexpr std::int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(nanoseconds::max()).count();
  // For example, a configured pause of 10000000000 seconds exceeds that limit and becomes
  // nanoseconds::max() instead of wrapping around.
  if (seconds > kMaxSeconds) return nanoseconds::max();
  return std::chrono::seconds(seconds);
}
}  // namespace

// The first member of the returned Outcome is the operation's RestoreOnFailure when a start or
// stop gives up. It is true when the service cannot be opened or the action is neither "Stop" nor
// "Start", and a successful action returns an empty Outcome.
Outcome Operator::Process(const std::string& txid, const std::string& baseDir) {
  (void)baseDir;
  const Operation& op = record_.Operation_;
  auto& log = util::processLogger;
  std::int64_t pause = config::CurrentConfig().ServiceOpPauseTimeSeconds;
  // A pause of zero or less, including an unset value, becomes 30 seconds, so the sleep always
  // happens and pauseDuration never sees a negative count.
  if (pause <= 0) pause = 30;
  log->Info(txid, "Pause Service operation for %d seconds", pause);
  Sleep(pauseDuration(pause));

  // A base-service operation ignores op.Name and acts on the core service.
  std::string name = op.BaseService ? util::coreServiceName : op.Name;
  auto [svc, openErr] = sm::GetServiceManager(name);
  log->Info(txid, "Performing Action %s on %s service.", op.Action, name);
  // Nothing was opened, so this return comes before the release guard below exists.
  if (openErr) {
    return {true, Error::Errorf("%s | %s | %s : %v", "Internal", "Operational",
                                "TQServiceManagerError", openErr)};
  }
  // Releases the opened service when Process leaves by any path below, including a thrown
  // exception.
  struct Release {
    sm::ServiceManager& s;
    ~Release() { sm::ReleaseService(s); }
  } release{*svc};

  // Action names are compared exactly, so "stop" in another case falls through to the error at the
  // end.
  if (op.Action == "Stop") {
    Sleep(kStopSettle);
    (void)StopAction(txid, kAttempts, *svc);
    // The first round's result is dropped, and the service gets six more seconds before the
    // deciding round.
    Sleep(kStopSettle);
    Sleep(kStopSettle);
    // If the first round already stopped the service, this round returns at once through the
    // already-stopped check.
    auto [stopped, err] = StopAction(txid, kAttempts, *svc);
    if (stopped) return {};
    return {op.RestoreOnFailure, err};
  }
  if (op.Action == "Start") {
    auto [started, err] = StartAction(txid, kAttempts, *svc);
    if (started) return {};
    return {op.RestoreOnFailure, err};
  }
  return {true, Error::Errorf("%s | %s | %s : %s for %s Service", "Internal", "Operational",
                              "TQServiceManagerError", op.Action, op.Name)};
}

// Every try, the first included, waits the next back-off delay. A failed start call is only
// logged, and the try succeeds as soon as the service reports running, so a service that comes up
// despite an error still counts. With attempts 9 and no success, the error names 9 retries.
std::pair<bool, Error> startAction(const std::string& txid, int attempts, ServiceManager& svc) {
  auto& log = util::processLogger;
  auto backoff = config::dal::NewBackoff();
  for (int n = 1; n <= attempts; ++n) {
    auto wait = backoff.NextBackOff();
    log->Info(txid, "Service - %v start attempt: after: %v", n, wait);
    Sleep(wait);
    if (Error err = sm::StartService(svc)) {
      log->Error(txid, "TQServiceOperationStartError", "Failed to Start Service %s, Error : %+v",
                 svc.Name, err);
    }
    if (sm::IsServiceRunning(svc).first) {
      log->Info(txid, "Successfully started service - %s, after %d attempt(s)", svc.Name, n);
      return {true, Error()};
    }
  }
  return {false,
          Error::Errorf("%s | %s | %s : Failed to Start Service %s after %d retry", "Internal",
                        "ProcessRunning", "TQServiceOperationStartError", svc.Name, attempts)};
}

std::pair<bool, Error> stopAction(const std::string& txid, int attempts, ServiceManager& svc) {
  auto& log = util::processLogger;
  auto backoff = config::dal::NewBackoff();
  // An already stopped service returns success before any wait or stop call.
  if (sm::IsServiceStopped(svc).first) {
    log->Info(txid, "Service - %s already stopped", svc.Name);
    return {true, Error()};
  }
  for (int n = 1; n <= attempts; ++n) {
    auto wait = backoff.NextBackOff();
    log->Info(txid, "Service - %v stop attempt: after: %v", n, wait);
    Sleep(wait);
    // A stop error is only logged and the state is still checked, so a service that stops anyway
    // succeeds on this try.
    if (auto [stopped, err] = sm::StopService(svc); err) {
      log->Error(txid, "TQServiceOperationStopError", "Failed to Stop Service %s, Error : %+v",
                 svc.Name, err);
    }
    if (sm::IsServiceStopped(svc).first) {
      log->Info(txid, "Successfully stopped service - %s, after %d attempt(s)", svc.Name, n);
      return {true, Error()};
    }
  }
  return {false,
          Error::Errorf("%s | %s | %s : Failed to Stop Service %s after %d retry", "Internal",
                        "ProcessRunning", "TQServiceOperationStopError", svc.Name, attempts)};
}

}  // namespace tovrin::operators::service

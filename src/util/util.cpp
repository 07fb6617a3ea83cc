/*
 * Reads the in-progress installation row from the sqlite store, choosing one row when several are
 * in progress. It also writes the run's status row and logs termination signals from a background
 * task. Each store operation gets a store from dal::NewDB, initialises it and closes it through
 * dal::ScopedClose, and a close failure is only logged. markInProgressIfCoreFile writes
 * in-progress once and then sets the process-wide markedInProgress flag. The signal handler and
 * logSignals share a one-slot atomic and a semaphore; catchSignals, called at the start of
 * logSignals, initialises the semaphore before nextSignal waits on it.
 */
#include "src/util/util.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>

#include "common/base/strings.h"
#include "common/base/times.h"
#include "common/exception/exception.h"
#include "src/config/config.h"
#include "src/config/dal/dal.h"

namespace util {

namespace {

namespace dal = config::dal;
using common::autoupdate::InstallationStatus;
using common::autoupdate::TovrinStatus;

// Texts of the log lines and errors.
constexpr std::string_view kLookupTxid = "GetInstallationStatus";
constexpr std::string_view kLookupConnectionFailed = "Connection to sqlite failed : %w";
constexpr std::string_view kLookupCloseFailed = "Failed to close DB connection. %v\n";
constexpr std::string_view kLookupReadFailed = "Could not get packages to install. Err: %w";
constexpr std::string_view kChoiceTxid = "handleMoreThenOneActiveManifest";
constexpr std::string_view kVersionNotNumber =
    "Manifest Version is not number. Versio : %s : Error : %v";
constexpr std::string_view kMarkingInProgress = "Updating status in sqlite -> Inprogress";
constexpr std::string_view kMarkingComplete = "Updating status in sqlite -> Complete";
constexpr std::string_view kCoreFileUpdateError = "TQProcessIfCoreFileUpdateError";
constexpr std::string_view kMarkCompleteError = "TQMarkTQCompleteError";
constexpr std::string_view kMarkCompleteFailed = "%s : Unable to mark tovrin complete, Error: %v";
constexpr std::string_view kDBCloseError = "TQDBCloseError";
constexpr std::string_view kDBCloseFailed = "%s : Failed to close DB connection. %v";
constexpr std::string_view kStatusConnectionError = "TQUpdateStatusConnectionError";
constexpr std::string_view kStatusConnectionFailed = "%s : Connection to sqlite failed. %w";
constexpr std::string_view kStatusSetError = "TQUpdateStatusSetError";
constexpr std::string_view kStatusSetFailed = "%s : Could not update packages status. Err: %w";
constexpr std::string_view kCodeAndCause = "%s : %w";
constexpr std::string_view kSignalReceived = "Received %v. Ignore since installation in progress";
constexpr std::string_view kRecovered = "Recovered Error : %v - Stack Trace : %s";

// The pause before markComplete's single retry.
constexpr std::chrono::seconds kCompleteRetryPause{2};

}  // namespace

common::base::Result<InstallationStatus> GetInstallationStatus() {
  dal::Store db = dal::NewDB();
  if (Error err = dal::SQLInit(db)) {
    return std::unexpected(Error::Errorf(kLookupConnectionFailed, err));
  }
  // The closer is created only after SQLInit succeeds, so a failed open closes nothing here. A
  // close error is logged and doesn't change the returned result.
  dal::ScopedClose closer(db, [](const Error& err) {
    processLogger->Error(kLookupTxid, err.message(), kLookupCloseFailed, err);
  });
  std::vector<InstallationStatus> rows;
  if (Error err = dal::SQLGetWhere(db, -1, "status IN (?)",
                                   std::string(common::autoupdate::kInProgress), &rows)) {
    return std::unexpected(Error::Errorf(kLookupReadFailed, err));
  }
  // No row in progress is a success with an empty status.
  if (rows.empty()) return InstallationStatus{};
  if (rows.size() == 1) return rows.front();
  return handleMoreThenOneActiveManifest(rows);
}

// Each Version has its dots removed and is parsed as int64. "1.2.3" gives 123 and "1.10" gives
// 110, so 1.2.3 wins. Rows that don't parse, including overflowing ones, are logged and skipped.
// Only a strictly greater number replaces the best, so among equal numbers the first row wins.
InstallationStatus handleMoreThenOneActiveManifest(const std::vector<InstallationStatus>& rows) {
  const InstallationStatus* best = nullptr;
  std::int64_t bestNumber = 0;
  for (const InstallationStatus& row : rows) {
    std::string digits;
    for (char c : row.Version) {
      if (c != '.') digits += c;
    }
    std::int64_t number = 0;
    if (Error err = common::base::ParseInt64(digits, number)) {
      processLogger->Error(kChoiceTxid, err.message(), kVersionNotNumber, row.Version, err);
      continue;
    }
    if (best == nullptr || number > bestNumber) {
      best = &row;
      bestNumber = number;
    }
  }
  // This covers every row failing to parse, and a best number of 0 or less; both give an empty
  // status.
  if (best == nullptr || bestNumber < 1) return InstallationStatus{};
  return *best;
}

std::vector<std::string> defaultCoreFileList() {
  return config::CurrentConfig().CoreFileList;
}

Error markInProgressIfCoreFile(std::string_view txid, OperationFiles operation) {
  // Once the flag is set, the call returns at once, without matching, logging or writing.
  if (markedInProgress) return Error();
  bool core = false;
  for (const std::string& entry : coreFileList()) {
    // An entry counts when it occurs anywhere in the name or the path. The match is
    // case-sensitive, and an empty entry matches every operation.
    if (operation.Name.find(entry) != std::string_view::npos ||
        operation.InstallationPath.find(entry) != std::string_view::npos) {
      core = true;
      break;
    }
  }
  if (!core) return Error();
  processLogger->Info(txid, kMarkingInProgress);
  if (Error err = updateStatus(txid, common::autoupdate::kTovrinInProgress)) {
    return Error::Errorf(kCodeAndCause, kCoreFileUpdateError, err);
  }
  // The flag is set only after a successful write, so a failed write is tried again by the next
  // core operation.
  markedInProgress = true;
  return Error();
}

// Makes two attempts with a pause between them. A second failure is logged, not returned.
void markComplete(std::string_view txid) {
  processLogger->Info(txid, kMarkingComplete);
  Error err = updateStatus(txid, common::autoupdate::kTovrinComplete);
  if (!err) return;
  common::base::Sleep(kCompleteRetryPause);
  err = updateStatus(txid, common::autoupdate::kTovrinComplete);
  if (err)
    processLogger->Error(txid, kMarkCompleteError, kMarkCompleteFailed, kMarkCompleteError, err);
}

Error updateStatus(std::string_view txid, std::int64_t value) {
  dal::Store db = dal::NewDB();
  // This closer is created before SQLInit, so the store is closed even when the open fails.
  dal::ScopedClose closer(db, [txid](const Error& err) {
    processLogger->Error(txid, kDBCloseError, kDBCloseFailed, kDBCloseError, err);
  });
  if (Error err = dal::SQLInit(db)) {
    return Error::Errorf(kStatusConnectionFailed, kStatusConnectionError, err);
  }
  // The row is keyed by the application name; SQLSet writes value into it.
  TovrinStatus row{std::string(common::autoupdate::kTovrinApplicationName), value};
  if (Error err = dal::SQLSet(db, &row)) {
    return Error::Errorf(kStatusSetFailed, kStatusSetError, err);
  }
  return Error();
}

namespace {

// The signal queue: one slot, filled by the handler and emptied by the signal task. A signal
// that arrives while the slot is full is dropped.
std::atomic<int> pendingSignal{0};
sem_t signalArrived;

void onSignal(int signo) {
  // errno is saved and restored so that sem_post can't disturb the interrupted code. The handler
  // touches only the atomic and the semaphore.
  int saved = errno;
  int empty = 0;
  // The value is stored only while the slot holds 0, and the semaphore is posted only then.
  if (pendingSignal.compare_exchange_strong(empty, signo)) sem_post(&signalArrived);
  errno = saved;
}

constexpr int kCaughtSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};

// Puts the handler in place of whatever the signals had, an ignore inherited from the parent
// included, at every start of the task.
void catchSignals() {
  static std::once_flag once;
  // The semaphore is initialised once per process, while the handlers are reinstalled at every
  // start.
  std::call_once(once, [] { sem_init(&signalArrived, 0, 0); });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets system calls interrupted in other threads resume instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  for (int signo : kCaughtSignals) sigaction(signo, &action, nullptr);
}

int nextSignal() {
  // Waiting resumes after interruptions; any other sem_wait result falls through.
  while (sem_wait(&signalArrived) != 0 && errno == EINTR) {
  }
  // Exchanging with 0 empties the slot so the next signal can be stored.
  return pendingSignal.exchange(0);
}

std::string_view signalName(int signo) {
  switch (signo) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

}  // namespace

void logSignals(std::string txid) {
  // The task keeps its own reference, so the logger outlives it whatever the main task does.
  auto log = processLogger;
  // Any exception ends the loop and the task. It is logged with its text and stack, and the
  // process goes on.
  try {
    catchSignals();
    for (;;) {
      int signo = nextSignal();
      // 0 means the slot was empty; nothing is logged for it.
      if (signo != 0) log->Info(txid, kSignalReceived, signalName(signo));
    }
  } catch (...) {
    std::string what = common::exception::FailureText(std::current_exception());
    log->Error(txid, what, kRecovered, what, common::exception::CurrentStack());
  }
}

}  // namespace util

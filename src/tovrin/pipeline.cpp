/*
 * Runs one package installation pass. It reads the pending rows of a manifest version from the
 * SQLite store and splits them by type into stop-required ("LRP"/"SRP"), vendor and regular
 * groups. It then stops the core service, installs each group through the package handler and, for
 * manifest type "v2", applies profiles built from the installed rows. ProcessPackage drives
 * pipeline inside a WayOut, which collects cleanup steps as the run goes and runs them last-first
 * whether the run returns, fails or throws. Most calls go through the header's hooks, so tests can
 * replace each step.
 */
#include "src/tovrin/pipeline.h"

#include <chrono>
#include <exception>
#include <map>
#include <thread>

#include "common/base/path.h"
#include "common/base/strings.h"
#include "common/base/times.h"
#include "common/exception/exception.h"
#include "src/config/config.h"
#include "src/config/dal/dal.h"
#include "src/fileutils/fileutils.h"
#include "src/tovrin/installerpipe/installerpipe.h"
#include "src/tovrin/operator/operator.h"
#include "src/util/globals.h"
#include "src/util/util.h"

namespace tovrin {

namespace dal = config::dal;
using common::base::Sleep;

namespace {

// Tries of the final start of the core service; the loop ends at the first try without an error.
constexpr int kStartAttempts = 5;

// Filters without reordering, so each group keeps the rowid order of the query.
Rows sortedGroup(const Rows& rows, const std::function<bool(const std::string&)>& fits) {
  Rows out;
  for (const auto& r : rows) {
    if (fits(r.Type)) out.push_back(r);
  }
  return out;
}

// With pending true it selects rows still to process: downloaded rows or failed install, restore
// or uninstall, excluding "Download" operations. With false it selects downloaded or installed
// rows, which feed the profiles. Both are ordered by rowid, and any failure returns no rows.
std::pair<Rows, Error> readPackages(const std::string& manifestVersion, const std::string& txid,
                                    bool pending) {
  auto& log = util::processLogger;
  auto db = dal::NewDB();
  // Runs when readPackages returns and logs a failed close without changing the result.
  dal::ScopedClose closer(db, [&](const Error& err) {
    log->Error(txid, "TQReadRecordsError", "Failed to close DB connection, Err: %v", err);
  });
  if (Error err = dal::SQLInit(db)) {
    return {{}, Error::Errorf("%s : Connection to sqlite failed. %v", "TQReadRecordsError", err)};
  }
  Rows rows;
  Error err;
  if (pending) {
    err = dal::SQLGetWhereOrderByWithMultipleArgs(
        db, -1, "rowid", &rows, "manifest_version = ? AND status IN (?) AND operation NOT IN (?)",
        {manifestVersion,
         std::vector<std::string>{"DOWNLOAD_SUCCESS", "INSTALL_FAILURE", "RESTORE_FAILURE",
                                  "UNINSTALL_FAILURE"},
         "Download"});
  } else {
    err = dal::SQLGetWhereOrderByWithMultipleArgs(
        db, -1, "rowid", &rows, "manifest_version = ? AND status IN (?)",
        {manifestVersion, std::vector<std::string>{"DOWNLOAD_SUCCESS", "INSTALL_SUCCESS"}});
  }
  if (err)
    return {{},
            Error::Errorf("%s : Could not get packages to install. Err: %v", "TQReadRecordsError",
                          err)};
  return {rows, Error()};
}

// The way-out steps of one pipeline run, run in reverse order of registration on every way
// out. A crash of the processing is kept here until a step catches it.
class WayOut {
 public:
  // Steps run in reverse order of adding, so a later step runs before an earlier one.
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // A second crash before one is caught replaces the first.
  void crash(std::string what, std::string stack) {
    crashed_ = true;
    what_ = std::move(what);
    stack_ = std::move(stack);
  }
  // Hands the crash to the caller once; false when there is none.
  bool catchCrash(std::string& what, std::string& stack) {
    // Clearing the flag means a later caller sees nothing unless another crash is recorded.
    if (!crashed_) return false;
    crashed_ = false;
    what = what_;
    stack = stack_;
    return true;
  }
  void run() {
    while (!steps_.empty()) {
      // The step is taken off before it runs, so any step it adds is still run by this loop.
      auto step = std::move(steps_.back());
      steps_.pop_back();
      guarded(step);
    }
  }
  // An exception from fn is recorded rather than rethrown, so the remaining way-out steps still
  // run after a failing one.
  void guarded(const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      crash(common::exception::FailureText(std::current_exception()),
            common::exception::CurrentStack());
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
  bool crashed_ = false;
  std::string what_, stack_;
};

// Runs as a way-out step after any steps added later and before SendCompletion. It logs a crash of
// the run or of those steps, marks the run complete and restarts the core service.
void startNuvarra(const std::string& txid, WayOut& wayOut) {
  auto& log = util::processLogger;
  std::string what, stack;
  if (wayOut.catchCrash(what, stack)) {
    log->Error(txid, "TQProcessPackageError", "%s : Recovered Error : %v - Stack Trace : %v",
               "TQProcessPackageError", what, stack);
  }
  util::markTovrinComplete(txid);
  // Start errors are logged; after five failed tries the function ends without reporting them.
  for (int n = 0; n < kStartAttempts; ++n) {
    Error err = manageDefaultServices(txid, util::baseDirectory, "Start");
    if (!err) break;
    log->Error(txid, "TQManageDefaultServiceError", "Error in starting pellor services: %v ", err);
  }
}

// Returns the first error that ends the run. A return before the way-out steps are added, such as
// a failed pending read, leaves no completion mark, restart or report.
Error pipeline(const std::string& manifestVersion, const std::string& manifestTypeVersion,
               const std::string& txid, const std::string& baseDir, WayOut& wayOut) {
  auto& log = util::processLogger;
  // The task's function is taken here, before the task exists: the task never reads the hook,
  // which may be replaced (a test putting it back) while the task still runs.
  std::thread([task = util::ignoreSignals.current(), txid] { task(txid); }).detach();

  // A failed removal of the old backup is logged and the run goes on.
  if (Error err = fileutils::RemovePath(
          txid, common::base::path::Join(baseDir, "tovRin", "platform-tovrin_bkp"))) {
    log->Error(txid, "TQOldTQDeleteFileError", "Failed to delete old tovrin file. %+v", err);
  }
  auto [rows, readErr] = getPendingPackages(manifestVersion, txid);
  if (readErr) return readErr;

  // The type tests are exact and case-sensitive, so "lrp" and "package-Vendor" land in the regular
  // group.
  Rows stopRequired =
      sortedGroup(rows, [](const std::string& t) { return t == "LRP" || t == "SRP"; });
  Rows vendor = sortedGroup(rows, [](const std::string& t) { return t == "package-vendor"; });
  Rows regular = sortedGroup(
      rows, [](const std::string& t) { return t != "LRP" && t != "SRP" && t != "package-vendor"; });

  // Added first so it runs last, after the core service restart.
  wayOut.add([txid] { installerpipe::SendCompletion(txid); });
  wayOut.add([txid, &wayOut] { startNuvarra(txid, wayOut); });

  // From here on, every return still restarts the core service through the startNuvarra step.
  if (Error err = manageDefaultServices(txid, baseDir, "Stop")) return err;
  // Read now so the plugin list is captured for the way-out step below.
  model::Config cfg = config::NewConfigService()->GetConfig();

  if (!stopRequired.empty()) {
    if (Error err = handleStopRequiredPackages(stopRequired, txid, baseDir)) return err;
  }
  // Case-insensitive, so "V2" and "v2" both turn on profiles.
  bool v2 = common::base::EqualFold(manifestTypeVersion, "v2");
  // Regular rows install here; for v2, profiles are applied even with no regular rows.
  if (v2 || !regular.empty()) {
    if (Error err = handleAuditDiffAndProfiles(manifestVersion, txid, baseDir, v2, regular))
      return err;
  }
  // The core service runs during vendor installs, and its start result is ignored. The two steps
  // added next run first on the way out: stop the service, then terminate the plugins, before
  // startNuvarra starts it again.
  if (v2 || !vendor.empty()) {
    (void)manageDefaultServices(txid, baseDir, "Start");
    Sleep(std::chrono::seconds(2));
    wayOut.add(
        [plugins = cfg.AgentPluginList, txid] { (void)dal::TerminatePlugins(plugins, txid); });
    wayOut.add([txid, baseDir] { (void)manageDefaultServices(txid, baseDir, "Stop"); });
  }
  if (!vendor.empty()) {
    if (Error err = handleStopRequiredPackages(vendor, txid, baseDir)) return err;
  }
  // A v2 run applies profiles a second time, after the vendor packages, with no rows to install.
  if (v2) {
    Rows none;
    if (Error err = handleAuditDiffAndProfiles(manifestVersion, txid, baseDir, true, none))
      return err;
  }
  return Error();
}

}  // namespace

std::pair<Rows, Error> pendingPackages(const std::string& manifestVersion,
                                       const std::string& txid) {
  return readPackages(manifestVersion, txid, true);
}

std::pair<Rows, Error> installedPackages(const std::string& manifestVersion,
                                         const std::string& txid) {
  return readPackages(manifestVersion, txid, false);
}

// Builds a Service operation for the core service and runs it through the operator registry; any
// failure comes back prefixed with "TQDefaultServicesError".
Error manageServices(const std::string& txid, const std::string& baseDir,
                     const std::string& action) {
  auto& log = util::processLogger;
  const std::string name = util::coreServiceName;
  log->Info(txid, "DefaultServices : Performing %s operation on Service %s", action, name);
  tovrin::manifest::Operation op;
  op.Type = "Service";
  op.Action = action;
  op.Name = name;
  auto outcome = operators::GetOperator("1.0", "Service", "", PackageInstallationStatus{}, op)
                     ->Process(txid, baseDir);
  if (!outcome.err) return Error();
  // A failed stop is logged at info level, a failed start or any other action at error level.
  if (action == "Stop") {
    log->Info(txid, "Failed to stop service: %s. Aborting..", name);
  } else {
    log->Error(txid, "TQDefaultServicesError", "%s : Error in restoring service %s to %s, %+v",
               "TQDefaultServicesError", name, action, outcome.err);
  }
  return Error::Errorf("%s : %v", "TQDefaultServicesError", outcome.err);
}

// Rows are handled in order. An error whose message is exactly "ErrQuitInstallation" ends the loop
// and is returned, while any other error is logged and the next row handled, leaving an empty
// result.
Error installRows(Rows& rows, const std::string& txid, const std::string& baseDir,
                  const Handler& handler) {
  auto& log = util::processLogger;
  for (auto& row : rows) {
    log->Info(txid, "Installing package new installer %+v",
              installerpipe::PluginInfo{row.Name, row.Type});
    Error err = handler ? handler(txid, baseDir, row) : defaultHandler(txid, baseDir, row);
    if (!err) continue;
    if (err.message() == "ErrQuitInstallation") {
      log->Error(txid, "ErrQuitInstallation", "%v : Stopping TQ", row.Name);
      return err;
    }
    log->Error(txid, "TQPackageInstallError", "%v : Package installation failed, Error: %v",
               row.Name, err);
  }
  return Error();
}

Error handleStopRequiredPackages(Rows& rows, const std::string& txid, const std::string& baseDir) {
  // An empty group returns before logging or installing.
  if (rows.empty()) return Error();
  util::processLogger->Info(txid, "Stopping pellor non-vendor services: %v for records %+v",
                            util::coreServiceName, rows);
  return installPackages(rows, txid, baseDir, Handler());
}

// Outside v2, an install error returns at once. In v2 it is logged, and profiles are still built
// from the installed rows of the manifest version and applied.
Error handleAuditDiffAndProfiles(const std::string& manifestVersion, const std::string& txid,
                                 const std::string& baseDir, bool v2, Rows& rows) {
  auto& log = util::processLogger;
  if (!rows.empty()) {
    if (Error err = handleStopRequiredPackages(rows, txid, baseDir)) {
      if (!v2) return err;
      log->Error(txid, "TQProcessProfileError", "handle Stop Required Packages failed , Error: %+v",
                 err);
    }
  }
  if (!v2) return Error();
  // Read through the hook so tests can supply the installed rows.
  auto [installed, readErr] = getInstalledPackages(manifestVersion, txid);
  if (readErr) {
    std::string text = common::base::Sprintf("fail to fetch profile packages, Err %+v", readErr);
    log->Error(txid, "TQProcessProfileError", "%s", text);
    return readErr;
  }
  auto installer = newProfileInstaller(manifestVersion, util::baseDirectory, installed);
  if (Error err = installer->ProcessProfile(txid)) {
    log->Error(txid, "TQProcessProfileError", "%+v", err);
    return Error::Errorf("Error Processing Profile, Error: %+v", err);
  }
  return Error();
}

std::unique_ptr<profileinstaller::ProfileInstaller> profileInstallerFor(
    const std::string& manifestVersion, const std::string& baseDir, const Rows& rows) {
  std::map<std::string, PackageInstallationStatus> byName;
  // Keyed by name, so when two rows share a name the later one wins.
  for (const auto& r : rows) byName[r.Name] = r;
  return profileinstaller::NewProfileInstaller(manifestVersion, baseDir, std::move(byName));
}

// A crash inside pipeline skips the assignment to result, so a crash logged by the startNuvarra
// step also ends with an empty error.
Error ProcessPackage(const std::string& manifestVersion, const std::string& manifestTypeVersion,
                     const std::string& txid, const std::string& baseDir) {
  WayOut wayOut;
  Error result;
  wayOut.guarded(
      [&] { result = pipeline(manifestVersion, manifestTypeVersion, txid, baseDir, wayOut); });
  // Runs even after an error or crash, since the guard above records rather than rethrows.
  wayOut.run();
  std::string what, stack;
  // Reached only with a crash no step caught: one thrown before the way-out steps were added, or
  // one from a step that runs after startNuvarra.
  if (wayOut.catchCrash(what, stack)) {
    util::processLogger->Error(txid, "TQProcessProfileError",
                               "panic occured while proceesing packages panic : %v, trace : %v",
                               what, stack);
    // A crash caught here is logged, and the caller gets an empty error.
    return Error();
  }
  return result;
}

}  // namespace tovrin

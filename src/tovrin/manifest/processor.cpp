/*
 * Runs one package's manifest from reading to its final status row: Process wraps processPackage,
 * which reads and validates manifest.json, clears and takes the backup records, walks the install
 * or uninstall operations through runOperation, and hands the outcome to finalize to restore or to
 * destroy the restore point. An exception escaping that path goes to recover, which writes a
 * failure row and forces a restore. Each status write goes through updatePackageStatus, which
 * first flushes the batch of pending syncs that syncs_ points at while Process runs. The
 * recovery::backup record lists are namespace-level state this code clears and appends to.
 */
#include "src/tovrin/manifest/processor.h"

#include <exception>
#include <string_view>

#include "common/base/path.h"
#include "common/exception/exception.h"
#include "common/json/json.h"
#include "src/config/config.h"
#include "src/config/dal/dal.h"
#include "src/recovery/backup/backup.h"
#include "src/recovery/restore/restore.h"
#include "src/tovrin/manifest/validator/validator.h"
#include "src/tovrin/operator/operator.h"
#include "src/tovrin/utility/utility.h"
#include "src/util/util.h"

namespace tovrin::manifest {

namespace {

namespace base = common::base;
namespace dal = config::dal;
namespace status = common::autoupdate;

constexpr std::string_view kManifestFile = "manifest.json";
// Compared with status_.Operation: equal means the uninstall operation list and the uninstall
// status texts are used.
constexpr std::string_view kUninstall = "uninstall";
// A package whose status_.Type equals this has all its operations run by processVendorOperation,
// where the first operator failure stops the walk.
constexpr std::string_view kVendorType = "package-vendor";
constexpr std::string_view kServiceType = "Service";
constexpr std::string_view kFileType = "File";
constexpr std::string_view kConfigurationType = "Configuration";
// Only a package of this name can end processPackage with ErrQuitInstallation when its manifest
// asks to stall.
constexpr std::string_view kOwnPackage = "platform-tovrin";
constexpr std::string_view kInternal = "Internal";
constexpr std::string_view kOperational = "Operational";

constexpr std::string_view kProcessing = "Processing manifest : %s at path : %s";
constexpr std::string_view kDeserializeCode = "TQManifestDeserializeError";
constexpr std::string_view kDeserializeFailed =
    "%s | %s | %s : Failed to deserialize package manifest %s; Err := %+v";
constexpr std::string_view kValidationCode = "TQManifestValidationError";
constexpr std::string_view kValidationFailed =
    "%s | %s | %s : Validation failed for package manifest %s; Err := %+v";
constexpr std::string_view kBackupCode = "TQManifestBackupError";
constexpr std::string_view kBackupFailed =
    "%s : Backup failed for package manifest %s; Error := %+v";
constexpr std::string_view kBackedUp = "Successfully backed-up %+v files for Manifest Name : %s";
constexpr std::string_view kOperationCode = "TQManifestOperationError";
constexpr std::string_view kOperationFailed =
    "%s : Failed to perform operation for package %s; Error : %+v";
constexpr std::string_view kRestoreState = "Restore state %v for Manifest Name : %s";
constexpr std::string_view kBeforeBackup = "Before Backup Perform";
constexpr std::string_view kAfterBackup = "After Backup Perform and Starting processOperation";
constexpr std::string_view kAfterOperations = "After processOperation and Starting finalize";
constexpr std::string_view kAfterFinalize = "After finalize";

constexpr std::string_view kOperationsCount = "TQOperationsCount : %d for package %s";
constexpr std::string_view kOperationLine = "TQOperation: %s -> %s";
constexpr std::string_view kRestoreCode = "TQManifestRestoreError";
constexpr std::string_view kTemplateFailed = "Template Operation Failed: %+v";
constexpr std::string_view kTemplateRestoring = "Restoring Operation: %+v. err: %+v";
constexpr std::string_view kNotSupportedOn = "Operation: %s -> %s not supported on %v";
constexpr std::string_view kSupportedOnlyFor = "Operation: %s -> %s is supported only for %v";
constexpr std::string_view kCoreFileCode = "TQManifestCoreFileUpdateError";
constexpr std::string_view kCoreFileFailed = "%s : Unable to check core file update, Error - %v";
constexpr std::string_view kOperatorCode = "TQManifestProcessOperatorError";
constexpr std::string_view kVendorOperatorFailed =
    "Operation error : %s -> %s. Details: %+v \n Error : %+v";
constexpr std::string_view kOperatorFailed =
    "%s : Operation failed: %s -> %s . Details: %+v \n Error : %+v";
constexpr std::string_view kRestoringOperation = "Restoring Operation : %s -> %s. Details: %+v";

constexpr std::string_view kFinalizeRestoreCode = "TQFinalizeRestoreError";
constexpr std::string_view kFinalizeRestoreFailed = "%s : %+v, Recovery Error : %+v";
constexpr std::string_view kProcessCode = "TQManifestProcessError";
constexpr std::string_view kProcessFailed = "%s : Error : %+v ";
constexpr std::string_view kProcessAndRestoreFailed =
    "%s : Manifest Error %+v : Restore Error : %+v";

// Used by recover; kRecovered becomes the error that finalize receives, carrying the failure text
// and the stack.
constexpr std::string_view kRecoverCode = "TQProcessRecoverError";
constexpr std::string_view kRecoverRow = "%s : Restoring last backup %s, Error : %v ";
constexpr std::string_view kRecoverPanic = "%s : Manifest Process Panic : %s : Error : %v";
constexpr std::string_view kInvokingRecovery = "Invoking Recovery For : %s";
constexpr std::string_view kRecovered = "Recovered Error : %v - Stack Trace : %s";
constexpr std::string_view kRecoveryFailed = "%s : Recovery failed for : %s : Error : %v";

// Database and sync failures are only logged with these; none of them stops the status write.
constexpr std::string_view kDBOpenFailed = "%s : Connection to sqlite failed. %v\n";
constexpr std::string_view kDBSetFailed = "%s : Package status updation failed. %v\n";
constexpr std::string_view kDBCloseFailed = "%s : Failed to close DB connection. %v\n";
constexpr std::string_view kSyncFailed = "%s : Package files sync failed. %v\n";

// A text that stands for itself in a format.
constexpr std::string_view kText = "%s";

}  // namespace

// The int argument is ignored; every service is a defaultTQServiceImpl over the given file, path
// and status record.
std::unique_ptr<Service> newManifestService(int, const FileInfo& manifestFile,
                                            const std::string& manifestPath,
                                            const PackageInstallationStatus& status) {
  return std::make_unique<defaultTQServiceImpl>(manifestFile, manifestPath, status);
}

// Decides both which operation list is walked and which of the install or uninstall status texts
// is written.
bool defaultTQServiceImpl::uninstall() const {
  return status_.Operation == kUninstall;
}

std::string defaultTQServiceImpl::failureStatus() const {
  return std::string(uninstall() ? status::kUninstallFailure : status::kInstallFailure);
}

std::string defaultTQServiceImpl::successStatus() const {
  return std::string(uninstall() ? status::kUninstallSuccess : status::kInstallSuccess);
}

Error defaultTQServiceImpl::Process(const std::string& txid, const std::string& baseDir) {
  // The package's files are made durable together, before each status write, rather than one
  // by one. Every change of the package notes its filesystem in the batch; the base
  // directory's is included for what an installer program changes there.
  base::DeferredSyncs syncs;
  syncs.Include(base::path::Clean(baseDir));
  // syncs_ points at this local batch only for the length of Process; flushPackageFiles flushes
  // nothing while it is null.
  syncs_ = &syncs;
  Error result;
  PackageManifest manifest;
  bool recordsCleared = false;
  try {
    // manifest and recordsCleared are filled in as processPackage goes, so after an exception
    // recover knows the package name and whether the backup records already belong to this
    // package.
    result = processPackage(txid, baseDir, manifest, recordsCleared);
  } catch (...) {
    std::string failure = common::exception::FailureText(std::current_exception());
    std::string stack;
    // A failure to capture the stack is swallowed so recover still runs, with an empty stack.
    try {
      stack = common::exception::CurrentStack();
    } catch (...) {
    }
    recover(txid, baseDir, manifest, failure, stack, recordsCleared);
  }
  // Syncs still pending, for example after recover, are flushed before the batch leaves scope; the
  // error is only logged. After an exception result is still the default Error, so the outcome
  // shows only in the status row.
  if (syncs.Pending()) (void)flushPackageFiles(txid, std::string(kProcessCode));
  syncs_ = nullptr;
  return result;
}

Error defaultTQServiceImpl::processPackage(const std::string& txid, const std::string& baseDir,
                                           PackageManifest& manifest, bool& recordsCleared) {
  auto log = util::processLogger;
  log->Info(txid, kProcessing, kManifestFile, manifestPath_);

  auto [read, readErr] = readManifest(base::path::Join(manifestPath_, kManifestFile));
  // The record is kept even when reading failed, holding whatever was decoded.
  manifest = std::move(read);
  if (readErr) {
    // The error is split into two category texts that lead the message, ahead of the code.
    auto [main, sub] = common::json::DetermineJsonDeserializeErrors(readErr);
    Error err =
        Error::Errorf(kDeserializeFailed, main, sub, kDeserializeCode, kManifestFile, readErr);
    log->Error(txid, kDeserializeCode, kText, err.message());
    updatePackageStatus(txid, std::string(kDeserializeCode), err.message(), failureStatus());
    return err;
  }

  // A manifest that fails validation is marked invalid rather than failed, and nothing on disk has
  // been touched yet.
  if (Error validation = validator::Validate(txid, manifest)) {
    Error err = Error::Errorf(kValidationFailed, kInternal, kOperational, kValidationCode,
                              kManifestFile, validation);
    log->Error(txid, kValidationCode, kText, err.message());
    updatePackageStatus(txid, std::string(kValidationCode), err.message(),
                        std::string(status::kInvalid));
    return err;
  }

  // From here on the records belong to this package.
  recovery::backup::ClearRecords();
  recordsCleared = true;
  utility::printConfigLogs(std::string(kBeforeBackup), txid, baseDir);

  // The copies reach the disk before any original is touched: a restore point that cannot be
  // made durable has failed like one that could not be taken.
  Error backupErr = recovery::backup::Backup(txid, baseDir, manifest.Backup);
  // The flush runs only when Backup copied at least one file; with nothing copied there is nothing
  // to make durable.
  if (!backupErr && !recovery::backup::backupFileList.empty()) {
    backupErr = flushPackageFiles(txid, std::string(kBackupCode));
  }
  if (backupErr) {
    std::string message = base::Sprintf(kBackupFailed, kBackupCode, manifest.Name, backupErr);
    log->Error(txid, kBackupCode, kText, message);
    updatePackageStatus(txid, std::string(kBackupCode), message, failureStatus());
    // The raw backup error is returned, unlike the wrapped errors of the read and validation
    // steps.
    return backupErr;
  }
  log->Info(txid, kBackedUp, manifest.Backup, manifest.Name);
  utility::printConfigLogs(std::string(kAfterBackup), txid, baseDir);

  WalkResult walk = processOperation(txid, baseDir, manifest);
  // A failed walk does not return here: finalize still runs and, with walk.restore set, rolls the
  // package back. The kFailure row written here is later replaced by the row finalize writes for
  // the same error.
  if (walk.err) {
    std::string message = base::Sprintf(kOperationFailed, kOperationCode, manifest.Name, walk.err);
    log->Error(txid, "", kText, message);
    updatePackageStatus(txid, std::string(kOperationCode), message, std::string(status::kFailure));
  }
  log->Info(txid, kRestoreState, walk.restore, manifest.Name);
  utility::printConfigLogs(std::string(kAfterOperations), txid, baseDir);

  finalize(txid, baseDir, manifest, walk.restore, walk.err);
  utility::printConfigLogs(std::string(kAfterFinalize), txid, baseDir);

  // A stall request from any other package is ignored. ErrQuitInstallation is returned after
  // finalize, so the package's status row is already written.
  if (manifest.StallInstallation && manifest.Name == kOwnPackage) return ErrQuitInstallation;
  return Error();
}

defaultTQServiceImpl::WalkResult defaultTQServiceImpl::processOperation(
    const std::string& txid, const std::string& baseDir, const PackageManifest& manifest) {
  auto log = util::processLogger;
  const std::vector<Operation>& list =
      uninstall() ? manifest.UninstallOperations : manifest.Operations;
  log->Info(txid, kOperationsCount, list.size(), manifest.Name);
  // For a vendor package the first loop only collects operations; otherwise it runs each at once,
  // and processVendorOperation then gets an empty list, logs a count of 0 and returns an empty
  // result.
  const bool vendor = status_.Type == kVendorType;
  std::vector<Operation> deferred;
  for (const Operation& op : list) {
    if (vendor) {
      deferred.push_back(op);
      continue;
    }
    log->Info(txid, kOperationLine, op.Name, op.Action);
    // Non-vendor operations pass RestoreOnFailure alone as the flag that lets a template failure
    // ask for a restore.
    StepResult step = runOperation(txid, baseDir, manifest, op, op.RestoreOnFailure, false);
    // A stop carries its result out unchanged; a failed operation that asks for no restore lets
    // the loop go on to the next.
    if (step.stop) return step.result;
  }
  return processVendorOperation(txid, baseDir, manifest, deferred);
}

defaultTQServiceImpl::WalkResult defaultTQServiceImpl::processVendorOperation(
    const std::string& txid, const std::string& baseDir, const PackageManifest& manifest,
    const std::vector<Operation>& deferred) {
  auto log = util::processLogger;
  // The configuration is read once per call. Example: RestoreOnFailure true with
  // ConsiderRestoreOnFailure off gives false, so a template failure just skips that operation.
  const model::Config cfg = config::NewConfigService()->GetConfig();
  log->Info(txid, kOperationsCount, deferred.size(), manifest.Name);
  for (const Operation& op : deferred) {
    log->Info(txid, kOperationLine, op.Name, op.Action);
    const bool templateRestore = cfg.ConsiderRestoreOnFailure && op.RestoreOnFailure;
    StepResult step = runOperation(txid, baseDir, manifest, op, templateRestore, true);
    if (step.stop) return step.result;
  }
  return {};
}

defaultTQServiceImpl::StepResult defaultTQServiceImpl::runOperation(
    const std::string& txid, const std::string& baseDir, const PackageManifest& manifest,
    const Operation& original, bool templateRestore, bool vendor) {
  auto log = util::processLogger;
  // Templating edits a copy, so the manifest's own operations stay as read.
  Operation op = original;
  if (Error err = utility::templateOperation(op)) {
    log->Error(txid, kRestoreCode, kTemplateFailed, err);
    // Without templateRestore the failed operation is skipped and the walk goes on; with it the
    // walk stops and asks finalize for a restore.
    if (!templateRestore) return {};
    log->Error(txid, kRestoreCode, kTemplateRestoring, op, err);
    return {true, {true, err}};
  }
  // Either OS check returning true skips the operation with no error and no status row.
  if (validator::ValidateOperatingSystem(op.UnsupportedOS)) {
    log->Info(txid, kNotSupportedOn, op.Name, op.Action, op.UnsupportedOS);
    return {};
  }
  if (validator::ValideOnlyOnOS(op.SupportedOnlyForOS)) {
    log->Info(txid, kSupportedOnlyFor, op.Name, op.Action, op.SupportedOnlyForOS);
    return {};
  }
  // Service actions and core-file checks are recorded before the operator runs, so they stand even
  // when the operator then fails.
  processOperationInnerFunc(txid, op);

  std::unique_ptr<operators::Operator> oper =
      operators::GetOperator(manifest.ManifestVersion, op.Type, manifestPath_, status_, op);
  operators::Outcome outcome = oper->Process(txid, baseDir);
  // Installer logs are gathered whether or not the operation failed.
  utility::populateVendorInstallerLogs(txid, manifestPath_, status_, op);

  // Every operator error writes a kFailure row; only vendor packages also log it here.
  if (outcome.err) {
    if (vendor)
      log->Error(txid, kOperatorCode, kVendorOperatorFailed, op.Name, op.Action, op, outcome.err);
    updatePackageStatus(
        txid, std::string(kOperatorCode),
        base::Sprintf(kOperatorFailed, kOperatorCode, op.Name, op.Action, op, outcome.err),
        std::string(status::kFailure));
  }
  // A restore request stops the walk in any package, carrying the operator error if there was one;
  // a non-vendor error without it lets the walk continue.
  if (outcome.restore) {
    log->Error(txid, kRestoreCode, kRestoringOperation, op.Name, op.Action, op);
    return {true, {true, outcome.err}};
  }
  // The first failed operation ends a vendor package.
  if (vendor && outcome.err) return {true, {false, outcome.err}};
  return {};
}

void defaultTQServiceImpl::processOperationInnerFunc(const std::string& txid, const Operation& op) {
  if (op.Type == kServiceType) {
    // Appended to the shared recovery::backup list, which gathers this package's service actions
    // after ClearRecords.
    recovery::backup::serviceActionList.push_back(model::BackupServices{op.Name, op.Action});
  } else if (op.Type == kFileType || op.Type == kConfigurationType) {
    // A failed core-file check writes a failure row but does not stop the operation that follows.
    if (Error err = util::markTovrinInProgressIfCoreFile(txid, op)) {
      updatePackageStatus(txid, std::string(kCoreFileCode),
                          base::Sprintf(kCoreFileFailed, kCoreFileCode, err),
                          std::string(status::kFailure));
    }
  }
}

void defaultTQServiceImpl::finalize(const std::string& txid, const std::string& baseDir,
                                    const PackageManifest& manifest, bool restore,
                                    const Error& err) {
  // A Restore error gets its own kRestoreFailure row; then, if the walk also failed, a last
  // failure row combines both messages. A restore asked for without an error writes no further
  // row, so the last row stays whatever was written before.
  if (restore) {
    Error restoreErr = recovery::restore::Restore(txid, baseDir, manifest, manifestPath_, status_);
    if (restoreErr) {
      updatePackageStatus(
          txid, std::string(kFinalizeRestoreCode),
          base::Sprintf(kFinalizeRestoreFailed, kFinalizeRestoreCode, restoreErr, err),
          std::string(status::kRestoreFailure));
    }
    if (!err) return;
    std::string message = restoreErr ? base::Sprintf(kProcessAndRestoreFailed, kProcessCode,
                                                     err.message(), restoreErr.message())
                                     : base::Sprintf(kProcessFailed, kProcessCode, err.message());
    updatePackageStatus(txid, std::string(kProcessCode), message, failureStatus());
    return;
  }
  // A failure without restore leaves the backup copies and the restore point in place.
  if (err) {
    updatePackageStatus(txid, std::string(kProcessCode),
                        base::Sprintf(kProcessFailed, kProcessCode, err.message()),
                        failureStatus());
    return;
  }
  // The copies go only once what replaced their originals is on disk. When it cannot be made
  // durable, the copies stay and the package is not a success.
  if (!recovery::backup::backupFileList.empty()) {
    if (Error err = flushPackageFiles(txid, std::string(kProcessCode))) {
      updatePackageStatus(txid, std::string(kProcessCode),
                          base::Sprintf(kProcessFailed, kProcessCode, err.message()),
                          failureStatus());
      return;
    }
  }
  // The success row is written even when destroying the restore point fails; the destroy error's
  // message then becomes the code and its full text the message, both empty on success.
  // updatePackageStatus's own flush can still turn this row into a failure.
  Error destroyErr = recovery::backup::DestroyRestorePoint(txid, manifest, baseDir);
  updatePackageStatus(txid, destroyErr.message(),
                      destroyErr ? base::ToString(destroyErr, true) : std::string(),
                      successStatus());
}

void defaultTQServiceImpl::recover(const std::string& txid, const std::string& baseDir,
                                   const PackageManifest& manifest, const std::string& failure,
                                   const std::string& stack, bool recordsCleared) {
  // Every step stands on its own: a failure inside the recovery is logged and the next step
  // still runs, so that one bad package never ends the run.
  auto guarded = [&](auto&& step) {
    try {
      step();
    } catch (...) {
      try {
        std::string why = common::exception::FailureText(std::current_exception());
        util::processLogger->Error(txid, kRecoverCode, kRecoveryFailed, kRecoverCode, manifest.Name,
                                   why);
      } catch (...) {
      }
    }
  };
  auto log = util::processLogger;
  // The kRestoreFailure row goes first, so the failure is recorded even if every later step
  // throws.
  guarded([&] {
    updatePackageStatus(txid, std::string(kRecoverCode),
                        base::Sprintf(kRecoverRow, kRecoverCode, manifest.Name, failure),
                        std::string(status::kRestoreFailure));
  });
  guarded([&] {
    log->Error(txid, kRecoverCode, kRecoverPanic, kRecoverCode, manifest.Name, failure);
    log->Info(txid, kInvokingRecovery, manifest.Name);
  });
  // Before this package cleared them, the records are the previous package's: rolling them
  // back would undo a package that is done.
  if (!recordsCleared) guarded([] { recovery::backup::ClearRecords(); });
  // finalize is forced into its restore branch with an error made from the failure and the stack,
  // so it ends by writing a failure row.
  guarded(
      [&] { finalize(txid, baseDir, manifest, true, Error::Errorf(kRecovered, failure, stack)); });
}

void defaultTQServiceImpl::updatePackageStatus(const std::string& txid,
                                               const std::string& givenCode,
                                               const std::string& givenMessage,
                                               const std::string& givenStatus) {
  auto log = util::processLogger;
  // The row follows the package's files to disk. A success whose files cannot be made durable
  // is recorded as the package's failure; any other row is written as it is.
  const bool success = givenStatus == successStatus();
  // Example: a success row whose flush fails is written with kProcessCode, a kProcessFailed
  // message and the failure status; a failure row whose flush fails keeps its own code, message
  // and status, and the sync error is only logged under that code.
  std::string code = givenCode, message = givenMessage, statusText = givenStatus;
  if (Error err = flushPackageFiles(txid, success ? std::string(kProcessCode) : code);
      err && success) {
    code = kProcessCode;
    message = base::Sprintf(kProcessFailed, kProcessCode, err.message());
    statusText = failureStatus();
  }
  status_.Status = statusText;
  // The error code, sub-code and stack come from the final message and status, so a rewritten
  // success is described as the failure it became.
  auto [errorCode, subErrorCode, stackTrace] = util::errorDetailsForStatus(message, statusText);
  status_.ErrorCode = errorCode;
  status_.SubErrorCode = subErrorCode;
  status_.StackTrace = stackTrace;
  status_.TimestampUTC = base::Now();

  // Open, write and close errors are only logged: SQLSet is still tried after SQLInit fails, and
  // the caller learns of none of them. ScopedClose logs a close error when it leaves scope.
  dal::Store db = dal::NewDB();
  dal::ScopedClose closer(
      db, [&](const Error& err) { log->Error(txid, code, kDBCloseFailed, code, err); });
  if (Error err = dal::SQLInit(db)) log->Error(txid, code, kDBOpenFailed, code, err);
  if (Error err = dal::SQLSet(db, &status_)) log->Error(txid, code, kDBSetFailed, code, err);
}

Error defaultTQServiceImpl::flushPackageFiles(const std::string& txid, const std::string& code) {
  // Outside Process syncs_ is null, so this returns no error and flushes nothing.
  Error err = syncs_ != nullptr ? syncs_->Flush() : Error();
  if (err) util::processLogger->Error(txid, code, kSyncFailed, code, err);
  return err;
}

}  // namespace tovrin::manifest

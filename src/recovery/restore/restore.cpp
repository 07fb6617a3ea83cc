/*
 * Rolls back the package in progress from the records the backup step kept. Services are driven
 * back to their earlier state through the operator factory, added paths are removed, backup copies
 * are moved back over the files they saved, and renames are undone. Each of the four steps walks
 * its own copy of its record list and keeps going past failures, collecting one error per failed
 * entry. The four error lists are then joined in step order by combineErrors into one error, so
 * the earliest failure leads the message.
 */
#include "src/recovery/restore/restore.h"

#include <string_view>

#include "src/fileutils/fileutils.h"
#include "src/recovery/backup/backup.h"
#include "src/tovrin/operator/operator.h"
#include "src/util/globals.h"

namespace recovery::restore {

namespace {

// The texts of the roll-back.
namespace text {
constexpr std::string_view kRestoring = "Restore : Restore package %s";
constexpr std::string_view kService = "Restore: Service %s to %s";
constexpr std::string_view kServiceFailed =
    "%s : Failed to restore %s service and Action %s, Error : %+v";
constexpr std::string_view kServiceFailedLog = "%s: Error in restoring service %s to %s, %v";
constexpr std::string_view kDeleted = "File deleted %s";
constexpr std::string_view kDeleteFailed = "Restore Fail: Unable to delete %s : Error : %v";
constexpr std::string_view kDeleteFailedLog = "Restore: Unable to delete %s : Error : %v";
constexpr std::string_view kMove = "Restore: File move from %s to %s";
constexpr std::string_view kMoveFailed = "Restore Fail: File move from %s to %s : Error : %v";
constexpr std::string_view kRenameFailed = "RESTORE Fail: File move from %s to %s : Error : %v";
constexpr std::string_view kMoveFailedLog = "%s: File move from %s to %s : Error : %v";
constexpr std::string_view kJoined = "%s: %+v \n\n %+v";

constexpr std::string_view kRestoreCode = "TQRestoreError";
constexpr std::string_view kMoveCode = "TQRestoreMoveFileError";
constexpr std::string_view kRenameCode = "TQRestoreRenameFileError";
constexpr std::string_view kServiceType = "Service";
constexpr std::string_view kStart = "Start";
constexpr std::string_view kStop = "Stop";
constexpr std::string_view kUnknown = "unknown";
}  // namespace text

// Maps a recorded service action to the one that undoes it. Anything other than exactly "Stop" or
// "Start" (for instance "Restart") becomes "unknown", which is still handed to the operator as the
// action.
std::string reverseAction(const std::string& action) {
  if (action == text::kStop) return std::string(text::kStart);
  if (action == text::kStart) return std::string(text::kStop);
  return std::string(text::kUnknown);
}

}  // namespace

// Folds errs into soFar from left to right, skipping null errors. The first non-null error is
// taken as it is; each later one wraps the total so far as "TQRestoreError: <so far> \n\n <next>".
// Example: soFar "one" with errs "two" and "three" gives "TQRestoreError: TQRestoreError: one \n\n
// two \n\n three". When no input is non-null, the result is soFar unchanged, which may be null.
Error combineErrors(const std::vector<Error>& errs, Error soFar) {
  for (const Error& e : errs) {
    if (!e) continue;
    soFar = soFar ? Error::Errorf(text::kJoined, text::kRestoreCode, soFar, e) : e;
  }
  return soFar;
}

Error restore(const std::string& txid, const std::string& baseDir,
              const tovrin::manifest::PackageManifest& manifest, const std::string& packageFolder,
              const common::autoupdate::PackageInstallationStatus& row) {
  auto& log = util::processLogger;
  log->Info(txid, text::kRestoring, manifest.Name);

  // Services, newest first, each back to the state it had before the package touched it.
  std::vector<Error> serviceErrors;
  // Works on a copy of the record list, so the records are the same after the restore as before
  // it; reverse iteration undoes the latest service change first.
  const std::vector<model::BackupServices> services = backup::serviceActionList;
  for (auto it = services.rbegin(); it != services.rend(); ++it) {
    std::string action = reverseAction(it->Action);
    log->Info(txid, text::kService, it->Name, action);
    tovrin::manifest::Operation op;
    op.Type = text::kServiceType;
    op.Action = action;
    op.Name = it->Name;
    // Each reversal gets its own operator from the factory, chosen by the manifest version and the
    // "Service" type; the other Operation fields keep their defaults.
    auto oper =
        tovrin::operators::GetOperator(manifest.ManifestVersion, op.Type, packageFolder, row, op);
    tovrin::operators::Outcome out = oper->Process(txid, baseDir);
    // A failed reversal stops neither this loop nor the file steps after it. The failure is kept
    // and logged with the restore code, which serves both as the log code and as the first format
    // argument.
    if (!out.err) continue;
    serviceErrors.push_back(
        Error::Errorf(text::kServiceFailed, text::kRestoreCode, it->Name, action, out.err));
    log->Error(txid, text::kRestoreCode, text::kServiceFailedLog, text::kRestoreCode, it->Name,
               action, out.err);
  }

  std::vector<Error> addedErrors;
  const std::vector<std::string> added = backup::newFileList;
  for (const std::string& file : added) {
    log->Info(txid, text::kDeleted, file);
    // A failed removal is kept for the joined result, but unlike the other steps it is logged only
    // at info level.
    if (Error err = fileutils::RemovePath(txid, file)) {
      addedErrors.push_back(Error::Errorf(text::kDeleteFailed, file, err));
      log->Info(txid, text::kDeleteFailedLog, file, err);
    }
  }

  std::vector<Error> copyErrors;
  const std::vector<model::BackupFile> copies = backup::backupFileList;
  // Backup copies are moved back in record order; each rename takes the copy at NewName onto the
  // original path at OldName, so the saved content replaces what the package wrote there.
  for (const model::BackupFile& c : copies) {
    log->Info(txid, text::kMove, c.NewName, c.OldName);
    if (Error err = fileutils::RenameFile(txid, c.NewName, c.OldName)) {
      copyErrors.push_back(Error::Errorf(text::kMoveFailed, c.NewName, c.OldName, err));
      log->Error(txid, text::kMoveCode, text::kMoveFailedLog, text::kMoveCode, c.NewName, c.OldName,
                 err);
    }
  }

  // Moves to new names, newest first, so that a chain of moves (a to b, then b to c) walks
  // back to where it began.
  std::vector<Error> moveErrors;
  const std::vector<model::BackupFile> moves = backup::renamedFileList;
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    const model::BackupFile& m = *it;
    log->Info(txid, text::kMove, m.NewName, m.OldName);
    // Same direction as for copies: from the name the package gave the file back to the name it
    // had before.
    if (Error err = fileutils::RenameFile(txid, m.NewName, m.OldName)) {
      moveErrors.push_back(Error::Errorf(text::kRenameFailed, m.NewName, m.OldName, err));
      log->Error(txid, text::kRenameCode, text::kMoveFailedLog, text::kRenameCode, m.NewName,
                 m.OldName, err);
    }
  }

  // The errors are joined in step order with the result passed along, so service failures come
  // first and the earliest failure overall is the innermost part of the message. A null result
  // means that every entry of every step succeeded.
  Error answer = combineErrors(serviceErrors, Error());
  answer = combineErrors(addedErrors, answer);
  answer = combineErrors(copyErrors, answer);
  return combineErrors(moveErrors, answer);
}

}  // namespace recovery::restore

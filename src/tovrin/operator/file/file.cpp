#include "src/tovrin/operator/file/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "common/base/path.h"
#include "common/exception/exception.h"
#include "src/fileutils/fileutils.h"
#include "src/recovery/backup/backup.h"
#include "src/tovrin/operator/file/internal/action/action.h"
#include "src/util/globals.h"

namespace tovrin::operators::file {

namespace {

namespace path = common::base::path;

// The texts of the file operator.
namespace text {
constexpr std::string_view kStarting = "Starting processing file operator: %+v";
constexpr std::string_view kChecksumError =
    "%s | %s | %s : Error while validating Checksum for operation: %+v, Error : %v";
constexpr std::string_view kChecksumInvalid =
    "%s | %s | %s : Checksum invalid for file operation: %+v";
constexpr std::string_view kOperationFailed =
    "%s : File operation failed. Error:- %v Operation: %+v";
constexpr std::string_view kUnsupported =
    "%s | %s | %s : Unsupported action : %s for File Operation";
constexpr std::string_view kRecoveredLog = "%s : Recovered Error : %v - Stack Trace : %v";
constexpr std::string_view kRecovered = "Error : %v, StackTrace : %s";
constexpr std::string_view kCreateDirectory = "%s | %s | Failed to create directory %s; error %+v";
constexpr std::string_view kCopy = "%s | %s | Failed to copy file from %s to %s : Error : %+v";

constexpr std::string_view kDownload = "Download";
constexpr std::string_view kChecksumValidationFailed = "ChecksumValidationFailed";
constexpr std::string_view kInternal = "Internal";
constexpr std::string_view kOperational = "Operational";
constexpr std::string_view kFileSystem = "FileSystem";
constexpr std::string_view kDiskfull = "Diskfull";
constexpr std::string_view kChecksumCode = "TQFileOperationChecksumError";
constexpr std::string_view kOperationCode = "TQFileOperationError";
constexpr std::string_view kPanicCode = "TQProcessPackageError";

constexpr std::string_view kAdd = "Add";
constexpr std::string_view kRemove = "Remove";
constexpr std::string_view kRefusedRemoval =
    "%s | %s | %s : Refusing to remove %s, which holds the base directory %s";
constexpr std::string_view kRename = "Rename";
constexpr std::string_view kExecute = "Execute";
constexpr std::string_view kWebFunction = "WebFunction";
}  // namespace text

// The path without symbolic links or relative elements; empty when it cannot be resolved.
std::string resolved(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// True when removing target would remove the base directory: target is it or an ancestor,
// by its spelling or by the folder it leads to through symbolic links. A target that is a
// link itself is removed alone, so only the folders before it count.
bool holdsBaseDirectory(const std::string& target, const std::string& baseDir) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return true;
  if (path::Within(path::Join(cwd, target), path::Join(cwd, baseDir))) return true;
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  if (S_ISLNK(st.st_mode)) return false;
  std::string base = resolved(baseDir);
  std::string real = resolved(target);
  return base.empty() || real.empty() || path::Within(real, base);
}

// The paths of an "Add": the target, the package's file, and the target's folder.
struct AddPaths {
  std::string target, source, folder;
};
AddPaths addPaths(const std::string& baseDir, const std::string& manifestPath,
                  const Operation& op) {
  std::string folderPart;
  if (auto slash = op.Name.rfind('/'); slash != std::string::npos)
    folderPart = op.Name.substr(0, slash + 1);
  return {path::Join(baseDir, op.InstallationPath, op.Name), path::Join(manifestPath, op.Name),
          path::Join(baseDir, op.InstallationPath, folderPart)};
}

// A name that ends with "/" names a folder: an "Add" of it copies nothing.
bool copiesFile(const Operation& op) {
  return !op.Name.empty() && !op.Name.ends_with('/');
}

// The checksum of an "Add" is checked while the file is copied, reading it once, where that
// changes nothing else: a file with a checksum, into a folder that exists already (the folder
// is made only once a check has passed).
bool checksWhileCopying(const Operation& op, const AddPaths& p) {
  struct stat st;
  return !op.FileHash.empty() && copiesFile(op) && fileutils::lookupPath(p.folder, st) == 0 &&
         S_ISDIR(st.st_mode);
}

// The answer of a failed checksum check, which always asks for a roll-back; none when the
// check passed.
std::optional<Outcome> checksumFailure(const Operation& op, bool valid, const Error& err) {
  if (err) {
    return Outcome{
        true, Error::Errorf(text::kChecksumError, text::kDownload, text::kChecksumValidationFailed,
                            text::kChecksumCode, op, err)};
  }
  if (!valid) {
    return Outcome{true, Error::Errorf(text::kChecksumInvalid, text::kDownload,
                                       text::kChecksumValidationFailed, text::kChecksumCode, op)};
  }
  return std::nullopt;
}

// The steps of AddAction; with check, the copy also checks the file's checksum and leaves its
// answer there (a refused file is not copied, and no error is answered for it).
std::pair<std::string, Error> addFile(const std::string& txid, const std::string& baseDir,
                                      const std::string& manifestPath, const Operation& op,
                                      std::pair<bool, Error>* check) {
  const AddPaths p = addPaths(baseDir, manifestPath, op);
  const bool existed = fileutils::FileExists(p.target);
  if (Error err = fileutils::CreateDirectory(p.folder)) {
    if (check != nullptr)
      *check = fileutils::ValidateChecksum(p.source, op.FileHash, op.FileHashType);
    return {"", Error::Errorf(text::kCreateDirectory, text::kFileSystem, text::kDiskfull, p.folder,
                              err)};
  }
  if (copiesFile(op)) {
    Error err;
    if (check != nullptr) {
      auto copied =
          fileutils::CopyFileChecked(txid, p.source, p.target, op.FileHash, op.FileHashType);
      *check = {copied.valid, copied.checkErr};
      if (copied.checkErr || !copied.valid) return {"", Error()};
      err = copied.copyErr;
    } else {
      err = fileutils::CopyFile(txid, p.source, p.target);
    }
    if (err) {
      return {"", Error::Errorf(text::kCopy, text::kFileSystem, text::kDiskfull, p.source, p.target,
                                err)};
    }
  }
  return {existed ? std::string() : p.target, Error()};
}

// The error of a C++ exception caught by the operator, after its log line.
Error recovered(const std::string& txid, const std::string& failure) {
  std::string stack = common::exception::CurrentStack();
  util::processLogger->Error(txid, text::kPanicCode, text::kRecoveredLog, text::kPanicCode, failure,
                             stack);
  return Error::Errorf(text::kRecovered, failure, stack);
}

// Runs fn; a C++ exception leaving it is logged with the call stack and answered as an error.
template <class F>
Error runGuarded(const std::string& txid, F&& fn) {
  std::string failure;
  try {
    fn();
    return Error();
  } catch (...) {
    failure = common::exception::FailureText(std::current_exception());
  }
  return recovered(txid, failure);
}

}  // namespace

Outcome Operator::Process(const std::string& txid, const std::string& baseDir) {
  Outcome out;
  if (Error crash = runGuarded(txid, [&] { out = process(txid, baseDir); })) return {false, crash};
  return out;
}

Outcome Operator::process(const std::string& txid, const std::string& baseDir) {
  const Operation& op = record_.Operation_;
  util::processLogger->Info(txid, text::kStarting, op);
  copyCheck_.reset();
  if (op.Action == text::kAdd) {
    const AddPaths p = addPaths(baseDir, record_.ManifestPath, op);
    if (checksWhileCopying(op, p)) {
      copyCheck_.emplace(true, Error());
    } else {
      auto [valid, err] = fileutils::ValidateChecksum(p.source, op.FileHash, op.FileHashType);
      if (auto failed = checksumFailure(op, valid, err)) return *failed;
    }
  }
  Error err = performAction(txid, baseDir);
  if (copyCheck_) {
    if (auto failed = checksumFailure(op, copyCheck_->first, copyCheck_->second)) return *failed;
  }
  if (!err) return {};
  return {restoreWanted(record_),
          Error::Errorf(text::kOperationFailed, text::kOperationCode, err, op)};
}

Error Operator::performAction(const std::string& txid, const std::string& baseDir) {
  Error result;
  if (Error crash = runGuarded(txid, [&] { result = perform(txid, baseDir); })) return crash;
  return result;
}

Error Operator::perform(const std::string& txid, const std::string& baseDir) {
  const Operation& op = record_.Operation_;
  if (op.Action == text::kAdd) {
    auto [created, err] = copyCheck_
                              ? addFile(txid, baseDir, record_.ManifestPath, op, &*copyCheck_)
                              : AddAction(txid, baseDir, record_.ManifestPath, op);
    if (!created.empty()) recovery::backup::newFileList.push_back(created);
    return err;
  }
  if (op.Action == text::kRemove) {
    std::string target = path::Join(baseDir, op.InstallationPath, op.Name);
    // A removal that would take the agent's base directory with it is refused.
    if (holdsBaseDirectory(target, baseDir)) {
      return Error::Errorf(text::kRefusedRemoval, text::kInternal, text::kOperational,
                           text::kOperationCode, target, baseDir);
    }
    return fileutils::RemovePath(txid, target);
  }
  if (op.Action == text::kRename) {
    std::string source = path::Join(baseDir, op.InstallationPath, op.Name);
    if (!op.AssertSrcFileExist && !fileutils::FileExists(source)) return Error();
    auto [oldPath, newPath, err] = RenameAction(txid, baseDir, record_.ManifestPath, op);
    if (!err && restoreWanted(record_)) {
      recovery::backup::renamedFileList.push_back(model::BackupFile{oldPath, newPath});
    }
    return err;
  }
  if (op.Action == text::kExecute) {
    return action::ExecuteAction(txid, record_.ManifestPath, record_.Status, op);
  }
  if (op.Action == text::kDownload || op.Action == text::kWebFunction) {
    return action::DownloadAction(txid, util::endpointIDArg, op);
  }
  return Error::Errorf(text::kUnsupported, text::kInternal, text::kOperational,
                       text::kOperationCode, op.Action);
}

std::pair<std::string, Error> addAction(const std::string& txid, const std::string& baseDir,
                                        const std::string& manifestPath, const Operation& op) {
  return addFile(txid, baseDir, manifestPath, op, nullptr);
}

std::tuple<std::string, std::string, Error> renameAction(const std::string& txid,
                                                         const std::string& baseDir,
                                                         const std::string&, const Operation& op) {
  std::string oldPath = path::Join(baseDir, op.InstallationPath, op.Name);
  std::string newPath = path::Join(baseDir, op.InstallationPath, op.NewFileName);
  Error err = fileutils::RenameFile(txid, oldPath, newPath);
  return {oldPath, newPath, err};
}

}  // namespace tovrin::operators::file

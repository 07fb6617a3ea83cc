/*
 * Handles one package row: it extracts the archive next to itself, checks for a manifest file,
 * passes the package to the manifest processor, and records its own failures in the row's database
 * entry. New extraction folders are built under a hidden temporary name and renamed into place. A
 * process-wide map keyed by absolute path remembers each folder made this way by device and inode,
 * so later checks and opens can tell that folder from anything else at the same path. Removal
 * first renames a folder to its temporary name and then deletes it; handle arranges this through a
 * scope guard, and only when the folder lies in a removable part of the platform tree.
 */
#include "src/tovrin/handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <string_view>
#include <utility>

#include "common/base/path.h"
#include "common/base/strings.h"
#include "common/base/times.h"
#include "common/clar/clar.h"
#include "src/config/dal/dal.h"
#include "src/fileutils/fileutils.h"
#include "src/tovrin/manifest/processor.h"
#include "src/util/util.h"

namespace tovrin {

namespace {

namespace base = common::base;
namespace dal = config::dal;

constexpr std::string_view kProcessing = "Processing package: %s";
constexpr std::string_view kUnzipCode = "TQFailedToUnzipError";
constexpr std::string_view kUnzipFailed = "%s : failed to unzip %s; error %+v";
constexpr std::string_view kDeleteCode = "TQFailedToDeleteUnzipFolderError";
constexpr std::string_view kDeleteFailed = "%s : failed to delete %s folder;error %v";
constexpr std::string_view kNotExtracted = "%s is not a folder that extraction made";
constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kManifestMissing =
    "%s | %s |%s : %s file not found under %s : Error : %v for ext: %s";
constexpr std::string_view kFileSystem = "FileSystem";
constexpr std::string_view kFileNotFound = "FileNotFound";
constexpr std::string_view kManifestMissingCode = "TQManifestFileNotFoundError";
// Matched against the folder path in handle after the path is upper-cased, so the match ignores
// case.
constexpr std::string_view kPlatformMarker = "NUVARRA";
constexpr std::string_view kPlatformRootName = "Nuvarra";
constexpr std::string_view kUninstall = "uninstall";

constexpr std::string_view kDBCloseFailed = "Failed to close DB connection, Err: %v";
constexpr std::string_view kDBOpenFailed = "%s : Connection to sqlite failed. %v\n";
constexpr std::string_view kDBSetFailed = "%s : Package status update failed. %v\n";

// Picks the failure status from the row's operation: exactly "uninstall" gives the uninstall
// failure, and anything else the install failure.
std::string failureStatus(const PackageInstallationStatus& row) {
  return std::string(row.Operation == kUninstall ? common::autoupdate::kUninstallFailure
                                                 : common::autoupdate::kInstallFailure);
}

// The path made absolute against the working directory, symbolic links resolved as far as
// the path exists; empty when that fails.
std::string resolved(const std::string& path) {
  // Empty in, empty out; callers treat an empty result as a failure.
  if (path.empty()) return "";
  std::error_code ec;
  std::filesystem::path p =
      std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) return "";
  return base::path::Clean(p.string());
}

// The folders that extractions of this process made, by their absolute path: the folder as
// it was made, and the name it is renamed to for its removal.
struct MadeFolder {
  // The device and inode the folder had when it was recorded; a different object later at the same
  // path no longer matches.
  dev_t dev = 0;
  ino_t ino = 0;
  // The path the folder is renamed to before deletion; for a copy made by extractCopy, it is the
  // folder's own path.
  std::string aside;
};
std::map<std::string, MadeFolder>& madeFolders() {
  // Function-local static: one map for the whole process, created on first use.
  static std::map<std::string, MadeFolder> made;
  return made;
}

void remember(const std::string& folder, const std::string& aside) {
  struct stat st {};
  // A path that cannot be stat'ed is not recorded, so it never counts as made by extraction; lstat
  // records the entry itself, not what a link there points to.
  if (::lstat(folder.c_str(), &st) != 0) return;
  madeFolders()[base::path::Abs(folder)] = MadeFolder{st.st_dev, st.st_ino, aside};
}

// Removes what an earlier extraction or removal left under a temporary name. A symbolic link
// there is removed itself, also one that leads nowhere.
Error clearAside(const std::string& txid, const std::string& aside) {
  // The record is dropped first, so whatever the temporary name held no longer counts as made by
  // extraction, even when the removal below fails.
  madeFolders().erase(base::path::Abs(aside));
  struct stat st {};
  if (::lstat(aside.c_str(), &st) != 0) {
    // Nothing at the name, or a path component that is not a directory, means there is nothing to
    // clear; any other lstat failure falls through to RemovePath.
    if (errno == ENOENT || errno == ENOTDIR) return Error();
  } else if (S_ISLNK(st.st_mode)) {
    // The link itself is unlinked and its target is left alone; a link that vanished in the
    // meantime is no error.
    if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
      return base::PathError("remove", aside, errno);
    }
    return Error();
  }
  return fileutils::RemovePath(txid, aside);
}

// Extracts the archive into the temporary name of folder; a failure leaves nothing there.
Error unzipAside(const std::string& txid, const std::string& archive, const std::string& aside) {
  // A leftover from an interrupted extraction or removal is cleared first, so the archive lands in
  // an empty name.
  if (Error err = clearAside(txid, aside)) return err;
  if (Error err = util::Unzip(txid, archive, aside)) {
    (void)clearAside(txid, aside);
    return err;
  }
  return Error();
}

// Removes the extracted folder when the handler leaves.
class FolderRemoval {
 public:
  FolderRemoval(std::string txid, std::string folder)
      : txid_(std::move(txid)), folder_(std::move(folder)) {}
  FolderRemoval(const FolderRemoval&) = delete;
  FolderRemoval& operator=(const FolderRemoval&) = delete;
  // A destructor cannot return the error, so a failed removal is only logged with the delete code.
  ~FolderRemoval() {
    if (folder_.empty()) return;
    if (Error err = removeExtractionFolder(txid_, folder_)) {
      util::processLogger->Error(txid_, kDeleteCode, kDeleteFailed, kDeleteCode, folder_, err);
    }
  }

 private:
  std::string txid_;
  std::string folder_;
};

}  // namespace

std::string extractionFolder(std::string_view archive) {
  // Drops the extension from the end: "/p/pkg.zip" gives "/p/pkg".
  return std::string(archive.substr(0, archive.size() - base::path::Ext(archive).size()));
}

std::string extractionTemporary(std::string_view folder) {
  // "/p/pkg" gives "/p/.pkg.extracting", in the same directory as the folder, so the final rename
  // stays within one parent folder.
  return base::path::Join(base::path::Dir(folder), "." + base::path::Base(folder) + ".extracting");
}

Error extractArchive(const std::string& txid, const std::string& archive,
                     const std::string& folder) {
  const std::string aside = extractionTemporary(folder);
  // An existing folder is extracted into as it stands and is not remembered, so it never counts as
  // made by extraction; a leftover temporary is still cleared.
  if (fileutils::FileExists(folder)) {
    if (Error err = clearAside(txid, aside)) return err;
    return util::Unzip(txid, archive, folder);
  }
  if (Error err = unzipAside(txid, archive, aside)) return err;
  // The rename puts the finished folder in place; when it fails, the complete extraction under the
  // temporary name is cleared again.
  if (Error err = fileutils::RenameFile(txid, aside, folder)) {
    (void)clearAside(txid, aside);
    return err;
  }
  // Recorded only after the rename, with the device and inode the folder has at its final path.
  remember(folder, aside);
  return Error();
}

Error extractCopy(const std::string& txid, const std::string& archive, const std::string& folder) {
  const std::string aside = extractionTemporary(folder);
  if (Error err = unzipAside(txid, archive, aside)) return err;
  // The temporary name is both the key and the removal name, so removeExtractionFolder deletes it
  // directly without a rename.
  remember(aside, aside);
  return Error();
}

bool madeByExtraction(const std::string& folder) {
  auto it = madeFolders().find(base::path::Abs(folder));
  struct stat st {};
  // All must hold: a record exists, lstat succeeds, the entry is a real directory (S_ISDIR fails
  // for a symbolic link under lstat), and its device and inode match the record.
  return it != madeFolders().end() && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_dev == it->second.dev && st.st_ino == it->second.ino;
}

base::Result<base::Tree> openExtraction(const std::string& folder) {
  auto notMade = [&] { return std::unexpected(Error::Errorf(kNotExtracted, folder)); };
  if (!madeByExtraction(folder)) return notMade();
  auto tree = base::Tree::Open(folder);
  if (!tree) return tree;
  // What was opened is what was checked only when it is still the folder that was made.
  const MadeFolder& made = madeFolders().at(base::path::Abs(folder));
  // The record is read again because the open came after the check; a mismatch gives the same
  // not-made error as a failed check.
  if (tree->Device() != made.dev || tree->Inode() != made.ino) return notMade();
  return tree;
}

Error removeExtractionFolder(const std::string& txid, const std::string& folder) {
  auto it = madeFolders().find(base::path::Abs(folder));
  const std::string aside =
      it != madeFolders().end() ? it->second.aside : extractionTemporary(folder);
  // The record is dropped before any file work, so the folder stops counting as made even when the
  // removal fails.
  if (it != madeFolders().end()) madeFolders().erase(it);
  // A missing folder is only logged, as the removal logs it.
  if (!fileutils::FileExists(folder)) return fileutils::RemovePath(txid, folder);
  // Equal names mean a copy from extractCopy, which already sits at its temporary name and is
  // removed where it is.
  if (base::path::Abs(aside) != base::path::Abs(folder)) {
    if (Error err = clearAside(txid, aside)) return err;
    // A leftover at the temporary name is cleared first, so the rename has a free target.
    if (Error err = fileutils::RenameFile(txid, folder, aside)) return err;
  }
  return fileutils::RemovePath(txid, aside);
}

std::string defaultExecutableDirectory() {
  return common::clar::ServiceInitFactoryImpl().GetServiceInit()->GetExecutablePath();
}

bool removableFolder(const std::string& folder, const std::string& archive,
                     const std::string& baseDir) {
  // Every path is resolved, with links followed as far as the path exists, so the comparisons
  // below are made between absolute, link-free paths.
  const std::string exeDir = resolved(executableDirectory());
  // When the executable folder cannot be resolved, nothing is removable.
  if (exeDir.empty()) return false;
  const std::string root = common::clar::GetDirectoryPath(exeDir, kPlatformRootName);
  const std::string target = resolved(folder);
  // Example: with root /r and executable folder /r/bin, a target of /r/pkgs/p passes here, while
  // /r itself or /other/p is refused.
  if (root.empty() || target.empty() || target == root || !base::path::Within(root, target))
    return false;
  for (const std::string& kept :
       {resolved(baseDir), root, exeDir, resolved(base::path::Dir(archive))}) {
    // The target is refused if it equals or contains any kept folder, such as /r/pkgs/p when the
    // base directory is /r/pkgs/p/data; a kept path that cannot be resolved also refuses removal.
    if (kept.empty() || base::path::Within(target, kept)) return false;
  }
  return true;
}

Error handle(const std::string& txid, const std::string& baseDir,
             const PackageInstallationStatus& row) {
  auto log = util::processLogger;
  log->Info(txid, kProcessing, row.InstallerPath);
  const std::string ext = base::path::Ext(row.InstallerPath);
  const std::string folder = extractionFolder(row.InstallerPath);

  // An extraction failure is written to the row with the failure status for its operation, and
  // returned wrapped with the unzip code.
  if (Error unzipErr = extractArchive(txid, row.InstallerPath, folder)) {
    Error err = Error::Errorf(kUnzipFailed, kUnzipCode, row.InstallerPath, unzipErr);
    updatePackageStatus(txid, err.message(), failureStatus(row), row);
    return err;
  }

  // Removal needs both the platform marker somewhere in the upper-cased folder path and the tree
  // check; otherwise the guard gets an empty path and does nothing.
  const bool remove = base::Contains(base::ToUpper(folder), kPlatformMarker) &&
                      removableFolder(folder, row.InstallerPath, baseDir);
  // Constructed only after a successful extraction, so the folder is removed on every later
  // return, including the one after the manifest processor finishes.
  FolderRemoval removal(txid, remove ? folder : std::string());

  const std::string manifestPath = base::path::Join(folder, kManifestFile);
  struct stat st {};
  // lookupPath fills st and returns an error number; a missing or unreadable manifest is recorded
  // in the row and returned.
  if (int errnum = fileutils::lookupPath(manifestPath, st); errnum != 0) {
    Error err =
        Error::Errorf(kManifestMissing, kFileSystem, kFileNotFound, kManifestMissingCode,
                      kManifestFile, folder, base::PathError("stat", manifestPath, errnum), ext);
    updatePackageStatus(txid, err.message(), failureStatus(row), row);
    return err;
  }
  // The manifest's name, size, modification time to the nanosecond and directory flag all come
  // from the same stat that checked the file.
  manifest::FileInfo info{std::string(kManifestFile), static_cast<std::int64_t>(st.st_size),
                          base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                          S_ISDIR(st.st_mode)};
  // The processor's error is returned as it is; the guard removes the folder only after Process
  // has returned.
  return manifest::getManifestService(manifestServiceKind, info, folder, row)
      ->Process(txid, baseDir);
}

Error updateStatus(const std::string& txid, const std::string& message, const std::string& status,
                   const PackageInstallationStatus& row) {
  auto log = util::processLogger;
  // The caller's row is left unchanged; status, time and error details are set on a copy, and the
  // copy is written.
  PackageInstallationStatus copy = row;
  copy.Status = status;
  copy.TimestampUTC = base::Now();
  // The error code, sub-code and stack trace are derived from the message text and the status.
  auto [code, subCode, stack] = util::errorDetailsForStatus(message, status);
  copy.ErrorCode = code;
  copy.SubErrorCode = subCode;
  copy.StackTrace = stack;

  dal::Store db = dal::NewDB();
  // Failures to close the connection are handed to this callback and only logged.
  dal::ScopedClose closer(
      db, [&](const Error& err) { log->Error(txid, message, kDBCloseFailed, err); });
  // An init failure stops before the write. Both kinds of failure are logged, with the message
  // passed as the log's code argument, and returned.
  if (Error err = dal::SQLInit(db)) {
    log->Error(txid, message, kDBOpenFailed, message, err);
    return err;
  }
  if (Error err = dal::SQLSet(db, &copy)) {
    log->Error(txid, message, kDBSetFailed, message, err);
    return err;
  }
  return Error();
}

}  // namespace tovrin

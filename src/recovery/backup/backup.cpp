#include "src/recovery/backup/backup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>

#include "common/base/path.h"
#include "src/fileutils/fileutils.h"
#include "src/util/globals.h"

namespace recovery::backup {

namespace {

namespace path = common::base::path;

// The texts of the restore point.
namespace text {
constexpr std::string_view kPathMissing = "%s Path %s does not exist";
constexpr std::string_view kNotFileOrDirectory =
    "%s | %s | %s: Provided %s is not file or directory : Error : %+v";
constexpr std::string_view kUnsupportedKind =
    "%s | %s | %s: Unable to perform backup opration on %s : Error : %+v";
constexpr std::string_view kReadDirectory = "%s | %s | %s: failed to read directory %s; error %v";
constexpr std::string_view kFile = "File %s ";
constexpr std::string_view kCopyExists = "File %s already exists, dont copy";
constexpr std::string_view kIsCopy = "This is a backup file %s, don't create another copy";
constexpr std::string_view kCopying = "File copy from %s to %s";
constexpr std::string_view kCopyFailed = "%s: failed File copy from %s to %s; error %v";
constexpr std::string_view kDestroying = "Delete restore point";
constexpr std::string_view kDeleting = "Restore: Delete file %s";
constexpr std::string_view kDestroyFailed =
    "%s : Unable to destroy restore point for %v : Error : %v";
constexpr std::string_view kDestroyJoined =
    "%s : %+v \n\n Unable to destroy restore point for %v : Error : %v";

constexpr std::string_view kFileSystem = "FileSystem";
constexpr std::string_view kFileNotFound = "FileNotFound";
constexpr std::string_view kAccessDenied = "AccessDenied";
constexpr std::string_view kInternal = "Internal";
constexpr std::string_view kOperational = "Operational";
constexpr std::string_view kFileTypeCode = "TQBackupFileTypeError";
constexpr std::string_view kBackupCode = "TQBackupError";
constexpr std::string_view kReadDirCode = "TQBackupReadDirError";
constexpr std::string_view kCopyCode = "TQCopyBackupFileError";
constexpr std::string_view kDestroyCode = "TQDestroyRestorePointError";
constexpr std::string_view kRegular = "REGULAR";
constexpr std::string_view kDirectory = "DIRECTORY";
}  // namespace text

// The folders walked so far in one backup, by identity, so that a folder that links back
// into itself ends the walk instead of repeating it forever. The outermost step that walks
// starts with an empty set.
struct Walk {
  int depth = 0;
  std::set<std::pair<dev_t, ino_t>> visited;
};
Walk walk;

class WalkScope {
 public:
  WalkScope() {
    if (walk.depth++ == 0) walk.visited.clear();
  }
  ~WalkScope() { --walk.depth; }
  WalkScope(const WalkScope&) = delete;
  WalkScope& operator=(const WalkScope&) = delete;
};

}  // namespace

void ClearRecords() {
  newFileList.clear();
  renamedFileList.clear();
  backupFileList.clear();
  serviceActionList.clear();
}

Error backup(const std::string& txid, const std::string& baseDir,
             const std::vector<std::string>& paths) {
  WalkScope scope;
  for (const std::string& entry : paths) {
    std::string p = path::Join(baseDir, entry);
    if (!fileutils::FileExists(p)) {
      util::processLogger->Info(txid, text::kPathMissing, text::kFileTypeCode, p);
      continue;
    }
    if (Error err = processPath(txid, baseDir, p)) return err;
  }
  return Error();
}

namespace {

// What one path of the walk is: a file to copy or a folder to walk; anything else fails.
std::pair<bool, Error> isFolder(const std::string& p) {
  auto [kind, err] = fileutils::GetFileType(p);
  if (err) {
    return {false, Error::Errorf(text::kNotFileOrDirectory, text::kFileSystem, text::kFileNotFound,
                                 text::kFileTypeCode, p, err)};
  }
  if (kind == text::kRegular) return {false, Error()};
  if (kind == text::kDirectory) return {true, Error()};
  return {false, Error::Errorf(text::kUnsupportedKind, text::kInternal, text::kOperational,
                               text::kBackupCode, p, Error())};
}

// Lists a folder and queues its entries, unless this walk has been through it already.
Error enterFolder(const std::string& dir, fileutils::TreeWalk& tree) {
  // The listing is taken before any copy is made, so the copies of this walk are not visited.
  auto [listing, err] = readDirectory(dir);
  if (err) {
    return Error::Errorf(text::kReadDirectory, text::kFileSystem, text::kAccessDenied,
                         text::kReadDirCode, dir, err);
  }
  if (walk.visited.emplace(listing.device, listing.inode).second)
    tree.Enter(dir, std::move(listing.names));
  return Error();
}

}  // namespace

Error processPath(const std::string& txid, const std::string& baseDir, const std::string& p) {
  auto [folder, err] = isFolder(p);
  if (err) return err;
  return folder ? processDirectory(txid, baseDir, p) : processFileOpration(txid, baseDir, p);
}

Error processDirectory(const std::string& txid, const std::string& baseDir,
                       const std::string& dir) {
  WalkScope scope;
  // Depth first in name order, each folder's entries before the rest of its parent's; the
  // walk keeps its place on the heap, so the depth of the tree does not bound it.
  fileutils::TreeWalk tree;
  if (Error err = enterFolder(dir, tree)) return err;
  for (std::string p; tree.Next(p);) {
    auto [folder, err] = isFolder(p);
    if (!err) err = folder ? enterFolder(p, tree) : processFileOpration(txid, baseDir, p);
    if (err) return err;
  }
  return Error();
}

Error processFileOpration(const std::string& txid, const std::string&, const std::string& file) {
  auto& log = util::processLogger;
  const std::string& suffix = util::backupSuffix;
  log->Info(txid, text::kFile, file);
  std::string copy = file + suffix;
  if (fileutils::FileExists(copy)) {
    log->Info(txid, text::kCopyExists, copy);
    return Error();
  }
  if (file.ends_with(suffix)) {
    // A copy left by an earlier attempt: it holds the content from before that attempt.
    log->Info(txid, text::kIsCopy, file);
    backupFileList.push_back(model::BackupFile{file.substr(0, file.size() - suffix.size()), file});
    return Error();
  }
  log->Info(txid, text::kCopying, file, copy);
  if (Error err = fileutils::CopyFile(txid, file, copy)) {
    return Error::Errorf(text::kCopyFailed, text::kCopyCode, file, copy, err);
  }
  backupFileList.push_back(model::BackupFile{file, copy});
  return Error();
}

Error destroyRestorePoint(const std::string& txid, const tovrin::manifest::PackageManifest&,
                          const std::string&) {
  auto& log = util::processLogger;
  log->Info(txid, text::kDestroying);
  Error answer;
  for (const model::BackupFile& entry : backupFileList) {
    log->Info(txid, text::kDeleting, entry.NewName);
    Error err = fileutils::RemovePath(txid, entry.NewName);
    if (!err) continue;
    log->Error(txid, text::kDestroyCode, text::kDestroyFailed, text::kDestroyCode, entry, err);
    answer =
        answer ? Error::Errorf(text::kDestroyJoined, text::kDestroyCode, answer, entry, err) : err;
  }
  return answer;
}

}  // namespace recovery::backup

#include "src/tovrin/handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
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
constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kManifestMissing =
    "%s | %s |%s : %s file not found under %s : Error : %v for ext: %s";
constexpr std::string_view kFileSystem = "FileSystem";
constexpr std::string_view kFileNotFound = "FileNotFound";
constexpr std::string_view kManifestMissingCode = "TQManifestFileNotFoundError";
constexpr std::string_view kPlatformMarker = "NUVARRA";
constexpr std::string_view kPlatformRootName = "Nuvarra";
constexpr std::string_view kUninstall = "uninstall";

constexpr std::string_view kDBCloseFailed = "Failed to close DB connection, Err: %v";
constexpr std::string_view kDBOpenFailed = "%s : Connection to sqlite failed. %v\n";
constexpr std::string_view kDBSetFailed = "%s : Package status update failed. %v\n";

std::string failureStatus(const PackageInstallationStatus& row) {
  return std::string(row.Operation == kUninstall ? common::autoupdate::kUninstallFailure
                                                 : common::autoupdate::kInstallFailure);
}

// The path made absolute against the working directory, symbolic links resolved as far as
// the path exists; empty when that fails.
std::string resolved(const std::string& path) {
  if (path.empty()) return "";
  std::error_code ec;
  std::filesystem::path p =
      std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) return "";
  return base::path::Clean(p.string());
}

// Removes the extracted folder when the handler leaves.
class FolderRemoval {
 public:
  FolderRemoval(std::string txid, std::string folder)
      : txid_(std::move(txid)), folder_(std::move(folder)) {}
  FolderRemoval(const FolderRemoval&) = delete;
  FolderRemoval& operator=(const FolderRemoval&) = delete;
  ~FolderRemoval() {
    if (folder_.empty()) return;
    if (Error err = fileutils::RemovePath(txid_, folder_)) {
      util::processLogger->Error(txid_, kDeleteCode, kDeleteFailed, kDeleteCode, folder_, err);
    }
  }

 private:
  std::string txid_;
  std::string folder_;
};

}  // namespace

std::string extractionFolder(std::string_view archive) {
  return std::string(archive.substr(0, archive.size() - base::path::Ext(archive).size()));
}

std::string defaultExecutableDirectory() {
  return common::clar::ServiceInitFactoryImpl().GetServiceInit()->GetExecutablePath();
}

bool removableFolder(const std::string& folder, const std::string& archive,
                     const std::string& baseDir) {
  const std::string exeDir = resolved(executableDirectory());
  if (exeDir.empty()) return false;
  const std::string root = common::clar::GetDirectoryPath(exeDir, kPlatformRootName);
  const std::string target = resolved(folder);
  if (root.empty() || target.empty() || target == root || !base::path::Within(root, target))
    return false;
  for (const std::string& kept :
       {resolved(baseDir), root, exeDir, resolved(base::path::Dir(archive))}) {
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

  if (Error unzipErr = util::Unzip(txid, row.InstallerPath, folder)) {
    Error err = Error::Errorf(kUnzipFailed, kUnzipCode, row.InstallerPath, unzipErr);
    updatePackageStatus(txid, err.message(), failureStatus(row), row);
    return err;
  }

  const bool remove = base::Contains(base::ToUpper(folder), kPlatformMarker) &&
                      removableFolder(folder, row.InstallerPath, baseDir);
  FolderRemoval removal(txid, remove ? folder : std::string());

  const std::string manifestPath = base::path::Join(folder, kManifestFile);
  struct stat st {};
  if (int errnum = fileutils::lookupPath(manifestPath, st); errnum != 0) {
    Error err =
        Error::Errorf(kManifestMissing, kFileSystem, kFileNotFound, kManifestMissingCode,
                      kManifestFile, folder, base::PathError("stat", manifestPath, errnum), ext);
    updatePackageStatus(txid, err.message(), failureStatus(row), row);
    return err;
  }
  manifest::FileInfo info{std::string(kManifestFile), static_cast<std::int64_t>(st.st_size),
                          base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                          S_ISDIR(st.st_mode)};
  return manifest::getManifestService(manifestServiceKind, info, folder, row)
      ->Process(txid, baseDir);
}

Error updateStatus(const std::string& txid, const std::string& message, const std::string& status,
                   const PackageInstallationStatus& row) {
  auto log = util::processLogger;
  PackageInstallationStatus copy = row;
  copy.Status = status;
  copy.TimestampUTC = base::Now();
  auto [code, subCode, stack] = util::errorDetailsForStatus(message, status);
  copy.ErrorCode = code;
  copy.SubErrorCode = subCode;
  copy.StackTrace = stack;

  dal::Store db = dal::NewDB();
  dal::ScopedClose closer(
      db, [&](const Error& err) { log->Error(txid, message, kDBCloseFailed, err); });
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

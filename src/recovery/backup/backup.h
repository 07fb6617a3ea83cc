// The restore point of the package in progress: copies of the files that its manifest lists
// for backup, and the records of what its operations did, so that a roll-back can undo it.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "src/fileutils/fileutils.h"
#include "src/model/model.h"
#include "src/tovrin/manifest/manifest.h"

namespace recovery::backup {

using common::base::Error;

// The roll-back records of the package in progress, in the order entries were added. The
// manifest processor empties them once per package; only the main task touches them.
inline std::vector<std::string> newFileList;                  // files and folders an "Add" created
inline std::vector<model::BackupFile> renamedFileList;        // {old path, new path} of each move
inline std::vector<model::BackupFile> backupFileList;         // {file, its copy}
inline std::vector<model::BackupServices> serviceActionList;  // {service, action} in order

void ClearRecords();

// Copies every file under the listed paths (relative to the base directory) beside itself.
Error backup(const std::string& txid, const std::string& baseDir,
             const std::vector<std::string>& paths);
inline common::base::Hook<Error(const std::string&, const std::string&,
                                const std::vector<std::string>&)>
    Backup{backup};

// The steps of Backup on one path under the base directory: a file is copied beside itself, a
// folder is walked in name order. A folder met a second time in one walk (a symbolic-link
// loop, or one folder under two names) is not walked again.
Error processPath(const std::string& txid, const std::string& baseDir, const std::string& path);
Error processFileOpration(const std::string& txid, const std::string& baseDir,
                          const std::string& path);
Error processDirectory(const std::string& txid, const std::string& baseDir,
                       const std::string& path);

// A folder's entry names in byte order, and the folder's identity.
using fileutils::DirListing;
inline common::base::Hook<std::pair<DirListing, Error>(const std::string&)> readDirectory{
    fileutils::listDirectory};

// Deletes every copy of backupFileList.
Error destroyRestorePoint(const std::string& txid,
                          const tovrin::manifest::PackageManifest& manifest,
                          const std::string& baseDir);
inline common::base::Hook<Error(const std::string&, const tovrin::manifest::PackageManifest&,
                                const std::string&)>
    DestroyRestorePoint{destroyRestorePoint};

}  // namespace recovery::backup

// The restore point of the package in progress: copies of the files that its manifest lists
// for backup, and the records of what its operations did, so that a roll-back can undo it.
#pragma once

#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "src/model/model.h"
#include "src/tovrin/manifest/manifest.h"

namespace recovery::backup {

using common::base::Error;

// The roll-back records of the package in progress, in the order entries were added. The
// manifest processor empties them once per package; only the main task touches them.
inline std::vector<std::string> newFileList;               // files and folders an "Add" created
inline std::vector<model::BackupFile> renamedFileList;     // {old path, new path} of each move
inline std::vector<model::BackupFile> backupFileList;      // {file, its copy}
inline std::vector<model::BackupServices> serviceActionList;  // {service, action} in order

void ClearRecords();

// Copies every file under the listed paths (relative to the base directory) beside itself.
Error backup(const std::string& txid, const std::string& baseDir, const std::vector<std::string>& paths);
inline common::base::Hook<Error(const std::string&, const std::string&, const std::vector<std::string>&)> Backup{
    backup};

// Deletes every copy of backupFileList.
Error destroyRestorePoint(const std::string& txid, const tovrin::manifest::PackageManifest& manifest,
                          const std::string& baseDir);
inline common::base::Hook<Error(const std::string&, const tovrin::manifest::PackageManifest&, const std::string&)>
    DestroyRestorePoint{destroyRestorePoint};

}  // namespace recovery::backup

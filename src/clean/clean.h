// Removal of the backup copies that other manifest versions left under the platform root.
#pragma once

#include <string>

#include "common/base/error.h"

namespace clean {

using common::base::Error;

// Finds the platform root (the nearest folder named "Nuvarra" above the executable's folder)
// and removes the ".BK" copies under it whose names do not hold the version; with an empty
// version every ".BK" copy. Only a missing platform root is an error.
Error ClearOldBackupFile(const std::string& txid, const std::string& version);

// The walks: remove the matching regular files under root. Folders are never removed and a
// symbolic link to a folder is never walked into.
void DeleteManifestVersionSpecificBackup(const std::string& txid, const std::string& root,
                                         const std::string& ext, const std::string& version);
void DeleteFileWithSpecificExtension(const std::string& txid, const std::string& root,
                                     const std::string& ext);

}  // namespace clean

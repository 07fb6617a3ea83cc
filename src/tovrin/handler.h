// The package handler: extracts one package archive beside itself, checks that it holds
// "manifest.json", hands the package to the manifest processor and removes the extracted
// folder afterwards when that folder lies inside the agent's tree.
#pragma once

#include <string>
#include <string_view>

#include "common/autoupdate/autoupdate.h"
#include "common/base/error.h"
#include "common/base/hook.h"

namespace tovrin {

using common::autoupdate::PackageInstallationStatus;
using common::base::Error;

// The kind of manifest processor that handle asks for; nothing changes it.
inline int manifestServiceKind = 0;

// Installs or uninstalls the package of the row. The caller acts only on an error whose text
// is exactly "ErrQuitInstallation".
Error handle(const std::string& txid, const std::string& baseDir,
             const PackageInstallationStatus& row);

// The folder into which an archive is extracted: its path without its extension (the part
// from the last "." of its last element on).
std::string extractionFolder(std::string_view archive);

// Records the handler's own failures in the package's row.
Error updateStatus(const std::string& txid, const std::string& message, const std::string& status,
                   const PackageInstallationStatus& row);
inline common::base::Hook<Error(const std::string&, const std::string&, const std::string&,
                                const PackageInstallationStatus&)>
    updatePackageStatus{updateStatus};

// The executable's folder as the process received it; the agent's tree is found from it.
std::string defaultExecutableDirectory();
inline common::base::Hook<std::string()> executableDirectory{defaultExecutableDirectory};

// True when the folder extracted from the archive may be removed: it lies strictly inside the
// platform root (the nearest folder named "Nuvarra" above the executable's folder) and is
// neither the base directory, the platform root, the executable's folder, the folder that
// holds the archive, nor an ancestor of any of them.
bool removableFolder(const std::string& folder, const std::string& archive,
                     const std::string& baseDir);

}  // namespace tovrin

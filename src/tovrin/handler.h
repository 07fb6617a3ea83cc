// The package handler: extracts one package archive beside itself, checks that it holds
// "manifest.json", hands the package to the manifest processor and removes the extracted
// folder afterwards when that folder lies inside the agent's tree. The extraction folders of
// package archives are made and removed here for every reader of them.
#pragma once

#include <string>
#include <string_view>

#include "common/autoupdate/autoupdate.h"
#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/base/tree.h"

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

// Extraction folders only ever appear whole. A new one is extracted under its temporary name
// beside it and renamed into place once complete; one is removed by being renamed to that name
// first. So a kill at any point leaves a torn folder only under the temporary name, which the
// next extraction beside it removes before it starts. A folder counts as made by extraction
// only while the extraction of this process that made it still stands there: an installed
// folder of the same name, or one that an earlier run left, never does. For the main task.

// The temporary name of an extraction folder: "." + its name + ".extracting", beside it.
std::string extractionTemporary(std::string_view folder);

// Extracts the archive into folder with Unzip. A folder that does not exist yet is made whole
// as above and then counts as made by extraction; an existing one is extracted into as it
// stands and does not.
Error extractArchive(const std::string& txid, const std::string& archive,
                     const std::string& folder);

// Extracts the archive whole into a copy of its own under the temporary name of folder, which
// counts as made by extraction, leaving folder alone.
Error extractCopy(const std::string& txid, const std::string& archive, const std::string& folder);

// True while folder is what an extraction of this process made and it still stands there.
bool madeByExtraction(const std::string& folder);
// The folder opened, when it is what an extraction of this process made and still stands
// there; the files in it are then reached through what was checked. Otherwise the error
// "<folder> is not a folder that extraction made" (or the failure to open it).
common::base::Result<common::base::Tree> openExtraction(const std::string& folder);

// Removes the folder and everything in it, renaming it to its temporary name first; it no
// longer counts as made by extraction.
Error removeExtractionFolder(const std::string& txid, const std::string& folder);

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

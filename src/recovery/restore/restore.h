// The roll-back of the package in progress from its records.
#pragma once

#include <string>
#include <vector>

#include "common/autoupdate/autoupdate.h"
#include "common/base/error.h"
#include "common/base/hook.h"
#include "src/tovrin/manifest/manifest.h"

namespace recovery::restore {

using common::base::Error;

// Reverses the recorded services (newest first), deletes the added files, moves the copies
// back and undoes the moves (newest first); every step runs, and the errors are joined.
Error restore(const std::string& txid, const std::string& baseDir,
              const tovrin::manifest::PackageManifest& manifest, const std::string& packageFolder,
              const common::autoupdate::PackageInstallationStatus& row);
inline common::base::Hook<Error(const std::string&, const std::string&,
                                const tovrin::manifest::PackageManifest&, const std::string&,
                                const common::autoupdate::PackageInstallationStatus&)>
    Restore{restore};

// Joins errs onto soFar: the first failure stands unchanged, each further one is appended.
Error combineErrors(const std::vector<Error>& errs, Error soFar);

}  // namespace recovery::restore

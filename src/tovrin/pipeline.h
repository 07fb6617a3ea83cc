// The package pipeline: reads the pending packages of the installation, stops the core
// service, installs the groups through the package handler, applies the configuration
// profiles for manifest type "v2", and on its way out marks the run complete, starts the core
// service again and reports to the core program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/autoupdate/autoupdate.h"
#include "common/base/error.h"
#include "common/base/hook.h"
#include "src/tovrin/handler.h"
#include "src/tovrin/profileinstaller/profileinstaller.h"

namespace tovrin {

using common::autoupdate::PackageInstallationStatus;
using common::base::Error;
using Rows = std::vector<PackageInstallationStatus>;

// Handles one package row; the only error its caller acts on is "ErrQuitInstallation".
using Handler = std::function<Error(const std::string& txid, const std::string& baseDir,
                                    PackageInstallationStatus&)>;

Error ProcessPackage(const std::string& manifestVersion, const std::string& manifestTypeVersion,
                     const std::string& txid, const std::string& baseDir);

std::pair<Rows, Error> pendingPackages(const std::string& manifestVersion, const std::string& txid);
std::pair<Rows, Error> installedPackages(const std::string& manifestVersion,
                                         const std::string& txid);
Error manageServices(const std::string& txid, const std::string& baseDir,
                     const std::string& action);
Error installRows(Rows& rows, const std::string& txid, const std::string& baseDir,
                  const Handler& handler);
std::unique_ptr<profileinstaller::ProfileInstaller> profileInstallerFor(
    const std::string& manifestVersion, const std::string& baseDir, const Rows& rows);

inline common::base::Hook<std::pair<Rows, Error>(const std::string&, const std::string&)>
    getPendingPackages{pendingPackages};
inline common::base::Hook<std::pair<Rows, Error>(const std::string&, const std::string&)>
    getInstalledPackages{installedPackages};
inline common::base::Hook<Error(const std::string&, const std::string&, const std::string&)>
    manageDefaultServices{manageServices};
// An empty handler means the package handler.
inline common::base::Hook<Error(Rows&, const std::string&, const std::string&, const Handler&)>
    installPackages{installRows};
inline common::base::Hook<std::unique_ptr<profileinstaller::ProfileInstaller>(
    const std::string&, const std::string&, const Rows&)>
    newProfileInstaller{profileInstallerFor};

// The package handler that an empty handler stands for.
inline common::base::Hook<Error(const std::string&, const std::string&, PackageInstallationStatus&)>
    defaultHandler{handle};

Error handleStopRequiredPackages(Rows& rows, const std::string& txid, const std::string& baseDir);
Error handleAuditDiffAndProfiles(const std::string& manifestVersion, const std::string& txid,
                                 const std::string& baseDir, bool v2, Rows& rows);

}  // namespace tovrin

// The file actions that run programs and fetch files: "Execute", "Download" and "WebFunction".
#pragma once

#include <string>

#include "common/autoupdate/autoupdate.h"
#include "common/base/error.h"
#include "common/base/hook.h"
#include "src/tovrin/manifest/manifest.h"

namespace tovrin::operators::file::action {

using common::base::Error;

// Runs the program that the package delivers; `row` is the operator's copy of the package
// row, whose installation variables are those of the manifest processor's row.
Error executeAction(const std::string& txid, const std::string& manifestPath,
                    common::autoupdate::PackageInstallationStatus& row,
                    const tovrin::manifest::Operation& op);
inline common::base::Hook<Error(const std::string&, const std::string&,
                                common::autoupdate::PackageInstallationStatus&,
                                const tovrin::manifest::Operation&)>
    ExecuteAction{executeAction};

// "Download" and "WebFunction".
Error downloadAction(const std::string& txid, const std::string& endpointID,
                     const tovrin::manifest::Operation& op);
inline common::base::Hook<Error(const std::string&, const std::string&,
                                const tovrin::manifest::Operation&)>
    DownloadAction{downloadAction};

}  // namespace tovrin::operators::file::action

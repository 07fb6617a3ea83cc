// Configuration profiles of an installation, applied to the configuration files of its
// packages.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/autoupdate/autoupdate.h"
#include "common/base/error.h"

namespace tovrin::profileinstaller {

using common::base::Error;

class ProfileInstaller {
 public:
  virtual ~ProfileInstaller() = default;
  virtual Error ProcessProfile(const std::string& txid) = 0;
};

// The installer of this build: profiles are not applied yet, which it logs and reports as an
// error, so that no run claims profiles that it did not apply.
std::unique_ptr<ProfileInstaller> NewProfileInstaller(
    const std::string& manifestVersion, const std::string& baseDir,
    std::map<std::string, common::autoupdate::PackageInstallationStatus> packageRecordMap);

}  // namespace tovrin::profileinstaller

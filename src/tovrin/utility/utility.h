// Services that the manifest processor runs around each operation and each package: filling
// operation fields from template data held in environment variables, copying a vendor
// installer's log into the package row, and logging the state of the configuration folder.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "common/autoupdate/autoupdate.h"
#include "common/base/error.h"
#include "common/base/hook.h"
#include "src/tovrin/manifest/manifest.h"

namespace tovrin::utility {

using common::base::Error;

// Expands in place every field that the operation's templateFields names, with the JSON
// object held in the named environment variable as data. The first failure ends the
// expansion; fields expanded before it keep their new texts. Every error text starts with the
// name of its kind: ErrTemplateNotSupported, ErrTemplateInvalid, ErrTemplateInvalidSource,
// ErrTemplateExecuteFailed or ErrTemplatePanic.
Error templateOperation(manifest::Operation& op);

// After an "Execute" operation of a "package-vendor" package: reads the installer's log file
// that the package's manifest names and keeps it in the row's InstallerLogs. Never fails; any
// problem is logged and leaves the row as it was.
void populateVendorInstallerLogs(const std::string& txid, const std::string& packageFolder,
                                 common::autoupdate::PackageInstallationStatus& row,
                                 const manifest::Operation& op);

// The log file, maximum size and read-from-tail flag of the first "Execute" operation of the
// install list that names a log file.
std::tuple<std::string, std::int64_t, bool, Error> getLogAttributes(
    const std::string& txid, const std::string& manifestPath);

// Logs path, size and checksum of every entry of the folder "config" under the base
// directory, each line starting with the label.
void logConfigFolder(const std::string& label, const std::string& txid, const std::string& baseDir);
inline common::base::Hook<void(const std::string&, const std::string&, const std::string&)>
    printConfigLogs{logConfigFolder};

}  // namespace tovrin::utility

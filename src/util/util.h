// Services that the engine and the orchestrator share: the lookup of the installation that
// the shared database marks in progress, the run-status row through which the core program
// learns whether this program is busy with its files, the signal task that keeps hang-up,
// interrupt, quit and terminate from ending the run, archive extraction, the error details
// of status rows and the operating-system information.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/autoupdate/autoupdate.h"
#include "common/base/error.h"
#include "common/base/hook.h"
#include "src/tovrin/manifest/manifest.h"
#include "src/util/globals.h"

namespace util {

using common::base::Error;
using common::base::Hook;

// The installation whose status is "INPROGRESS"; of several, the one with the greatest
// version (see handleMoreThenOneActiveManifest). An empty record (empty Version) means that
// no installation is in progress.
common::base::Result<common::autoupdate::InstallationStatus> GetInstallationStatus();

// The row whose version, read as a number once its dots are removed, is greatest; the first of
// equal numbers wins and a version that is no number is logged and skipped. The empty record
// when no number is 1 or more.
common::autoupdate::InstallationStatus handleMoreThenOneActiveManifest(
    const std::vector<common::autoupdate::InstallationStatus>& rows);

// The texts whose occurrence in an operation's name or installation path marks a core file.
// By default the configuration's CoreFileList.
std::vector<std::string> defaultCoreFileList();
inline Hook<std::vector<std::string>()> coreFileList{defaultCoreFileList};

// The two texts of an operation that may name a core file. Any record with the fields Name
// and InstallationPath converts to it.
struct OperationFiles {
  std::string_view Name;
  std::string_view InstallationPath;

  OperationFiles(std::string_view name, std::string_view installationPath)
      : Name(name), InstallationPath(installationPath) {}
  template <class Op>
  requires requires(const Op& op) {
    std::string_view(op.Name);
    std::string_view(op.InstallationPath);
  }
  OperationFiles(const Op& op)  // NOLINT: implicit on purpose
      : Name(op.Name), InstallationPath(op.InstallationPath) {}
};

// Set after the first successful write of "in progress"; never cleared during a run.
inline bool markedInProgress = false;

// Marks the run in progress the first time an operation concerns a core file.
Error markInProgressIfCoreFile(std::string_view txid, OperationFiles operation);
inline Hook<Error(std::string_view, OperationFiles)> markTovrinInProgressIfCoreFile{
    markInProgressIfCoreFile};

// Marks the run complete, with one more attempt after 2 seconds; a failure is only logged.
void markComplete(std::string_view txid);
inline Hook<void(std::string_view)> markTovrinComplete{markComplete};

// Writes the value into the run-status row "Tovrin".
Error updateStatus(std::string_view txid, std::int64_t value);

// Receives hang-up, interrupt, quit and terminate for the rest of the process and only logs
// them; runs forever on a task of its own. The signals are caught by handlers, neither
// ignored nor blocked, so that programs started later still get the default behaviour.
void logSignals(std::string txid);
inline Hook<void(std::string)> ignoreSignals{logSignals};

// Extracts the zip archive into target (made, one level, when missing). Entries are written
// in the archive's central-directory order with their recorded permission bits; the first
// failure ends the extraction and what was written stays. An entry whose path leads outside
// target, or through or onto a symbolic link already inside it, fails the extraction; so does
// content whose length differs from the size the archive records.
Error unzipArchive(const std::string& txid, const std::string& archive, const std::string& target);
inline Hook<Error(const std::string&, const std::string&, const std::string&)> Unzip{unzipArchive};

// The error code, sub error code and message that a status row stores for status.
std::tuple<std::string, std::string, std::string> errorDetails(const std::string& message,
                                                               const std::string& status);
inline Hook<std::tuple<std::string, std::string, std::string>(const std::string&,
                                                              const std::string&)>
    errorDetailsForStatus{errorDetails};

// PRETTY_NAME and VERSION_ID of an os-release file, with the type "linux"; a missing file or
// value leaves the text empty.
tovrin::manifest::OS ReadOSInfo(const std::string& path);

// Holds the OS information of a process: read on the first Get (concurrent first calls wait
// for that one read) and kept. A crash of the read is logged and leaves an empty record.
class OSInfoKeeper {
 public:
  explicit OSInfoKeeper(std::function<tovrin::manifest::OS()> read) : read_(std::move(read)) {}
  tovrin::manifest::OS Get();

 private:
  std::function<tovrin::manifest::OS()> read_;
  std::once_flag once_;
  tovrin::manifest::OS kept_;
};

inline std::string osReleasePath = "/etc/os-release";
tovrin::manifest::OS processOSInfo();
inline Hook<tovrin::manifest::OS()> GetOSInfo{processOSInfo};

}  // namespace util

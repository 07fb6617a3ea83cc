// Archive extraction, the error details of status rows and the operating-system information.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <tuple>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "src/tovrin/manifest/manifest.h"

namespace util {

using common::base::Error;
using common::base::Hook;

// Extracts the zip archive into target (made, one level, when missing). Entries are written
// in the archive's central-directory order with their recorded permission bits; the first
// failure ends the extraction and what was written stays. An entry whose path leads outside
// target fails the extraction.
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

/*
 * Finds an executable's product version by running it with the single argument "Version" and
 * parsing the JSON record it prints on standard output. getAgentVersion makes the path absolute,
 * opens the file and stats it, then passes the stat result to ExecutableVersion. ExecutableVersion
 * builds the description and calls readApplicationVersion. A read failure becomes a placeholder
 * version text, except an oversized answer, which getAgentVersion returns as an error.
 */
#include "src/agentversion/agentversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "common/base/path.h"
#include "common/exception/exception.h"
#include "common/json/json.h"
#include "common/process/process.h"
#include "src/util/globals.h"

namespace agentversion {

namespace {

namespace base = common::base;

constexpr std::string_view kVersionCommand = "Version";
constexpr std::string_view kMissingVersion = "%s for Application : %s";
constexpr std::string_view kMissingVersionImplementation = "MissingVersionImplementation";
constexpr std::string_view kInvocationFailed = "InvocationFailed";
constexpr std::string_view kDeserializationFailed = "DeserializationFailed";
constexpr std::string_view kReaderFailed = "%s for Application : %s: %w";
constexpr std::string_view kRecovered =
    "executableVersion recovered for Application : %s, Error : %v, Trace : %s";

// An absolute path is only cleaned; a relative one is joined to the working directory, so
// "bin/app" under "/opt" becomes "/opt/bin/app".
std::pair<std::string, Error> absolute(const std::string& path) {
  if (base::path::IsAbs(path)) return {base::path::Clean(path), Error()};
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return {"", base::PathError("getwd", "", errno)};
  return {base::path::Join(cwd, path), Error()};
}

}  // namespace

std::pair<std::string, Error> getAgentVersion(const std::string& txid, const std::string& path) {
  auto [absPath, err] = absolute(path);
  if (err) return {"", err};
  int fd = ::open(absPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", base::PathError("open", absPath, errno)};
  struct stat info {};
  int rc = ::fstat(fd, &info);
  // errno is saved before close, which may overwrite it.
  int statErr = errno;
  ::close(fd);
  if (rc != 0) return {"", base::PathError("stat", absPath, statErr)};
  ExecutableInfo described = ExecutableVersion(absPath, info, txid);
  if (AnswerTooLarge(described.ReadError)) return {"", described.ReadError};
  return {described.Version, Error()};
}

bool AnswerTooLarge(const Error& err) {
  return err.Is(common::process::ErrOutputTooLarge);
}

ExecutableInfo ExecutableVersion(const std::string& absPath, const struct stat& info,
                                 const std::string& txid) {
  ExecutableInfo out;
  out.FileName = base::path::Base(absPath);
  out.ModTime = base::Time::FromUnix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  auto [version, err] = readApplicationVersion(absPath, info, txid);
  // On failure the version reads, for example, "MissingVersionImplementation for Application :
  // /opt/app".
  out.Version = err ? base::Sprintf(kMissingVersion, kMissingVersionImplementation, absPath)
                    : version.ProductVersion;
  out.ReadError = err;
  return out;
}

std::pair<common::app::Version, Error> readApplicationVersion(const std::string& absPath,
                                                              const struct stat&,
                                                              const std::string& txid) {
  try {
    namespace process = common::process;
    process::Command cmd(absPath, {std::string(kVersionCommand)});
    // With standard input and standard error set to null, only standard output is collected and
    // parsed.
    cmd.Stdin = process::Stdio::Null;
    cmd.Stderr = process::Stdio::Null;
    process::Output out;
    process::RunOptions options;
    options.timeout = kVersionTimeout;
    options.maxOutput = kMaxVersionOutput;
    // Output past kMaxVersionOutput makes Run fail instead of returning cut-short text, and
    // AnswerTooLarge detects that error.
    options.overflowFails = true;
    if (Error err = process::Run(cmd, out, options)) {
      return {{}, Error::Errorf(kReaderFailed, kInvocationFailed, absPath, err)};
    }
    common::app::Version version;
    if (Error err = common::json::NewDeserializer()->ReadString(&version, out.Stdout)) {
      return {{}, Error::Errorf(kReaderFailed, kDeserializationFailed, out.Stdout, err)};
    }
    return {version, Error()};
  } catch (...) {
    std::string failure = common::exception::FailureText(std::current_exception());
    util::processLogger->Info(txid, kRecovered, absPath, failure,
                              common::exception::CurrentStack());
    return {{}, Error::New(failure)};
  }
}

}  // namespace agentversion

// The version of an installed program, read from the version record that the program prints
// when it is run with the single argument "Version".
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "common/app/app.h"
#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/base/record.h"
#include "common/base/times.h"

namespace agentversion {

using common::base::Error;

// How long the program may take to print its record, from its start to its end.
inline constexpr std::chrono::seconds kVersionTimeout{1};
// The most the program may print: the record is read whole up to this, and an answer past it
// is a failed run rather than a record cut short.
inline constexpr std::size_t kMaxVersionOutput = std::size_t{64} << 20;

// An executable as the reader describes it.
struct ExecutableInfo {
  std::string FileName;  // the base name
  std::string Version;   // the product version, or why it is missing
  common::base::Time ModTime;
  // Why the record could not be read; not part of the description's fields.
  Error ReadError;
};
TOVRIN_RECORD(ExecutableInfo, field("FileName", &ExecutableInfo::FileName),
              field("Version", &ExecutableInfo::Version),
              field("ModTime", &ExecutableInfo::ModTime));

// The product version of the executable at path (relative to the working directory). A file
// that cannot be opened or looked at is an error, and so is an answer too large to read (see
// AnswerTooLarge); an executable whose record cannot be read otherwise gives a text that
// explains that instead of a version.
std::pair<std::string, Error> getAgentVersion(const std::string& txid, const std::string& path);
inline common::base::Hook<std::pair<std::string, Error>(const std::string&, const std::string&)>
    GetAgentVersion{getAgentVersion};

// True for the error of an executable that printed more than kMaxVersionOutput: its version is
// not merely unknown, since a check that let it pass could be passed by printing a lot.
bool AnswerTooLarge(const Error& err);

// The description of the executable at the absolute path with the given file information.
ExecutableInfo ExecutableVersion(const std::string& absPath, const struct stat& info,
                                 const std::string& txid);

// Runs the executable with "Version" for at most kVersionTimeout and reads the record that it
// prints on standard output.
std::pair<common::app::Version, Error> readApplicationVersion(const std::string& absPath,
                                                              const struct stat& info,
                                                              const std::string& txid);

}  // namespace agentversion

// The program's command-line application and its version record. The build places a version
// text, a build date and the commit id in the program; the command "Version" prints the
// record made from them as one JSON object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/base/io.h"
#include "common/base/record.h"
#include "common/base/times.h"

namespace common::app {

// The default action: the program's own entry, given the positional arguments.
using Execute = std::function<base::Error(const std::vector<std::string>& args)>;

struct SymanticVersion {
  std::int64_t Major = 0, Minor = 0, Patch = 0, Build = 0;
  // "Major.Minor.Patch.Build"
  std::string String() const;
};
TOVRIN_RECORD(SymanticVersion, field("Major", &SymanticVersion::Major, "major"),
              field("Minor", &SymanticVersion::Minor, "minor"),
              field("Patch", &SymanticVersion::Patch, "patch"),
              field("Build", &SymanticVersion::Build, "build"));

struct FixedFileInfo {
  SymanticVersion FileVersion;
  SymanticVersion ProductVersion;
  std::string FileType;
};
TOVRIN_RECORD(FixedFileInfo, field("FileVersion", &FixedFileInfo::FileVersion, "FileVersion"),
              field("ProductVersion", &FixedFileInfo::ProductVersion, "ProductVersion"),
              field("FileType", &FixedFileInfo::FileType, "FileType"));

struct StringFileInfo {
  std::string Description, Copyright, Filename, ProductVersion, ProductName;
};
TOVRIN_RECORD(StringFileInfo, field("Description", &StringFileInfo::Description, "FileDescription"),
              field("Copyright", &StringFileInfo::Copyright, "LegalCopyright"),
              field("Filename", &StringFileInfo::Filename, "OriginalFilename"),
              field("ProductVersion", &StringFileInfo::ProductVersion, "ProductVersion"),
              field("ProductName", &StringFileInfo::ProductName, "ProductName"));

struct Metadata {
  app::FixedFileInfo FixedFileInfo;
  app::StringFileInfo StringFileInfo;
  base::Time RunningSince;
  base::Time CompiledOn;
  std::string BuildSHA;
};
TOVRIN_RECORD(Metadata, field("FixedFileInfo", &Metadata::FixedFileInfo, "FixedFileInfo"),
              field("StringFileInfo", &Metadata::StringFileInfo, "StringFileInfo"),
              field("RunningSince", &Metadata::RunningSince, "RunningSince"),
              field("CompiledOn", &Metadata::CompiledOn, "CompiledOn"),
              field("BuildSHA", &Metadata::BuildSHA, "BuildSHA"));

// The version record that "Version" prints.
struct Version {
  std::string Name;
  std::string FileVersion;
  std::string ProductVersion;
  base::Time LastModifiedOn;
  std::string BuildSHA;
  base::Time CompiledOn;
  base::Time RunningSince;
};
TOVRIN_RECORD(Version, field("Name", &Version::Name, "name"),
              field("FileVersion", &Version::FileVersion, "file_version"),
              field("ProductVersion", &Version::ProductVersion, "product_version"),
              field("LastModifiedOn", &Version::LastModifiedOn, "lastModifiedOn"),
              field("BuildSHA", &Version::BuildSHA, "build_sha"),
              field("CompiledOn", &Version::CompiledOn, "compiled_on"),
              field("RunningSince", &Version::RunningSince, "running_since"));

// Builds the application with the command "Version" and the given default action, and runs it
// over the process's argument list.
base::Error Create(Execute action);

// The process-wide metadata, made on the first call; only that call reports a version text
// that could not be read.
std::pair<Metadata*, base::Error> GetMetadata();
// Makes metadata from the build's settings, running since now. A build date that cannot be
// read is reported on out and replaced by now; the error is the version text's.
std::pair<Metadata, base::Error> ReadMetadata(std::string_view versionText,
                                              std::string_view buildDate, std::string_view sha,
                                              base::Writer& out);

// Fills the record from the metadata; on an error the record stays empty.
base::Error CreateVersion(Version* v);
// The record as one JSON object, keys in field order, no line end.
std::string VersionJSON(const Version& v);
// Writes the record in one piece.
base::Error WriteVersion(base::Writer& w);

// Standard output; closing it flushes the C and C++ streams and closes the descriptor.
std::shared_ptr<base::WriteCloser> openStandardOutput();
inline base::Hook<std::shared_ptr<base::WriteCloser>()> standardOutput{openStandardOutput};

}  // namespace common::app

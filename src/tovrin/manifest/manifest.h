// The records of a package's "manifest.json" and its reading.
//
// The field tables fix the JSON keys (spelled as the manifests spell them, odd ones included)
// and the order in which %v and %+v print the records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/base/record.h"
#include "common/json/json.h"

namespace tovrin::manifest {

using common::base::Error;

// One operating system entry, used both for lists of systems an operation or package does not
// support and for lists it is limited to; a missing key leaves a field empty.
struct OS {
  std::string Name;
  std::string Type;
  std::string Version;
};
// Each field entry gives the printed name, the member and the JSON key; the tests show keys
// matching in any letter case.
TOVRIN_RECORD(OS, field("Name", &OS::Name, "name"), field("Type", &OS::Type, "type"),
              field("Version", &OS::Version, "version"));

struct WebFunction {
  std::string Name;
  std::string Provider;
  std::string ValueAs;
  std::string EnvironmentVariable;
  std::string InstallationPath;
};
// No JSON keys are given here; the tests read this record from keys spelled like the member names.
TOVRIN_RECORD(WebFunction, field("Name", &WebFunction::Name),
              field("Provider", &WebFunction::Provider), field("ValueAs", &WebFunction::ValueAs),
              field("EnvironmentVariable", &WebFunction::EnvironmentVariable),
              field("InstallationPath", &WebFunction::InstallationPath));

struct Operation {
  // Together with the manifest version, chooses the operator; the types "Service", "File" and
  // "Configuration" also get extra bookkeeping before the operator runs.
  std::string Type;
  bool BaseService = false;
  std::string Action;
  std::string Name;
  std::string NewFileName;
  bool AssertSrcFileExist = false;
  // In the shown processing this is read only when templating fails, where it decides whether that
  // failure stops the walk and asks for a restore; vendor packages also need
  // ConsiderRestoreOnFailure set in the configuration.
  bool RestoreOnFailure = false;
  std::string InstallationPath;
  // Read from the key invironmentVariable, as the manifests spell it.
  std::string EnvironmentVariable;
  std::string FileHash;
  std::string URL;
  std::vector<std::string> Arguments;
  bool ReadResult = false;
  std::string Input;
  std::string FileHashType;
  // Must be a whole number in JSON; a fractional value fails the read for LogMaxSize, the other
  // integer field.
  std::int64_t FileExecutionTimeoutinSeconds = 0;
  bool IntegrityCheckIgnore = false;
  // Checked before the operation runs; when the check returns true the operation is skipped with
  // an info log, not failed.
  std::vector<OS> UnsupportedOS;
  std::vector<OS> SupportedOnlyForOS;
  std::string PellorBrokerPath;
  manifest::WebFunction WebFunction;
  // JSON values must be strings; a number as a value fails the read.
  std::map<std::string, std::string> TemplateFields;
  std::string LogFile;
  std::int64_t LogMaxSize = 0;
  bool LogReadFromTail = false;
};
// Apart from invironmentVariable, each key is the member name with a lower-case first letter.
TOVRIN_RECORD(
    Operation, field("Type", &Operation::Type, "type"),
    field("BaseService", &Operation::BaseService, "baseService"),
    field("Action", &Operation::Action, "action"), field("Name", &Operation::Name, "name"),
    field("NewFileName", &Operation::NewFileName, "newFileName"),
    field("AssertSrcFileExist", &Operation::AssertSrcFileExist, "assertSrcFileExist"),
    field("RestoreOnFailure", &Operation::RestoreOnFailure, "restoreOnFailure"),
    field("InstallationPath", &Operation::InstallationPath, "installationPath"),
    field("EnvironmentVariable", &Operation::EnvironmentVariable, "invironmentVariable"),
    field("FileHash", &Operation::FileHash, "fileHash"), field("URL", &Operation::URL, "url"),
    field("Arguments", &Operation::Arguments, "arguments"),
    field("ReadResult", &Operation::ReadResult, "readResult"),
    field("Input", &Operation::Input, "input"),
    field("FileHashType", &Operation::FileHashType, "fileHashType"),
    field("FileExecutionTimeoutinSeconds", &Operation::FileExecutionTimeoutinSeconds,
          "fileExecutionTimeoutinSeconds"),
    field("IntegrityCheckIgnore", &Operation::IntegrityCheckIgnore, "integrityCheckIgnore"),
    field("UnsupportedOS", &Operation::UnsupportedOS, "unsupportedOS"),
    field("SupportedOnlyForOS", &Operation::SupportedOnlyForOS, "supportedOnlyForOS"),
    field("PellorBrokerPath", &Operation::PellorBrokerPath, "pellorBrokerPath"),
    field("WebFunction", &Operation::WebFunction, "webFunction"),
    field("TemplateFields", &Operation::TemplateFields, "templateFields"),
    field("LogFile", &Operation::LogFile, "logFile"),
    field("LogMaxSize", &Operation::LogMaxSize, "logMaxSize"),
    field("LogReadFromTail", &Operation::LogReadFromTail, "logReadFromTail"));

struct PackageManifest {
  // Passed with each operation's Type to choose the operator.
  std::string ManifestVersion;
  std::string Name;
  std::string Type;
  std::string Version;
  std::string MinimumAgentVersion;
  // Walked on install; a status whose Operation is "uninstall" walks UninstallOperations instead.
  std::vector<Operation> Operations;
  std::vector<Operation> UninstallOperations;
  std::vector<OS> UnsupportedOS;
  // Read from the key supportedArch.
  std::vector<std::string> Arch;
  // Handed to the backup step before any operation runs.
  std::vector<std::string> Backup;
  // Makes processing end with ErrQuitInstallation, and only when Name equals the processor's
  // own-package name.
  bool StallInstallation = false;
  bool SkipRestart = false;
};
// manifest_version is the only snake_case key.
TOVRIN_RECORD(
    PackageManifest,
    field("ManifestVersion", &PackageManifest::ManifestVersion, "manifest_version"),
    field("Name", &PackageManifest::Name, "name"), field("Type", &PackageManifest::Type, "type"),
    field("Version", &PackageManifest::Version, "version"),
    field("MinimumAgentVersion", &PackageManifest::MinimumAgentVersion, "minimumAgentVersion"),
    field("Operations", &PackageManifest::Operations, "operations"),
    field("UninstallOperations", &PackageManifest::UninstallOperations, "uninstallOperations"),
    field("UnsupportedOS", &PackageManifest::UnsupportedOS, "unsupportedOS"),
    field("Arch", &PackageManifest::Arch, "supportedArch"),
    field("Backup", &PackageManifest::Backup, "backup"),
    field("StallInstallation", &PackageManifest::StallInstallation, "stallInstallation"),
    field("SkipRestart", &PackageManifest::SkipRestart, "skipRestart"));

// The JSON reader that manifests are read with.
inline common::base::Hook<std::shared_ptr<const common::json::DeserializerJSON>()> getDeserializer{
    [] { return common::json::NewDeserializer(); }};

// Reads "manifest.json" at path. The record comes back also with an error, holding whatever
// was decoded before the failure.
std::pair<PackageManifest, Error> readManifestFile(const std::string& path);
// Processing reads manifests through this hook, so tests can replace it; its default is
// readManifestFile.
inline common::base::Hook<std::pair<PackageManifest, Error>(const std::string&)> readManifest{
    readManifestFile};

}  // namespace tovrin::manifest

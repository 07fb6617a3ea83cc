// Configuration profiles of an installation, applied to the configuration files of its
// packages.
//
// One pass reads the installation's profile rows, orders them by the level of their most
// specific target and their modification time, applies each profile's JSON patches in that
// order to cached copies of the files that they name, writes every changed file once, and
// records each profile's outcome in its row. A file of a package of this installation is taken
// from the package's archive, so that the pass rebuilds it from the package's own copy; any
// other file from its installed copy under the base directory. A change may only name files
// inside the agent's tree (the base directory) and, for an archive, inside its folder, both by
// the name and by where its symbolic links lead: each folder is opened once and every file is
// read, made and written through it. An archive is read only from a folder that extraction
// made; the pass's own extraction keeps its temporary name until it is removed.
//
// An installer and its cache belong to one pass on one task.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/autoupdate/autoupdate.h"
#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/base/tree.h"
#include "src/model/profile.h"
#include "src/tovrin/profileinstaller/order.h"

namespace tovrin::profileinstaller {

using common::autoupdate::PackageInstallationStatus;
using common::base::Error;
using PackageRecordMap = std::map<std::string, PackageInstallationStatus>;

// The cache of the configuration files of one pass.
class ConfigHolder {
 public:
  virtual ~ConfigHolder() = default;
  // A copy of the cached file of the package with the profile among its ProfileIDs; the file
  // is read and cached first when the cache does not hold it.
  virtual std::pair<model::PackageConfig, Error> Get(const std::string& txid,
                                                     const std::string& profileID,
                                                     const std::string& packageName,
                                                     const std::string& fileName) = 0;
  // The cached files that are to be written, in no fixed order.
  virtual std::vector<model::PackageConfig> GetUpdatedConfig() const = 0;
  // Stores the record under the key of the two names, replacing what was there.
  virtual void Set(const std::string& packageName, const std::string& fileName,
                   model::PackageConfig config) = 0;
};

// Files are cached under the package name and the file's base name, both in lower case, so
// one package's files of the same base name share one entry.
class PackageConfigHolder : public ConfigHolder {
 public:
  PackageConfigHolder(std::string baseDir, PackageRecordMap packageRecordMap)
      : BaseDirLocation(std::move(baseDir)), packageRecordMap_(std::move(packageRecordMap)) {}

  std::pair<model::PackageConfig, Error> Get(const std::string& txid, const std::string& profileID,
                                             const std::string& packageName,
                                             const std::string& fileName) override;
  std::vector<model::PackageConfig> GetUpdatedConfig() const override;
  void Set(const std::string& packageName, const std::string& fileName,
           model::PackageConfig config) override;

  // The document and the archive folder it came from (empty for an installed copy).
  struct Source {
    std::string document;
    std::string extractedPath;
    Error err;
  };
  Source getConfigJsonFromPackage(const std::string& txid, const std::string& packageName,
                                  const std::string& fileName);
  Source getConfigFromPackageZip(const std::string& txid, const std::string& packageName,
                                 const std::string& fileName, const PackageInstallationStatus& row);

  std::string BaseDirLocation;

 private:
  // The key of the document that a change of the package naming the file works on: the key of
  // the two names when the cache holds it, otherwise that of the document already taken for
  // the same written file, whatever name led there, so that one file never has two documents.
  std::string keyFor(const std::string& packageName, const std::string& fileName);
  // Where the file that the name gives is written, as a text that every name of it shares.
  std::string writtenPlace(const std::string& fileName);
  // The base directory, opened at its first use in the pass.
  common::base::Result<const common::base::Tree*> baseTree();
  // The archive's content: the folder that this process's handler extracted, or else a copy
  // of the pass's own under the temporary name, extracted now; opened once for the pass.
  common::base::Result<const common::base::Tree*> archiveTree(const std::string& txid,
                                                              const std::string& archive);

  std::map<std::string, model::PackageConfig> packageConfigMap_;
  PackageRecordMap packageRecordMap_;
  std::map<std::string, std::string> keyByPlace_;  // written place -> cache key
  std::optional<common::base::Result<common::base::Tree>> base_;
  std::map<std::string, common::base::Tree> archives_;  // archive -> its content
};

class ProfileInstaller {
 public:
  ProfileInstaller(PackageRecordMap packageRecordMap, std::string baseDir,
                   std::string manifestVersion, std::unique_ptr<ConfigHolder> configHolder)
      : BaseDirlocation(std::move(baseDir)),
        ManifestVersion(std::move(manifestVersion)),
        packageRecordMap_(std::move(packageRecordMap)),
        configHolder_(std::move(configHolder)) {}
  virtual ~ProfileInstaller() = default;

  // One profile pass; only a failure to read the profile rows is returned.
  virtual Error ProcessProfile(const std::string& txid);

  // The steps of a pass.
  void ApplyPatches(const std::string& txid, const std::vector<ProfileRow>& rows);
  Error applyProfilePatches(const std::string& txid, const ProfileRow& row);
  void UpdatePackageConfigFiles(const std::string& txid);
  void updateProfileInstalltionStatusRecords(const std::string& txid, const std::string& profileID,
                                             const model::ProfileStatus& status);

  std::string BaseDirlocation;
  std::string ManifestVersion;

 protected:
  // For stand-ins that replace the whole pass.
  ProfileInstaller() = default;

 private:
  void setStatus(const std::string& rowID, std::string status, std::string message);
  // Refuses a change whose file name holds a NUL byte, or whose file would lie outside the
  // agent's tree or outside its archive.
  Error checkContained(const std::string& packageName, const std::string& fileName) const;

  PackageRecordMap packageRecordMap_;
  ProfileStatusMap profileStatusMap_;
  std::unique_ptr<ConfigHolder> configHolder_;
  // The status rows of the profiles whose changes went into each written file (the base
  // directory joined with the document's file name), in the order of their first change: a
  // file's outcome is theirs alone.
  std::map<std::string, std::vector<std::string>> fileRows_;
};

// The installer of one pass over the installation's installed package rows, keyed by name.
std::unique_ptr<ProfileInstaller> NewProfileInstaller(const std::string& manifestVersion,
                                                      const std::string& baseDir,
                                                      PackageRecordMap packageRecordMap);

// The document with the patch applied, written with four blanks of indentation.
common::base::Result<std::string> patchConfig(std::string_view document, std::string_view patch);

// The cache key of a package's file.
std::string generatePackageConfigKey(std::string_view packageName, std::string_view fileName);
// True for a file of the core program: one whose name, without leading "/", begins with
// "config".
bool isKestrumConfig(std::string_view fileName);
// The file name without its leading "/" and then without one leading "plugin/": where a
// package's file lies in its archive.
std::string trimPluginPrefixFromFilePath(std::string_view fileName);

// Reads the whole file that the name leads to in the folder (a regular file, nothing else);
// the path of the error is the folder's path joined with the name.
common::base::Result<std::string> readConfig(const common::base::Tree& folder,
                                             const std::string& name);
inline common::base::Hook<common::base::Result<std::string>(const common::base::Tree&,
                                                            const std::string&)>
    readConfigFile{readConfig};
// The profile rows of the installation, in the table's order.
std::pair<std::vector<ProfileRow>, Error> profileRows(const std::string& manifestVersion,
                                                      const std::string& txid);
inline common::base::Hook<std::pair<std::vector<ProfileRow>, Error>(const std::string&,
                                                                    const std::string&)>
    getProfileStatuses{profileRows};
// Replaces the content of the file that the name leads to in the folder whole; a new file gets
// 0766 before the file-creation mask, an existing one keeps its mode and owner.
Error writeConfig(const common::base::Tree& folder, const std::string& name,
                  const std::string& data);
inline common::base::Hook<Error(const common::base::Tree&, const std::string&, const std::string&)>
    writeConfigFile{writeConfig};

}  // namespace tovrin::profileinstaller

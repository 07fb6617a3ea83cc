/*
 * Runs one profile pass for a manifest version. It reads that version's profile rows from sqlite,
 * orders them with SortProfilesForEndpoint and applies each profile's JSON patches to package
 * configuration files. It then writes every changed file back under the base directory, removes
 * extraction folders and stores each profile's outcome in its row. PackageConfigHolder caches one
 * record per configuration file, read from the installed base directory or from the package's
 * extracted installer archive, so patches to one file build on each other and the file is written
 * once. profileStatusMap_ collects outcomes across all stages, and fileRows_ ties each written
 * file to the profiles that changed it; ApplyPatches must run before UpdatePackageConfigFiles, and
 * status records are written last.
 */
#include "src/tovrin/profileinstaller/profileinstaller.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "common/base/file.h"
#include "common/base/path.h"
#include "common/base/strings.h"
#include "common/base/times.h"
#include "common/exception/exception.h"
#include "src/config/config.h"
#include "src/config/dal/dal.h"
#include "src/fileutils/fileutils.h"
#include "src/quillet/quillet.h"
#include "src/tovrin/handler.h"
#include "src/util/globals.h"
#include "src/util/util.h"

namespace tovrin::profileinstaller {

namespace {

namespace base = common::base;
namespace dal = config::dal;
using common::autoupdate::kFailure;
using common::autoupdate::kSuccess;

// Error codes handed to the logger with each message; some are also put into the message text.
constexpr std::string_view kReadCode = "TQReadRecordsError";
constexpr std::string_view kPatchCode = "TQProfilePatchError";
constexpr std::string_view kCrashCode = "TQProcessProfileError";
constexpr std::string_view kUnzipCode = "TQFailedToUnzipError";
constexpr std::string_view kDeleteCode = "TQFailedToDeleteUnzipFolderError";

constexpr std::string_view kStarted = "Processing profiles started";
constexpr std::string_view kEnded = "Processing profiles ended";
constexpr std::string_view kCrashed =
    "panic occured while proceesing profiles panic : %v, trace : %s";
constexpr std::string_view kFetchFailed =
    "unable to fetch profiles for the manifest_version : %v, error : %s";
constexpr std::string_view kSorted = "sortedProfiles profile   data len %d";
constexpr std::string_view kConnectFailed = "%s : Connection to sqlite failed. %v";
constexpr std::string_view kReadFailed = "%s : Could not get packages to install. Err: %v";
constexpr std::string_view kCloseFailed = "%s : Failed to close DB connection. %v\n";

constexpr std::string_view kApplyStarted = "apply profile pacth initiated for the profiles : %v";
constexpr std::string_view kProcessing = "processing profile Id :%v";
constexpr std::string_view kProfileFailed = "fail to patch profile profileId: %v, err: %v";
constexpr std::string_view kProcessed = "processing finsihed for profile Id :%v";

constexpr std::string_view kUndecodable = "profile unmarshaling failed err: %v";
constexpr std::string_view kApplying =
    "PatchConfig: applying patch: %s profileID: %s, operation: %v";
constexpr std::string_view kSkipping =
    "PatchConfig: skiping profile patch: %v profileID: %s, profile operation: %v";
constexpr std::string_view kOutside = "%s | %s | %s : configuration file %s lies outside %s";
constexpr std::string_view kNulInName =
    "%s | %s | %s : configuration file name %s holds a NUL byte";
constexpr std::string_view kCoreCheckFailed =
    "unable to check is core file being updated pacakgeName: %v, profileId: %s, config fileName "
    ": %v error : %v";
constexpr std::string_view kGetFailed =
    "unable to get package config file for the package :%v, profileId: %s, delta fileName : %v "
    "error : %v";
constexpr std::string_view kPatchFailed =
    "unable to patch config  for the package name : %v, profileId: %s, error : %v";
constexpr std::string_view kNotFoundMarker = "system cannot find";

constexpr std::string_view kDecodePatchFailed =
    "patchConfig: decoding patch  jsonPatch %s , err :%v";
constexpr std::string_view kApplyPatchFailed = "patchConfig: applying patch %s  %v";
constexpr std::string_view kIndent = "    ";

constexpr std::string_view kDirMessage = "%s | %s | Failed to create directory %s; error %+v";
constexpr std::string_view kDirLog = " Failed to create directory %s; error %+v";
constexpr std::string_view kWriteMessage =
    "error while writing modified JSON to file: %s with error: %s";
constexpr std::string_view kWriteLog = "unable to write modified JSON to file: %s with error: %s";
constexpr std::string_view kDeleteFailed = "%s : failed to delete %s folder;error %v";
constexpr std::string_view kFolderKept =
    "extraction folder %s is kept: it does not lie strictly inside the agent's tree";

constexpr std::string_view kStatusConnectFailed = "%s : Unable to connect to sqlite . %v\n";
constexpr std::string_view kStatusCloseFailed = "%s : Failure to close DB connection. %v\n";
constexpr std::string_view kStatusReadFailed =
    "Unable to read profileStatus data , profile_id : %v, err : %v ";
constexpr std::string_view kStatusSetFailed =
    "%s : Profile status update failed. profile_status : %+v , err : %v\n";

constexpr std::string_view kGetting = "Get: profileID %v. packageName %v";
constexpr std::string_view kCached = "got package config from packageconfig map for packageName %v";
constexpr std::string_view kFromZip = "fetching package config: %v from package zip package: %v";
constexpr std::string_view kFromInstalled =
    "fetching package config: %v from installed package: %v";
constexpr std::string_view kNoInstallerPath =
    "failed to get package download path from db, packageName: %s, empty installation path";
constexpr std::string_view kUnzipFailed = "%s : failed to unzip %s; error %+v";
// %w prints as %s does and keeps the cause, which tells a name that leads outside.
constexpr std::string_view kReadConfigFailed = "error reading configs from file: %s with error: %w";

// Package name used in place of a delta's own for any file that isKestrumConfig matches.
constexpr std::string_view kKestrumPackage = "platform-kestrum";
constexpr std::string_view kKestrumPrefix = "config";
constexpr std::string_view kPluginPrefix = "plugin/";
constexpr std::string_view kReinstall = "reinstall";
constexpr std::string_view kUninstall = "uninstall";

// What follows the last "/" of a file name.
std::string_view baseName(std::string_view fileName) {
  // Example: "dir/App.json" gives "App.json", "App.json" stays whole, and "dir/" gives an empty
  // name.
  std::size_t slash = fileName.rfind('/');
  return slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
}

// Example: "//config/a" gives "config/a".
std::string_view withoutLeadingSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// True when child lies under parent and is not parent itself, compared lexically.
bool strictlyInside(std::string_view parent, std::string_view child) {
  // Example: with parent "/opt/a", the child "/opt/a/x.json" is inside, while "/opt/a" itself and
  // "/opt/b" are not.
  return base::path::Within(parent, child) && base::path::Abs(parent) != base::path::Abs(child);
}

Error outside(const std::string& fileName, const std::string& folder) {
  return Error::Errorf(kOutside, "FileSystem", "AccessDenied", kPatchCode, fileName, folder);
}

// The name below its folder of the file that fileName names, cleaned as paths are joined.
std::string below(std::string_view fileName) {
  return base::path::Clean(withoutLeadingSlashes(fileName));
}

}  // namespace

std::string generatePackageConfigKey(std::string_view packageName, std::string_view fileName) {
  // Example: "Pkg" and "dir/App.JSON" give "pkg:app.json"; the folder part of the name takes no
  // part in the key.
  return base::ToLower(packageName) + ":" + base::ToLower(baseName(fileName));
}

bool isKestrumConfig(std::string_view fileName) {
  // The test is on the text alone: "/config/a.json" matches, and so does any name whose leading
  // text is "config".
  return base::HasPrefix(withoutLeadingSlashes(fileName), kKestrumPrefix);
}

std::string trimPluginPrefixFromFilePath(std::string_view fileName) {
  std::string_view s = withoutLeadingSlashes(fileName);
  // "/plugin/x/a.json" gives "x/a.json"; the prefix includes its slash, so "plugins/a" is returned
  // unchanged.
  if (base::HasPrefix(s, kPluginPrefix)) s.remove_prefix(kPluginPrefix.size());
  return std::string(s);
}

base::Result<std::string> readConfig(const base::Tree& folder, const std::string& name) {
  auto data = folder.ReadFile(name);
  if (!data) {
    return std::unexpected(
        Error::Errorf(kReadConfigFailed, base::path::Join(folder.Path(), name), data.error()));
  }
  return data;
}

Error writeConfig(const base::Tree& folder, const std::string& name, const std::string& data) {
  return folder.ReplaceFile(name, data, 0766);
}

std::pair<std::vector<ProfileRow>, Error> profileRows(const std::string& manifestVersion,
                                                      const std::string& txid) {
  auto& log = util::processLogger;
  // Each call opens its own connection; the closer logs a failure to close and changes nothing
  // that is returned.
  auto db = dal::NewDB();
  dal::ScopedClose closer(
      db, [&](const Error& err) { log->Error(txid, kReadCode, kCloseFailed, kReadCode, err); });
  if (Error err = dal::SQLInit(db)) {
    // On either failure the rows are empty, and the error carries kReadCode as its prefix.
    return {{}, Error::Errorf(kConnectFailed, kReadCode, err)};
  }
  std::vector<ProfileRow> rows;
  if (Error err = dal::SQLGetWhere(db, -1, "manifest_version = ?", manifestVersion, &rows)) {
    return {{}, Error::Errorf(kReadFailed, kReadCode, err)};
  }
  return {std::move(rows), Error()};
}

base::Result<std::string> patchConfig(std::string_view document, std::string_view patch) {
  // The configuration is read on every call, so a change to AllowMissingPathOnRemove takes effect
  // with the next patch.
  const model::Config cfg = config::CurrentConfig();
  auto decoded = quillet::DecodePatch(patch);
  if (!decoded) return std::unexpected(Error::Errorf(kDecodePatchFailed, patch, decoded.error()));
  // The result is indented with kIndent; decode errors and apply errors both quote the patch text.
  auto applied = decoded->ApplyIndentAllowRemove(document, kIndent, cfg.AllowMissingPathOnRemove);
  if (!applied) return std::unexpected(Error::Errorf(kApplyPatchFailed, patch, applied.error()));
  return applied;
}

// ---- the cache

base::Result<const base::Tree*> PackageConfigHolder::baseTree() {
  // The tree is opened on the first call only; a failed open is kept too, so every later call
  // returns that same error without retrying.
  if (!base_) base_ = base::Tree::Open(BaseDirLocation);
  if (!*base_) return std::unexpected(base_->error());
  return &**base_;
}

std::string PackageConfigHolder::writtenPlace(const std::string& fileName) {
  if (auto tree = baseTree()) {
    // The "place " and "name " prefixes keep a found place from ever equalling a fallback name.
    if (auto place = (*tree)->Place(below(fileName))) return "place " + *place;
  }
  // Where it cannot be found, its reading or writing fails: the name serves.
  return "name " + base::path::Join(BaseDirLocation, fileName);
}

std::string PackageConfigHolder::keyFor(const std::string& packageName,
                                        const std::string& fileName) {
  // Example: packages "A" and "B" naming the same file give the keys "a:x.json" and "b:x.json".
  // Once A's record exists, B's lookup finds it through the shared place and reuses "a:x.json", so
  // both patch one record.
  std::string key = generatePackageConfigKey(packageName, fileName);
  if (packageConfigMap_.contains(key)) return key;
  auto it = keyByPlace_.find(writtenPlace(fileName));
  return it != keyByPlace_.end() ? it->second : key;
}

std::pair<model::PackageConfig, Error> PackageConfigHolder::Get(const std::string& txid,
                                                                const std::string& profileID,
                                                                const std::string& packageName,
                                                                const std::string& fileName) {
  auto& log = util::processLogger;
  log->Debug(txid, kGetting, profileID, packageName);
  const std::string key = keyFor(packageName, fileName);
  if (auto it = packageConfigMap_.find(key); it != packageConfigMap_.end()) {
    log->Debug(txid, kCached, packageName);
    // A hit returns a copy with the profile added to ProfileIDs at most once; the cached entry
    // changes only when Set stores the copy back.
    model::PackageConfig copy = it->second;
    if (std::find(copy.ProfileIDs.begin(), copy.ProfileIDs.end(), profileID) ==
        copy.ProfileIDs.end()) {
      copy.ProfileIDs.push_back(profileID);
    }
    return {std::move(copy), Error()};
  }
  // A miss reads the document from the archive or from the installed tree; a failed read caches
  // nothing, so the next Get tries again.
  Source src = getConfigJsonFromPackage(txid, packageName, fileName);
  if (src.err) return {model::PackageConfig(), src.err};
  model::PackageConfig record;
  record.ConfigFilePath = fileName;
  record.PackageName = packageName;
  record.PackageExtractedPath = src.extractedPath;
  record.ConfigJson = std::move(src.document);
  record.ProfileIDs = {profileID};
  // Only getConfigFromPackageZip returns a non-empty folder, and that folder marks the record for
  // removal after writing.
  record.IsExtractedFromZip = !src.extractedPath.empty();
  packageConfigMap_[key] = record;
  // Records the place so that a later name reaching the same file resolves to this key in keyFor.
  keyByPlace_[writtenPlace(fileName)] = key;
  return {std::move(record), Error()};
}

std::vector<model::PackageConfig> PackageConfigHolder::GetUpdatedConfig() const {
  std::vector<model::PackageConfig> out;
  for (const auto& [key, record] : packageConfigMap_) {
    // A record is returned only once NeedUpdate is set, which applyProfilePatches does before
    // calling Set.
    if (record.NeedUpdate) out.push_back(record);
  }
  return out;
}

void PackageConfigHolder::Set(const std::string& packageName, const std::string& fileName,
                              model::PackageConfig config) {
  // Uses the same key resolution as Get, so a record taken from Get lands back on the entry it
  // came from.
  packageConfigMap_[keyFor(packageName, fileName)] = std::move(config);
}

PackageConfigHolder::Source PackageConfigHolder::getConfigJsonFromPackage(
    const std::string& txid, const std::string& packageName, const std::string& fileName) {
  auto& log = util::processLogger;
  // A package with a record in packageRecordMap_ is read from its installer archive; any other
  // package is read from the installed base directory.
  if (auto it = packageRecordMap_.find(packageName); it != packageRecordMap_.end()) {
    log->Debug(txid, kFromZip, fileName, packageName);
    return getConfigFromPackageZip(txid, packageName, fileName, it->second);
  }
  log->Debug(txid, kFromInstalled, fileName, packageName);
  auto tree = baseTree();
  if (!tree) {
    const std::string path = base::path::Join(BaseDirLocation, fileName);
    return {"", "", Error::Errorf(kReadConfigFailed, path, tree.error())};
  }
  auto data = readConfigFile(**tree, below(fileName));
  // An escape from the tree is reported with the file name and the base directory; any other read
  // error is returned as it came.
  if (!data && data.error().Is(base::ErrOutsideTree)) {
    return {"", "", outside(fileName, BaseDirLocation)};
  }
  if (!data) return {"", "", data.error()};
  return {std::move(*data), "", Error()};
}

base::Result<const base::Tree*> PackageConfigHolder::archiveTree(const std::string& txid,
                                                                 const std::string& archive) {
  // Each archive's opened tree is kept for the holder's life; a failed extraction is not kept, so
  // the next call extracts again.
  if (auto it = archives_.find(archive); it != archives_.end()) return &it->second;
  // The content is read only from a folder that extraction made: an existing folder of the
  // same name may be an installed one, or what an earlier run left half made or half removed.
  // The pass's own copy keeps its temporary name, so that a run killed before it removes the
  // copy leaves nothing that looks installed, and the next extraction beside it removes it.
  const std::string named = extractionFolder(archive);
  auto tree = openExtraction(named);
  if (!tree) {
    const std::string copy = extractionTemporary(named);
    tree = openExtraction(copy);
    if (!tree) {
      // extractCopy is given the final name, and the content is then looked for under its
      // temporary name.
      if (Error err = extractCopy(txid, archive, named)) return std::unexpected(err);
      tree = openExtraction(copy);
      if (!tree) return std::unexpected(tree.error());
    }
  }
  return &archives_.emplace(archive, std::move(*tree)).first->second;
}

PackageConfigHolder::Source PackageConfigHolder::getConfigFromPackageZip(
    const std::string& txid, const std::string& packageName, const std::string& fileName,
    const PackageInstallationStatus& row) {
  // An empty installer path fails before anything is extracted.
  if (row.InstallerPath.empty()) return {"", "", Error::Errorf(kNoInstallerPath, packageName)};
  auto tree = archiveTree(txid, row.InstallerPath);
  if (!tree) {
    return {"", "", Error::Errorf(kUnzipFailed, kUnzipCode, row.InstallerPath, tree.error())};
  }
  const base::Tree& folder = **tree;
  // Example: "/plugin/cfg/a.json" is read as "cfg/a.json" below the extraction folder.
  const std::string name = below(trimPluginPrefixFromFilePath(fileName));
  auto data = readConfigFile(folder, name);
  if (!data) {
    if (data.error().Is(base::ErrOutsideTree)) return {"", "", outside(fileName, folder.Path())};
    const std::string path = base::path::Join(folder.Path(), name);
    return {"", "", Error::Errorf(kReadConfigFailed, path, data.error())};
  }
  return {std::move(*data), folder.Path(), Error()};
}

// ---- the pass

std::unique_ptr<ProfileInstaller> NewProfileInstaller(const std::string& manifestVersion,
                                                      const std::string& baseDir,
                                                      PackageRecordMap packageRecordMap) {
  auto holder = std::make_unique<PackageConfigHolder>(baseDir, packageRecordMap);
  return std::make_unique<ProfileInstaller>(std::move(packageRecordMap), baseDir, manifestVersion,
                                            std::move(holder));
}

Error ProfileInstaller::ProcessProfile(const std::string& txid) {
  auto& log = util::processLogger;
  log->Info(txid, kStarted);
  try {
    // A failure to read rows is the only error returned; an empty row set ends the pass before any
    // status is written.
    auto [rows, err] = getProfileStatuses(ManifestVersion, txid);
    if (err) {
      log->Error(txid, kReadCode, kFetchFailed, ManifestVersion, err);
      return err;
    }
    if (rows.empty()) return Error();
    // Rows that fail to decode get FAILURE here and never reach ApplyPatches.
    std::vector<ProfileRow> sorted = SortProfilesForEndpoint(rows, profileStatusMap_);
    log->Debug(txid, kSorted, sorted.size());
    ApplyPatches(txid, sorted);
    // Files are written only after all profiles are applied, so several profiles changing one file
    // cause a single write.
    UpdatePackageConfigFiles(txid);
    // Every entry is written, including any set earlier in this installer's life.
    for (const auto& [id, status] : profileStatusMap_) {
      updateProfileInstalltionStatusRecords(txid, id, status);
    }
    log->Info(txid, kEnded);
  } catch (...) {
    // Any exception is logged with its stack, and the pass still returns no error; statuses not
    // yet written stay unwritten.
    log->Error(txid, kCrashCode, kCrashed, common::exception::FailureText(std::current_exception()),
               common::exception::CurrentStack());
  }
  return Error();
}

void ProfileInstaller::setStatus(const std::string& rowID, std::string status,
                                 std::string message) {
  // Replaces any earlier status of the row.
  profileStatusMap_[rowID] = model::ProfileStatus{rowID, std::move(status), std::move(message)};
}

void ProfileInstaller::ApplyPatches(const std::string& txid, const std::vector<ProfileRow>& rows) {
  auto& log = util::processLogger;
  log->Debug(txid, kApplyStarted, rows.size());
  for (const ProfileRow& row : rows) {
    log->Debug(txid, kProcessing, row.ProfileID);
    if (Error err = applyProfilePatches(txid, row)) {
      std::string message = base::Sprintf(kProfileFailed, row.ProfileID, err);
      log->Error(txid, kPatchCode, "%s", message);
      // A failed profile is marked FAILURE with the logged message, and the remaining rows still
      // run.
      setStatus(row.ProfileID, std::string(kFailure), std::move(message));
      continue;
    }
    auto it = profileStatusMap_.find(row.ProfileID);
    // SUCCESS here never replaces an earlier FAILURE of the same id, and it can still turn into
    // FAILURE when its file is written.
    if (it == profileStatusMap_.end() || it->second.Status != kFailure) {
      setStatus(row.ProfileID, std::string(kSuccess), "");
    }
    log->Debug(txid, kProcessed, row.ProfileID);
  }
}

Error ProfileInstaller::checkContained(const std::string& packageName,
                                       const std::string& fileName) const {
  // The system would stop reading the name at the NUL and reach another file.
  if (fileName.find('\0') != std::string::npos) {
    std::string shown;
    for (char c : fileName) c == '\0' ? shown += "\\u0000" : shown += c;
    return Error::Errorf(kNulInName, "FileSystem", "AccessDenied", kPatchCode, shown);
  }
  // Example: "../x.json" joined to the base directory leads out and is refused; an empty name or
  // "." names the base directory itself and is refused too.
  if (!strictlyInside(BaseDirlocation, base::path::Join(BaseDirlocation, fileName))) {
    return outside(fileName, BaseDirlocation);
  }
  auto it = packageRecordMap_.find(packageName);
  // For a package read from an archive, the name with any plugin prefix removed must also stay
  // inside its extraction folder.
  if (it != packageRecordMap_.end() && !it->second.InstallerPath.empty()) {
    const std::string folder = extractionFolder(it->second.InstallerPath);
    if (!strictlyInside(folder, base::path::Join(folder, trimPluginPrefixFromFilePath(fileName)))) {
      return outside(fileName, folder);
    }
  }
  return Error();
}

Error ProfileInstaller::applyProfilePatches(const std::string& txid, const ProfileRow& row) {
  auto& log = util::processLogger;
  model::Profile profile;
  // The row is decoded again, because the sort returns rows rather than profiles.
  if (Error err = decodeProfile(row, profile)) return Error::Errorf(kUndecodable, err);
  const std::string id = profile.ID.String();

  // Holds the error of the last failing delta; later deltas still run, so one failure fails the
  // profile without stopping its other changes.
  Error result;
  for (const auto& delta : profile.Deltas) {
    const std::string& patch = delta.Patch.Text;
    const std::string package =
        isKestrumConfig(delta.FileName) ? std::string(kKestrumPackage) : delta.PackageName;
    log->Debug(txid, kApplying, patch, id, row.Operation);
    // A delta is skipped when its patch is empty, or when a reinstall names a package that has no
    // archive record.
    if (patch.empty() || (row.Operation == kReinstall && !packageRecordMap_.contains(package))) {
      log->Debug(txid, kSkipping, patch, id, row.Operation);
      continue;
    }
    if (Error err = checkContained(package, delta.FileName)) {
      log->Error(txid, kPatchCode, "%s", err.message());
      result = err;
      continue;
    }
    // The check takes only the base name of the file.
    if (Error err = util::markTovrinInProgressIfCoreFile(
            txid, util::OperationFiles(baseName(delta.FileName), ""))) {
      log->Error(txid, kPatchCode, kCoreCheckFailed, package, id, delta.FileName, err);
      result = err;
      continue;
    }
    auto [record, err] = configHolder_->Get(txid, id, package, delta.FileName);
    if (err) {
      // An uninstall passes over a file that the system cannot find. The test is on the text,
      // which no error of this system on Linux contains, so in practice an unreadable file
      // fails the change in an uninstall too.
      if (row.Operation != kUninstall || !base::Contains(err.message(), kNotFoundMarker)) {
        log->Error(txid, kPatchCode, kGetFailed, package, id, delta.FileName, err);
        result = err;
        continue;
      }
      // An uninstall goes on with an empty record in place of the missing file.
      record = model::PackageConfig();
    }
    const bool found = !err;
    // An uninstall does not apply the patch, but the record is still marked so that its document
    // is written back.
    if (row.Operation != kUninstall) {
      auto patched = patchConfig(record.ConfigJson, patch);
      if (!patched) {
        log->Error(txid, kPatchCode, kPatchFailed, record.PackageName, id, patched.error());
        result = patched.error();
        continue;
      }
      record.ConfigJson = std::move(*patched);
    }
    record.NeedUpdate = true;
    if (found) {
      // fileRows_ is keyed by the full joined path, the same form UpdatePackageConfigFiles looks
      // up, and each profile appears in it once.
      auto& rows = fileRows_[base::path::Join(BaseDirlocation, record.ConfigFilePath)];
      if (std::find(rows.begin(), rows.end(), row.ProfileID) == rows.end()) {
        rows.push_back(row.ProfileID);
      }
    }
    // Storing back under the resolved key lets the next delta, of this profile or a later one,
    // patch the already patched text, in sorted order.
    configHolder_->Set(package, delta.FileName, std::move(record));
  }
  return result;
}

void ProfileInstaller::UpdatePackageConfigFiles(const std::string& txid) {
  auto& log = util::processLogger;
  // Holds one folder per package; a later record of the same package overwrites an earlier one.
  std::map<std::string, std::string> extracted;  // package name -> archive folder
  // The status rows of the profiles whose changes went into the file, in the order of their
  // first change.
  auto rowsOf = [&](const model::PackageConfig& record) {
    auto it = fileRows_.find(base::path::Join(BaseDirlocation, record.ConfigFilePath));
    return it != fileRows_.end() ? it->second : std::vector<std::string>();
  };
  auto failAll = [&](const model::PackageConfig& record, const std::string& message) {
    for (const auto& rowID : rowsOf(record)) setStatus(rowID, std::string(kFailure), message);
  };
  auto refused = [&](const model::PackageConfig& record) {
    Error err = outside(record.ConfigFilePath, BaseDirlocation);
    log->Error(txid, kPatchCode, "%s", err.message());
    failAll(record, err.message());
  };
  // Every file is made and written through the base directory opened once here.
  auto tree = base::Tree::Open(BaseDirlocation);
  for (const model::PackageConfig& record : configHolder_->GetUpdatedConfig()) {
    if (record.IsExtractedFromZip) extracted[record.PackageName] = record.PackageExtractedPath;
    const std::string path = base::path::Join(BaseDirlocation, record.ConfigFilePath);
    // Example: "/opt/a/cfg/x.json" gives the folder "/opt/a/cfg/", slash included.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    const std::string name = below(record.ConfigFilePath);
    // When the base tree failed to open, no folder is made, and the write below returns the open
    // error, which fails the file's profiles.
    if (tree && !fileutils::FileExists(folder)) {
      // The folders are made relative to the tree from the name's directory part. An
      // ErrOutsideTree here fails the file's profiles with the refusal message; any other error
      // fails them with a disk message.
      if (Error err = tree->MakeDirs(base::path::Dir(name), 0777)) {
        if (err.Is(base::ErrOutsideTree)) {
          refused(record);
          continue;
        }
        log->Error(txid, kPatchCode, kDirLog, folder, err);
        failAll(record, base::Sprintf(kDirMessage, "FileSystem", "Diskfull", folder, err));
        continue;
      }
    }
    Error err = tree ? writeConfigFile(*tree, name, record.ConfigJson) : tree.error();
    if (err.Is(base::ErrOutsideTree)) {
      refused(record);
      continue;
    }
    if (err) {
      log->Error(txid, kPatchCode, kWriteLog, path, err);
      failAll(record, base::Sprintf(kWriteMessage, path, err));
      continue;
    }
    // Up to the first profile that already failed.
    for (const auto& rowID : rowsOf(record)) {
      // Example: profiles A, B and C changed the file and B failed in ApplyPatches, so A is set to
      // SUCCESS while B and C keep their statuses.
      auto it = profileStatusMap_.find(rowID);
      if (it != profileStatusMap_.end() && it->second.Status == kFailure) break;
      setStatus(rowID, std::string(kSuccess), "");
    }
  }
  // Removal runs only after every file is written, so all reads from an archive folder are done by
  // then.
  for (const auto& [package, folder] : extracted) {
    // Only what extraction made is removed, never a folder that merely has its name.
    if (!madeByExtraction(folder)) continue;
    auto row = packageRecordMap_.find(package);
    const std::string archive = row != packageRecordMap_.end() ? row->second.InstallerPath : "";
    // A folder is kept when the package has no archive path or removableFolder rejects it; keeping
    // it only logs a warning.
    if (archive.empty() || !removableFolder(folder, archive, BaseDirlocation)) {
      log->Warn(txid, kFolderKept, folder);
      continue;
    }
    // A failed removal is logged and changes no status.
    if (Error err = removeExtractionFolder(txid, folder)) {
      log->Error(txid, kDeleteCode, kDeleteFailed, kDeleteCode, folder, err);
    }
  }
}

void ProfileInstaller::updateProfileInstalltionStatusRecords(const std::string& txid,
                                                             const std::string& profileID,
                                                             const model::ProfileStatus& status) {
  auto& log = util::processLogger;
  // Opens a connection per profile; a failure to connect or to find the row is logged and leaves
  // the record unchanged.
  auto db = dal::NewDB();
  dal::ScopedClose closer(db, [&](const Error& err) {
    log->Error(txid, kReadCode, kStatusCloseFailed, kReadCode, err);
  });
  if (Error err = dal::SQLInit(db)) {
    log->Error(txid, kReadCode, kStatusConnectFailed, kReadCode, err);
    return;
  }
  ProfileRow record;
  // Takes one row matching the manifest version and profile id, ordered by rowid.
  if (Error err = dal::SQLGetWhereOrderByWithMultipleArgs(db, 1, "rowid", &record,
                                                          "manifest_version = ? AND profile_id = ?",
                                                          {ManifestVersion, profileID})) {
    log->Error(txid, kReadCode, kStatusReadFailed, profileID, err);
    return;
  }
  record.Status = status.Status;
  // The timestamp is the time of this write, not of the patch.
  record.TimestampUTC = base::Now();
  auto [code, subCode, stack] = util::errorDetailsForStatus(status.ErrorMessage, status.Status);
  record.ErrorCode = code;
  record.SubErrorCode = subCode;
  record.StackTrace = stack;
  if (Error err = dal::SQLSet(db, &record)) {
    log->Error(txid, kReadCode, kStatusSetFailed, kReadCode, record, err);
  }
}

}  // namespace tovrin::profileinstaller

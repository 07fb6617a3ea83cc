// The manifest processor: installs or uninstalls one package whose archive has been extracted.
// It reads and validates "manifest.json", takes the restore point, runs the operations of the
// install or the uninstall list through their operators, rolls the package back when an
// operation asks for it, and records every outcome in the package's status row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/autoupdate/autoupdate.h"
#include "common/base/error.h"
#include "common/base/file.h"
#include "common/base/hook.h"
#include "common/base/times.h"
#include "src/tovrin/manifest/manifest.h"

namespace tovrin::manifest {

using common::autoupdate::PackageInstallationStatus;

// Returned after the system's own package asked for the whole installation to stop.
inline const Error ErrQuitInstallation = Error::New("ErrQuitInstallation");

// What the handler learnt of "manifest.json" when it looked the file up.
struct FileInfo {
  std::string Name{};
  std::int64_t Size = 0;
  common::base::Time ModTime{};
  bool IsDir = false;
};

class Service {
 public:
  virtual ~Service() = default;
  // Processes the package. Errors: the manifest could not be read, validated or backed up,
  // or ErrQuitInstallation; what happened to the operations is recorded in the row only.
  virtual Error Process(const std::string& txid, const std::string& baseDir) = 0;
};

class defaultTQServiceImpl : public Service {
 public:
  defaultTQServiceImpl(FileInfo manifestFile, std::string manifestPath,
                       PackageInstallationStatus status)
      : manifestFile_(std::move(manifestFile)),
        manifestPath_(std::move(manifestPath)),
        status_(std::move(status)) {}

  Error Process(const std::string& txid, const std::string& baseDir) override;

 private:
  // The answer of a walk: whether the package must be rolled back, and the error that ended
  // the walk.
  struct WalkResult {
    bool restore = false;
    Error err;
  };
  // What one operation step asks of the walk.
  struct StepResult {
    bool stop = false;
    WalkResult result;
  };

  Error processPackage(const std::string& txid, const std::string& baseDir,
                       PackageManifest& manifest, bool& recordsCleared);
  WalkResult processOperation(const std::string& txid, const std::string& baseDir,
                              const PackageManifest& manifest);
  WalkResult processVendorOperation(const std::string& txid, const std::string& baseDir,
                                    const PackageManifest& manifest,
                                    const std::vector<Operation>& deferred);
  StepResult runOperation(const std::string& txid, const std::string& baseDir,
                          const PackageManifest& manifest, const Operation& original,
                          bool templateRestore, bool vendor);
  void processOperationInnerFunc(const std::string& txid, const Operation& op);
  void finalize(const std::string& txid, const std::string& baseDir,
                const PackageManifest& manifest, bool restore, const Error& err);
  void recover(const std::string& txid, const std::string& baseDir, const PackageManifest& manifest,
               const std::string& failure, const std::string& stack, bool recordsCleared);
  void updatePackageStatus(const std::string& txid, const std::string& code,
                           const std::string& message, const std::string& status);
  // Makes what the package wrote so far durable; a failure is logged with the code.
  Error flushPackageFiles(const std::string& txid, const std::string& code);

  bool uninstall() const;
  std::string failureStatus() const;
  std::string successStatus() const;

  FileInfo manifestFile_;
  std::string manifestPath_;
  PackageInstallationStatus status_;
  // The syncs of the package's files, made together; set while Process runs.
  common::base::DeferredSyncs* syncs_ = nullptr;
};

// Makes the processor of one package; every kind gives the full processor.
std::unique_ptr<Service> newManifestService(int kind, const FileInfo& manifestFile,
                                            const std::string& manifestPath,
                                            const PackageInstallationStatus& status);
inline common::base::Hook<std::unique_ptr<Service>(int, const FileInfo&, const std::string&,
                                                   const PackageInstallationStatus&)>
    getManifestService{newManifestService};

}  // namespace tovrin::manifest

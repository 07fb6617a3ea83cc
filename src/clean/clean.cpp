#include "src/clean/clean.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "common/base/path.h"
#include "common/base/strings.h"
#include "common/clar/clar.h"
#include "src/fileutils/fileutils.h"
#include "src/util/globals.h"

namespace clean {

namespace base = common::base;
namespace path = common::base::path;

namespace {

void checkAndRemove(const std::string& txid, const std::string& p, const std::string& ext,
                    bool versionSpecific, const std::string& version) {
  auto& log = util::fileutilsLogger;
  struct stat st {};
  if (fileutils::lookupPath(p, st) != 0) {
    Error err = base::PathError("stat", p, errno);
    log->Error(txid, err.message(), "Unable to check file info : File Name : %s : Error : %v", p,
               err);
    return;
  }
  std::string name = path::Base(p);
  if (!base::Contains(name, ext) || !base::Contains(p, "Nuvarra")) return;
  if (versionSpecific && base::Contains(name, version)) return;
  if (::unlink(p.c_str()) != 0) {
    Error err = base::PathError("remove", p, errno);
    log->Error(txid, "TQFileDeleteError", "Unable to delete file: File Name : %s : Error : %v", p,
               err);
  }
}

// One path of the walk: a regular file is tested and removed, a folder's entries are queued.
void visit(const std::string& txid, const std::string& p, const std::string& ext,
           bool versionSpecific, const std::string& version, bool isRoot,
           fileutils::TreeWalk& tree) {
  auto& log = util::fileutilsLogger;
  auto [kind, err] = fileutils::GetFileType(p);
  if (err) log->Error(txid, err.message(), "Unable find file type. Error : %v", err);
  if (kind == "DIRECTORY") {
    // An entry that is a symbolic link to a folder is not walked into, so the walk stays
    // inside the root's own tree and ends on every tree.
    struct stat st {};
    if (!isRoot && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;
    auto [listing, listErr] = fileutils::listDirectory(p);
    if (listErr)
      log->Error(txid, listErr.message(), "Unable to read directory. Error : %v", listErr);
    tree.Enter(p, std::move(listing.names));
  } else if (kind == "REGULAR") {
    checkAndRemove(txid, p, ext, versionSpecific, version);
  }
}

// Walks the root depth first in name order; the walk keeps its place on the heap, so the
// depth of the tree does not bound it.
void readAndProcess(const std::string& txid, const std::string& root, const std::string& ext,
                    bool versionSpecific, const std::string& version) {
  fileutils::TreeWalk tree;
  visit(txid, root, ext, versionSpecific, version, true, tree);
  for (std::string p; tree.Next(p);) visit(txid, p, ext, versionSpecific, version, false, tree);
}

}  // namespace

void DeleteManifestVersionSpecificBackup(const std::string& txid, const std::string& root,
                                         const std::string& ext, const std::string& version) {
  if (fileutils::FileExists(root)) readAndProcess(txid, root, ext, true, version);
}

void DeleteFileWithSpecificExtension(const std::string& txid, const std::string& root,
                                     const std::string& ext) {
  if (fileutils::FileExists(root)) readAndProcess(txid, root, ext, false, "");
}

Error ClearOldBackupFile(const std::string& txid, const std::string& version) {
  auto init = common::clar::ServiceInitFactoryImpl().GetServiceInit();
  std::string root = common::clar::GetDirectoryPath(init->GetExecutablePath(), "Nuvarra");
  if (root.empty()) return Error::New("Nuvarra directory path is empty");
  if (!version.empty()) {
    DeleteManifestVersionSpecificBackup(txid, root, ".BK", version);
  } else {
    DeleteFileWithSpecificExtension(txid, root, ".BK");
  }
  return Error();
}

}  // namespace clean

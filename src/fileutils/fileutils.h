// File and process operations shared by the operators, the restore point, the profile
// installer, the pipeline and the start-up. Callers always go through the hooks.
//
// Failures that end up in a status row read "class | sub-class | code : message", so that the
// row's error-code pair can be read from the message. Paths are used as given and every lookup
// follows symbolic links.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/base/record.h"
#include "common/process/process.h"

namespace fileutils {

using common::base::Error;
using common::base::Hook;
namespace process = common::process;

// One read of an installer's log file.
struct VendorLogManifest {
  std::string PackageLogFilePath;
  std::int64_t PackageLogMaxSize = 0;
  bool LogReadFromTail = false;
};
TOVRIN_RECORD(VendorLogManifest,
              field("PackageLogFilePath", &VendorLogManifest::PackageLogFilePath),
              field("PackageLogMaxSize", &VendorLogManifest::PackageLogMaxSize),
              field("LogReadFromTail", &VendorLogManifest::LogReadFromTail));

// Looks a path up, following links: 0 or the errno. Tests make it fail, since they run as root.
int statPath(const std::string& path, struct stat& st);

// A folder's entry names in byte order ("." and ".." left out), and the folder's identity.
struct DirListing {
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::string> names;
};
std::pair<DirListing, Error> listDirectory(const std::string& path);

// The order of a depth-first walk over folders, kept on the heap so that no depth of tree can
// exhaust the call stack: the entries of a folder entered while its parent's entries are being
// visited come next, before the rest of the parent's.
class TreeWalk {
 public:
  // Queues the entry names of a folder, in the order in which they are to be visited.
  void Enter(const std::string& dir, std::vector<std::string> names);
  // The next path (the folder joined with the entry's name); false once the walk is done.
  bool Next(std::string& path);

 private:
  struct Folder {
    std::string dir;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Folder> folders_;
};
inline Hook<int(const std::string&, struct stat&)> lookupPath{statPath};

// The plain implementations behind the hooks.
Error copyFile(const std::string& txid, const std::string& src, const std::string& dst);
Error removePath(const std::string& txid, const std::string& path);
Error renameFile(const std::string& txid, const std::string& oldPath, const std::string& newPath);
bool fileExists(const std::string& path);
Error createDirectory(const std::string& path);
std::pair<bool, Error> validateChecksum(const std::string& path, const std::string& expected,
                                        const std::string& kind);
std::string calculateChecksum(const std::string& txid, const std::string& path);
std::int64_t fileSize(const std::string& txid, const std::string& path);
std::pair<std::string, Error> getFileType(const std::string& path);

// What ValidateChecksum and CopyFile answer for one source, found by reading it once.
struct CheckedCopy {
  bool valid = false;  // ValidateChecksum's flag and error
  Error checkErr;
  Error copyErr;  // CopyFile's error; only after a passed check
};
CheckedCopy copyFileChecked(const std::string& txid, const std::string& src, const std::string& dst,
                            const std::string& expected, const std::string& kind);

// Copies the bytes of src over dst: a new dst gets src's permission bits, an existing one keeps
// its own bits and owner, and a dst that is a symbolic link stays one while the file it leads
// to is replaced. dst is replaced whole (common::base::ReplaceFile), so a copy that fails or is
// cut off leaves it as it was. Copying a file onto itself, under any name, fails and changes
// nothing.
inline Hook<Error(const std::string&, const std::string&, const std::string&)> CopyFile{copyFile};
// Checks src against the expected checksum of the named kind while copying it over dst, as
// ValidateChecksum followed by CopyFile would, but reading src once: the check's answer comes
// first (a source that cannot be opened or read fails the check), a refused source never
// reaches dst, and the copy's error counts only once the check has passed.
inline Hook<CheckedCopy(const std::string&, const std::string&, const std::string&,
                        const std::string&, const std::string&)>
    CopyFileChecked{copyFileChecked};
// Removes the path and everything under it; a missing path is logged and is no error. A
// symbolic link is removed itself, never what it leads to, also when spelled with a trailing
// "/". The removal never enters another filesystem: an entry on another device or mount below
// the path stays, with the folders that hold it, and is answered ("remove <path>: <entry> lies
// on another filesystem and is left in place").
inline Hook<Error(const std::string&, const std::string&)> RemovePath{removePath};
inline Hook<Error(const std::string&, const std::string&, const std::string&)> RenameFile{
    renameFile};
// False only when the path does not exist.
inline Hook<bool(const std::string&)> FileExists{fileExists};
// Creates the folder and its missing parents with 0777 (before the file-creation mask).
inline Hook<Error(const std::string&)> CreateDirectory{createDirectory};
// Checks the file against the expected checksum of the named kind ("MD5" when empty).
inline Hook<std::pair<bool, Error>(const std::string&, const std::string&, const std::string&)>
    ValidateChecksum{validateChecksum};
// The MD5 checksum of the file; empty on failure (logged).
inline Hook<std::string(const std::string&, const std::string&)> CalculateChecksum{
    calculateChecksum};
// The size in bytes; 0 on failure (logged).
inline Hook<std::int64_t(const std::string&, const std::string&)> FileSize{fileSize};
// "DIRECTORY", "REGULAR", or empty for any other kind.
inline Hook<std::pair<std::string, Error>(const std::string&)> GetFileType{getFileType};

// A prepared process is started, killed and waited for through these.
inline Hook<Error(process::Command&)> StartCommand{[](process::Command& c) { return c.Start(); }};
inline Hook<Error(process::Command&)> KillCommand{[](process::Command& c) { return c.Kill(); }};
inline Hook<Error(process::Command&)> WaitCommand{[](process::Command& c) { return c.Wait(); }};

// Up to max bytes of the file, from its start or from its tail. A max below zero reads
// nothing.
std::pair<std::string, Error> ReadRawFile(const std::string& txid, const std::string& path,
                                          std::int64_t max, bool fromTail);

}  // namespace fileutils

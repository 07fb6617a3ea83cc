// Small file helpers that keep the system's errno in their errors.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/base/io.h"
#include "common/base/times.h"

namespace common::base {

// The refusal of what is not a regular file, where only one is read or replaced:
// "open <path>: not a regular file".
Error NotRegularFile(const std::string& path);

// Reads the whole file; a failure is a PathError ("open", "read") with its errno.
Result<std::string> ReadWholeFile(const std::string& path);
// The same for the first limit bytes of a file that may be longer.
Result<std::string> ReadFileUpTo(const std::string& path, std::size_t limit);
// The same for a file that the caller opened as fd, read from where it stands; path names it in
// errors.
Result<std::string> ReadOpenFile(int fd, const std::string& path, std::size_t limit = SIZE_MAX);
// Writes data to the file, creating or truncating it with the given mode.
Error WriteWholeFile(const std::string& path, std::string_view data, unsigned mode = 0644);

// Writes the new content of a file being replaced, in as many pieces as it likes; its error
// ends the replace and is answered unchanged.
using ContentWriter = std::function<Error(Writer&)>;
// What ReplaceFile does with a symbolic link at the target's path.
enum class Links {
  Follow,   // the file at the end of the link's chain is replaced; the link stays
  Replace,  // the link itself gives way to the new file, which is created as a new one
};
// Replaces the file at path so that no reader ever sees it torn, also when the process dies
// half way: the content goes to a new temporary file beside the target (created exclusively,
// named "." + the target's name + "." + random hex + ".tmp"), which is synced and renamed over
// the target; the folder is synced last. An existing target keeps its permission bits and its
// owner; a new one is created with mode (less the file-creation mask). When path is a symbolic
// link, links says whether the file at the end of its chain or the link itself is replaced (the
// link is then an existing name that gives way); a device, pipe or socket is never replaced.
// Any failure
// before the rename removes the temporary file and leaves the target as it was; a failed sync
// of the folder after the rename is answered too, with the new content already in place.
// Failures are PathErrors on path ("open" up to the creation of the temporary file).
// A process killed before the rename leaves its temporary file behind: before it replaces a
// file, ReplaceFile removes that file's temporaries which are regular files (not links) and
// have not changed since this process started; a newer one may be another process's replace
// under way and stays.
// Inside a DeferredSyncs batch the syncs are made as the batch says.
Error ReplaceFile(const std::string& path, const ContentWriter& write, unsigned mode = 0644,
                  Links links = Links::Follow);
Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// The same for the entry name of the folder open as dirFd (an O_PATH descriptor will do),
// which folder names as ReplaceFile's folder would be named; path names the file in errors.
// Everything happens in that folder, whatever its path leads to meanwhile. A symbolic link at
// name is replaced itself, as with Links::Replace. name is one element: no "/", ".", "..".
Error ReplaceFileAt(int dirFd, const std::string& folder, const std::string& name,
                    const std::string& path, const ContentWriter& write, unsigned mode = 0644);
// Every write into the temporary file of ReplaceFile goes through this; tests make it fail or
// stop part way.
inline Hook<Error(int fd, std::string_view data, const std::string& name)> writeTemporary{
    [](int fd, std::string_view data, const std::string& name) {
      return WriteAll(fd, data, name);
    }};

// When this process started, by the clock that stamps files, read once as the program loads.
// Tests move it to make a temporary file count as left by an earlier process or not.
extern Hook<Time()> processStarted;

// The syncs that ReplaceFile and DeferredSyncs make: fsync of the temporary file (File) or of
// its folder (Folder), fdatasync of the temporary file (Data), syncfs (Filesystem).
enum class Sync { File, Folder, Data, Filesystem };
// Every one of them goes through this: 0, or -1 with errno set. Tests record them or make
// them fail.
int syncDescriptor(int fd, Sync kind);
inline Hook<int(int fd, Sync kind)> syncCall{syncDescriptor};

// The syncs of one unit of work, a package, made together. While a batch is alive on a
// thread, ReplaceFile on that thread makes no sync of its own for a new target: it starts the
// write-back of the temporary file, renames it, and notes the filesystem; Flush then makes
// everything durable with one syncfs per filesystem noted. Nothing that exists gives way to
// content that is not durable yet: a target that exists (a file, or a link that gives way) has
// the new data synced before the rename, and a move over an existing name flushes the batch
// first. ReplaceFile on other threads keeps its own syncs. Dropping a batch does not flush it.
// A batch belongs to the thread that made it.
//
// A write-back error is reported once per open descriptor, and only if it happened after the
// descriptor was opened. So the descriptor through which a filesystem is synced is opened
// before the batch's first change there, and once any sync of the batch fails, the batch stays
// failed: every later Flush answers that first failure.
class DeferredSyncs {
 public:
  DeferredSyncs();
  ~DeferredSyncs();
  DeferredSyncs(const DeferredSyncs&) = delete;
  DeferredSyncs& operator=(const DeferredSyncs&) = delete;

  // Flush also syncs the filesystem of the folder at path, opened now, for what changes there
  // outside the batch's sight (the files of a program that the unit runs, say).
  void Include(const std::string& path);
  // Before path is made, moved or removed: Flush syncs the filesystem of the folder whose entry
  // changes (the nearest existing folder above it, for a path still to be made) and, when path
  // is a folder, its own, where the things below it change. A folder that exists but cannot be
  // opened fails the batch.
  void Note(const std::string& path);
  // Makes everything written so far durable. Every filesystem is tried; the batch's first
  // failure is answered ("sync <path>: ..."), also by every later Flush.
  Error Flush();
  // True when something changed in the batch since the last Flush.
  bool Pending() const { return pending_; }

  // The batch of the calling thread, or none.
  static DeferredSyncs* Current();
  // For ReplaceFile, before it renames the temporary file fd (in folder) over the target:
  // notes the filesystem through fd, which was opened before the file was written, then syncs
  // fd's data when the rename replaces an existing name, or else starts its write-back. Failures
  // are PathErrors on name.
  Error BeforeRename(int fd, const std::string& folder, bool replaces, const std::string& name);
  // Before from is moved to to: notes both and, when something exists at to, flushes the batch,
  // so that what is moved is durable before what it replaces goes. Answers the flush's error.
  Error BeforeMove(const std::string& from, const std::string& to);

 private:
  struct Written {
    dev_t device;
    int fd;              // open on the filesystem since before its first change, for syncfs
    std::string folder;  // the folder first reached there, named by a failed sync
  };
  bool known(dev_t device) const;
  // Opens the folder and keeps its descriptor unless its filesystem, dev, has one.
  void watch(const std::string& folder, dev_t dev);
  // One sync through syncCall; a failure, named after where, is the batch's for good.
  Error sync(int fd, Sync kind, const std::string& where);
  // Makes err the batch's failure unless it has one; answers err.
  Error fail(Error err);

  DeferredSyncs* outer_;
  std::vector<Written> written_;  // in the order first reached
  Error failed_;
  bool pending_ = false;
};

// Notes path in the calling thread's batch, if there is one (DeferredSyncs::Note).
void NoteChange(const std::string& path);

// Creates the folder and every missing parent with mode (before the file-creation mask); an
// existing folder is no error, an existing non-folder fails with ENOTDIR ("mkdir path: ...").
// Inside a batch the folders made are noted in it.
// A path longer than the kernel accepts fails with ENAMETOOLONG before any folder is made.
Error MakeDirs(const std::string& path, unsigned mode = 0777);

}  // namespace common::base

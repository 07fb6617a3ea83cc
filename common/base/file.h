// Small file helpers that keep the system's errno in their errors.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/base/io.h"
#include "common/base/times.h"

namespace common::base {

// Reads the whole file; a failure is a PathError ("open", "read") with its errno.
Result<std::string> ReadWholeFile(const std::string& path);
// The same for the first limit bytes of a file that may be longer.
Result<std::string> ReadFileUpTo(const std::string& path, std::size_t limit);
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
// link, links says whether the file at the end of its chain or the link itself is replaced; a
// device, pipe or socket is never replaced. Any failure
// before the rename removes the temporary file and leaves the target as it was; a failed sync
// of the folder after the rename is answered too, with the new content already in place.
// Failures are PathErrors on path ("open" up to the creation of the temporary file).
// A process killed before the rename leaves its temporary file behind: before it replaces a
// file, ReplaceFile removes that file's temporaries which are regular files (not links) and
// have not changed since this process started; a newer one may be another process's replace
// under way and stays.
Error ReplaceFile(const std::string& path, const ContentWriter& write, unsigned mode = 0644,
                  Links links = Links::Follow);
Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// Every write into the temporary file of ReplaceFile goes through this; tests make it fail or
// stop part way.
inline Hook<Error(int fd, std::string_view data, const std::string& name)> writeTemporary{
    [](int fd, std::string_view data, const std::string& name) {
      return WriteAll(fd, data, name);
    }};

// When this process started, by the clock that stamps files, read once as the program loads.
// Tests move it to make a temporary file count as left by an earlier process or not.
extern Hook<Time()> processStarted;

// Creates the folder and every missing parent with mode (before the file-creation mask); an
// existing folder is no error, an existing non-folder fails with ENOTDIR ("mkdir path: ...").
// A path longer than the kernel accepts fails with ENAMETOOLONG before any folder is made.
Error MakeDirs(const std::string& path, unsigned mode = 0777);

// The absolute path, free of symbolic links and of "." and ".." elements, of what opening or
// creating path reaches, resolved as the kernel resolves it. Where path, or the end of a chain of
// links that it passes, does not exist, its folder decides: the missing element is where it
// would be made there. Other failures are PathErrors ("realpath") with their errno.
Result<std::string> RealPath(const std::string& path);

}  // namespace common::base

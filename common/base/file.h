// Small file helpers that keep the system's errno in their errors.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace common::base {

// Reads the whole file; a failure is a PathError ("open", "read") with its errno.
Result<std::string> ReadWholeFile(const std::string& path);
// Writes data to the file, creating or truncating it with the given mode.
Error WriteWholeFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// Creates the folder and every missing parent with mode (before the file-creation mask); an
// existing folder is no error, an existing non-folder fails with ENOTDIR ("mkdir path: ...").
// A path longer than the kernel accepts fails with ENAMETOOLONG before any folder is made.
Error MakeDirs(const std::string& path, unsigned mode = 0777);

}  // namespace common::base

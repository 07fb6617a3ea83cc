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

}  // namespace common::base

// Checks of a package manifest before its operations run: the operating system must not be
// one that the manifest excludes, and the installed core program must be at least the version
// that the manifest asks for. The operating-system match also serves the filters of single
// operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "src/tovrin/manifest/manifest.h"

namespace tovrin::manifest::validator {

using common::base::Error;

// The core program's executable, relative to the working directory.
inline constexpr std::string_view kAgentExecutableFolder = "../kestrum/";
inline constexpr std::string_view kAgentExecutableName = "platform-kestrum";

// An error when an entry matches the current operating system.
Error ValidateOperatingSystem(const std::vector<OS>& list);
// No error when the list is empty or an entry matches the current operating system.
Error ValideOnlyOnOS(const std::vector<OS>& list);
// Compares the core program's version with the minimum; a version that cannot be learnt
// passes.
Error validateAgentVersion(const std::string& txid, const std::string& minimum);
// The version as one number: every dot-separated part padded on the left with zeros to width
// characters, the parts joined and read as a signed 64-bit decimal number.
std::pair<std::int64_t, Error> normalize(std::string_view version, int width);

// The package-level checks.
Error validate(const std::string& txid, const PackageManifest& manifest);
inline common::base::Hook<Error(const std::string&, const PackageManifest&)> Validate{validate};

}  // namespace tovrin::manifest::validator

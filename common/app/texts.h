// The texts that the command-line frame and the version record print.
#pragma once

namespace common::app::texts {

inline constexpr char kVersionCommand[] = "Version";
inline constexpr char kVersionUsage[] = "Binary Version Information";
inline constexpr char kVersionFlagLine[] = "%v version %v\n";
inline constexpr char kSymanticVersion[] = "%v.%v.%v.%v";

// The frame's own help, options and errors.
inline constexpr char kHelpCommand[] = "help";
inline constexpr char kHelpAlias[] = "h";
inline constexpr char kHelpUsage[] = "Show this help";
inline constexpr char kVersionFlagUsage[] = "Print the version";
inline constexpr char kUnknownOption[] = "unknown option %s";
inline constexpr char kBadBuildDate[] = "cannot read the build date \"%s\"";

}  // namespace common::app::texts

// The texts that the logger package writes or reports.
#pragma once

namespace common::runtime::logger::texts {

inline constexpr char kAlreadyInitialized[] =
    "LoggerAlreadyInitialized for name :: %s and File :: %s";
inline constexpr char kNoSuchLogger[] = "logger with Name: %s does not exist";
inline constexpr char kDiscardLoggerName[] = "Discard-Logger";
inline constexpr char kTextFormat[] = "Text";
inline constexpr char kJsonFormat[] = "JSON";
inline constexpr char kDefaultFiller[] = "-";
// The location column of a line whose source location cannot be found, without its colon.
inline constexpr char kUnknownLocation[] = "????:0";

// The rotating file writer.
inline constexpr char kWriteTooLong[] = "write length %d exceeds maximum file size %d";
inline constexpr char kCompressFailed[] = "compress %s: %s";

// The JSON line writer's report of an output it could not write to.
inline constexpr char kJsonWriteFailed[] = "%s write error: %v\n";

}  // namespace common::runtime::logger::texts

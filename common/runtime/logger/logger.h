// Named loggers. A logger is made from a Config, kept in a process-wide registry under its
// name and used through Log. Loggers are never removed; Update reconfigures one in place, so
// every holder sees the new settings at once.
//
//   auto [log, err] = logger::Create(cfg);   // fails when the name is taken
//   logger::Update(cfg);                      // never fails for a registered name
//   logger::Get()->Info(txid, "Started");
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/base/record.h"
#include "common/json/value.h"
#include "common/runtime/logger/event.h"
#include "common/runtime/logger/level.h"
#include "common/runtime/logger/log.h"
#include "common/runtime/logger/rotating.h"
#include "common/runtime/util/util.h"

namespace common::runtime::logger {

// "JSON" selects JSON lines; anything else selects text lines.
using LogFormat = std::string;

// The settings of one logger; a JSON key that is absent leaves its field at zero. Every field
// has an initializer so that designated initializers may name only some.
struct Config {
  std::string Name{};      // registry name; empty means the process name
  std::string FileName{};  // log file for FILE; empty means the file name rule
  int MaxSize = 0;         // megabytes after which the file is rotated; 0 or less means 20
  int MaxAge = 0;          // days after which old files are removed; 0 or less means 30
  int MaxBackups = 0;      // old files kept; 0 or less means 5
  std::string ServiceName{};
  std::string ServiceVersion{};
  std::string ServiceOwner{};
  std::string CommitSHA{};
  std::string BuildNumber{};
  std::string BuildVersion{};
  std::string CurrentEnvironment{};
  std::string Filler{};  // host column when the host name cannot be read; empty means "-"
  logger::LogLevel LogLevel{};
  logger::Destination Destination{};
  logger::LogFormat LogFormat{};
  int RelativeCallDepth = 0;  // further calls outward for the source location, when above 0

  Config Clone() const { return *this; }
  // The log file path. When FileName is empty: an empty Name becomes the process name, and
  // the path is the executable folder joined with the process name (or the process name, "-"
  // and Name without blanks when they differ) and ".log", stored in FileName.
  std::string fileName();
};
TOVRIN_RECORD(Config, field("Name", &Config::Name, "name"),
              field("FileName", &Config::FileName, "filename"),
              field("MaxSize", &Config::MaxSize, "maxsize"),
              field("MaxAge", &Config::MaxAge, "maxage"),
              field("MaxBackups", &Config::MaxBackups, "maxbackups"),
              field("ServiceName", &Config::ServiceName, "servicename"),
              field("ServiceVersion", &Config::ServiceVersion, "serviceversion"),
              field("ServiceOwner", &Config::ServiceOwner, "serviceowner"),
              field("CommitSHA", &Config::CommitSHA, "commitid"),
              field("BuildNumber", &Config::BuildNumber, "buildnumber"),
              field("BuildVersion", &Config::BuildVersion, "buildversion"),
              field("CurrentEnvironment", &Config::CurrentEnvironment, "environment"),
              field("Filler", &Config::Filler, "filler"),
              field("LogLevel", &Config::LogLevel, "logLevel"),
              field("Destination", &Config::Destination, "destination"),
              field("LogFormat", &Config::LogFormat, "format"),
              field("RelativeCallDepth", &Config::RelativeCallDepth, "RelativeCallDepth"));

// Makes and registers a logger on a copy of cfg. When the name is taken, the registered logger
// comes back unchanged together with the error "LoggerAlreadyInitialized ...".
std::pair<std::shared_ptr<Log>, base::Error> Create(const Config& cfg);
// Replaces the settings of the registered logger of that name and opens its output again; for
// an unregistered name, what Create gives.
std::pair<std::shared_ptr<Log>, base::Error> Update(const Config& cfg);
// The registered logger of that name (empty means the process name). The process's own logger
// is made with the default settings when missing; any other missing name is the caller's fault
// and throws std::logic_error.
std::shared_ptr<Log> GetViaName(std::string_view name);

// Makes the writer of destination FILE; tests replace it.
std::shared_ptr<base::WriteCloser> newRotatingFile(const RotatingFileOptions& options);
inline base::Hook<std::shared_ptr<base::WriteCloser>(const RotatingFileOptions&)> openLogFile{
    newRotatingFile};

// The host column of a new logger: the host name, or def when it cannot be read.
inline base::Hook<std::string(std::string_view)> hostname{util::Hostname};

// One extra value that JSON lines carry under its key.
struct eventData {
  std::string key;
  json::Value value;
};

// The logger behind Log.
class loggerImpl final : public Log {
 public:
  struct State;
  explicit loggerImpl(std::shared_ptr<const State> state);

  bool Enabled(Level level) const override;
  void Write(Level level, std::string_view txid, std::string_view message,
             const std::source_location& where, int extraDepth) override;
  void WriteC(Level level, const contextutil::Context& ctx, std::string_view message,
              const std::source_location& where) override;
  void LogEvent(const contextutil::Context& ctx, const logger::Event& event,
                std::source_location where = std::source_location::current()) override;
  logger::LogLevel LogLevel() const override;
  std::shared_ptr<base::WriteCloser> GetWriter() override;
  void SetWriter(std::shared_ptr<base::Writer> w) override;
  base::Error Sync() override;
  std::shared_ptr<Log> With(const std::vector<std::shared_ptr<const Option>>& options) override;

  // The logger's settings as they stand.
  Config config() const;
  // The text of the host column, fixed when the logger was made.
  std::string hostName() const;
  // For options: the extra value and the context of JSON lines.
  void setData(eventData data);
  void setContext(contextutil::Context ctx);

  // Replaces the settings and opens the output again.
  void reconfigure(Config cfg);

 private:
  void publish(std::shared_ptr<const State> next);
  std::optional<std::string> locate(const State& s, const std::source_location& where,
                                    int extraDepth) const;
  void writeJson(const State& s, Level level, const Resource& resource, std::string_view message,
                 const std::optional<std::string>& location);

  std::atomic<std::shared_ptr<const State>> state_;
  std::mutex mutex_;  // held while the output is replaced
};

}  // namespace common::runtime::logger

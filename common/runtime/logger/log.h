// The interface through which every part of the system writes its log.
//
//   log->Info(txid, "Processing %s", name);
//   log->Error(txid, "TQFileDeleteError", " : file %s does not exist", path);
//
// Error and Fatal put the code and one blank in front of the format before formatting; a
// percent sign inside the code is kept as it is. A line whose level the logger filters out
// formats nothing. The source location of a line is the statement that called the logger.
// No operation ends the process, Fatal included.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/fmt.h"
#include "common/base/io.h"
#include "common/contextutil/contextutil.h"
#include "common/runtime/logger/event.h"
#include "common/runtime/logger/level.h"

namespace common::runtime::logger {

// The rank of a line's level; the same numbers as the orders of the LogLevel values.
enum class Level { Off = 0, Fatal = 10, Error = 20, Warn = 30, Info = 40, Debug = 50, Trace = 60 };

// The LogLevel value of a rank.
constexpr LogLevel levelOf(Level level) {
  switch (level) {
    case Level::Off:
      return OFF;
    case Level::Fatal:
      return FATAL;
    case Level::Error:
      return ERROR;
    case Level::Warn:
      return WARN;
    case Level::Info:
      return INFO;
    case Level::Debug:
      return DEBUG;
    case Level::Trace:
      return TRACE;
  }
  return INFO;
}

// A format together with the location of the statement that passed it.
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& text, std::source_location where = std::source_location::current())  // NOLINT
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

class loggerImpl;

// Changes a logger made by With.
class Option {
 public:
  virtual ~Option() = default;
  virtual void apply(loggerImpl& logger) const = 0;
};

class Log : public std::enable_shared_from_this<Log> {
 public:
  virtual ~Log() = default;

  template <class... A>
  void Trace(std::string_view txid, Format f, const A&... args) {
    emit(Level::Trace, txid, 0, {}, f, args...);
  }
  template <class... A>
  void Debug(std::string_view txid, Format f, const A&... args) {
    emit(Level::Debug, txid, 0, {}, f, args...);
  }
  template <class... A>
  void Info(std::string_view txid, Format f, const A&... args) {
    emit(Level::Info, txid, 0, {}, f, args...);
  }
  template <class... A>
  void Warn(std::string_view txid, Format f, const A&... args) {
    emit(Level::Warn, txid, 0, {}, f, args...);
  }
  template <class... A>
  void Error(std::string_view txid, std::string_view code, Format f, const A&... args) {
    emit(Level::Error, txid, 0, code, f, args...);
  }
  template <class... A>
  void Fatal(std::string_view txid, std::string_view code, Format f, const A&... args) {
    emit(Level::Fatal, txid, 0, code, f, args...);
  }

  // The same with the location taken `depth` calls further out.
  template <class... A>
  void TraceWithLevel(std::string_view txid, int depth, Format f, const A&... args) {
    emit(Level::Trace, txid, depth, {}, f, args...);
  }
  template <class... A>
  void DebugWithLevel(std::string_view txid, int depth, Format f, const A&... args) {
    emit(Level::Debug, txid, depth, {}, f, args...);
  }
  template <class... A>
  void InfoWithLevel(std::string_view txid, int depth, Format f, const A&... args) {
    emit(Level::Info, txid, depth, {}, f, args...);
  }
  template <class... A>
  void WarnWithLevel(std::string_view txid, int depth, Format f, const A&... args) {
    emit(Level::Warn, txid, depth, {}, f, args...);
  }
  template <class... A>
  void ErrorWithLevel(std::string_view txid, int depth, std::string_view code, Format f,
                      const A&... args) {
    emit(Level::Error, txid, depth, code, f, args...);
  }
  template <class... A>
  void FatalWithLevel(std::string_view txid, int depth, std::string_view code, Format f,
                      const A&... args) {
    emit(Level::Fatal, txid, depth, code, f, args...);
  }

  // The same with the request identifiers taken from a context; text lines show an empty
  // transaction id.
  template <class... A>
  void TraceC(const contextutil::Context& ctx, Format f, const A&... args) {
    emitC(Level::Trace, ctx, {}, f, args...);
  }
  template <class... A>
  void DebugC(const contextutil::Context& ctx, Format f, const A&... args) {
    emitC(Level::Debug, ctx, {}, f, args...);
  }
  template <class... A>
  void InfoC(const contextutil::Context& ctx, Format f, const A&... args) {
    emitC(Level::Info, ctx, {}, f, args...);
  }
  template <class... A>
  void WarnC(const contextutil::Context& ctx, Format f, const A&... args) {
    emitC(Level::Warn, ctx, {}, f, args...);
  }
  template <class... A>
  void ErrorC(const contextutil::Context& ctx, std::string_view code, Format f, const A&... args) {
    emitC(Level::Error, ctx, code, f, args...);
  }
  template <class... A>
  void FatalC(const contextutil::Context& ctx, std::string_view code, Format f, const A&... args) {
    emitC(Level::Fatal, ctx, code, f, args...);
  }

  // True when a line of this level is written.
  virtual bool Enabled(Level level) const = 0;
  // Writes one formatted line.
  virtual void Write(Level level, std::string_view txid, std::string_view message,
                     const std::source_location& where, int extraDepth) = 0;
  // Writes one formatted line with the identifiers of a context.
  virtual void WriteC(Level level, const contextutil::Context& ctx, std::string_view message,
                      const std::source_location& where) {
    (void)ctx;
    Write(level, "", message, where, 0);
  }

  // Writes an event whatever the level.
  virtual void LogEvent(const contextutil::Context& ctx, const logger::Event& event,
                        std::source_location where = std::source_location::current()) {
    (void)ctx, (void)event, (void)where;
  }
  // The configured level; INFO when unset.
  virtual logger::LogLevel LogLevel() const { return INFO; }
  // The current output of text lines.
  virtual std::shared_ptr<base::WriteCloser> GetWriter() { return nullptr; }
  // Closes the current output; text lines go to w from then on, and w is never closed.
  virtual void SetWriter(std::shared_ptr<base::Writer> w) { (void)w; }
  // Flushes what the logger holds back.
  virtual base::Error Sync() { return base::Error(); }
  // An unregistered copy of the logger with each option applied in order.
  virtual std::shared_ptr<Log> With(const std::vector<std::shared_ptr<const Option>>& options) {
    (void)options;
    return shared_from_this();
  }

 private:
  // The code joins the format but is never read as one.
  static std::string joinCode(Level level, std::string_view code, std::string_view format) {
    std::string out;
    if (!code.empty() || level == Level::Error || level == Level::Fatal) {
      for (char c : code) {
        out += c;
        if (c == '%') out += '%';
      }
      out += ' ';
    }
    out += format;
    return out;
  }

  template <class... A>
  void emit(Level level, std::string_view txid, int depth, std::string_view code, const Format& f,
            const A&... args) {
    if (!Enabled(level)) return;
    Write(level, txid, base::Sprintf(joinCode(level, code, f.text), args...), f.where, depth);
  }

  template <class... A>
  void emitC(Level level, const contextutil::Context& ctx, std::string_view code, const Format& f,
             const A&... args) {
    if (!Enabled(level)) return;
    WriteC(level, ctx, base::Sprintf(joinCode(level, code, f.text), args...), f.where);
  }
};

// The program's logger (the logger registered under the process name); made with the default
// settings when nothing registered it yet.
std::shared_ptr<Log> Get();
// A logger that writes nothing; it is not registered and may be used before start-up.
std::shared_ptr<Log> Discard();

}  // namespace common::runtime::logger

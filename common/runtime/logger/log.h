// The interface through which every part of the system writes its log.
//
//   log->Info(txid, "Processing %s", name);
//   log->Error(txid, "TQFileDeleteError", " : file %s does not exist", path);
//
// Error and Fatal put the code and one blank in front of the format before formatting; a
// percent sign inside the code is kept as it is. A line whose level the logger filters out
// formats nothing. The source location of a line is the statement that called the logger.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "common/base/fmt.h"

namespace common::runtime::logger {

enum class Level { Off = 0, Fatal = 10, Error = 20, Warn = 30, Info = 40, Debug = 50, Trace = 60 };

// A format together with the location of the statement that passed it.
struct Format {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Format(const S& text, std::source_location where = std::source_location::current())  // NOLINT
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

class Log {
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
  void InfoWithLevel(std::string_view txid, int depth, Format f, const A&... args) {
    emit(Level::Info, txid, depth, {}, f, args...);
  }
  template <class... A>
  void DebugWithLevel(std::string_view txid, int depth, Format f, const A&... args) {
    emit(Level::Debug, txid, depth, {}, f, args...);
  }
  template <class... A>
  void ErrorWithLevel(std::string_view txid, int depth, std::string_view code, Format f,
                      const A&... args) {
    emit(Level::Error, txid, depth, code, f, args...);
  }

  // True when a line of this level is written.
  virtual bool Enabled(Level level) const = 0;
  // Writes one formatted line.
  virtual void Write(Level level, std::string_view txid, std::string_view message,
                     const std::source_location& where, int extraDepth) = 0;

 private:
  template <class... A>
  void emit(Level level, std::string_view txid, int depth, std::string_view code, const Format& f,
            const A&... args) {
    if (!Enabled(level)) return;
    std::string format;
    if (!code.empty() || level == Level::Error || level == Level::Fatal) {
      // The code joins the format but is never read as one.
      for (char c : code) {
        format += c;
        if (c == '%') format += '%';
      }
      format += ' ';
    }
    format += f.text;
    Write(level, txid, base::Sprintf(format, args...), f.where, depth);
  }
};

// The program's logger (the logger registered under the process name).
std::shared_ptr<Log> Get();
// A logger that writes nothing and is not registered.
std::shared_ptr<Log> Discard();

}  // namespace common::runtime::logger

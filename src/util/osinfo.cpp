/*
 * Reads the operating system's name and version from an os-release style file of KEY=value lines
 * and keeps the result for the process. OSInfoKeeper runs its reader once under std::call_once. A
 * reader that throws leaves an empty OS value and one logged error with the stack. processOSInfo
 * holds a single keeper reading osReleasePath, so the file is read at most once.
 */
#include <exception>

#include "common/base/file.h"
#include "common/exception/exception.h"
#include "src/util/globals.h"
#include "src/util/util.h"

namespace util {

namespace {

constexpr std::string_view kRecoveredCode = "GetOSInfo errpr";
constexpr std::string_view kRecovered = "%s : Recovered Error : %v - Stack Trace : %v";

// A value as the file writes it: bare, or in double quotes with backslash escapes, or in
// single quotes taken literally.
std::string unquote(std::string_view v) {
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A backslash in the last position has nothing after it and is kept as it is.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

tovrin::manifest::OS ReadOSInfo(const std::string& path) {
  // An unreadable file answers this default, and only Name and Version are overwritten below.
  tovrin::manifest::OS os{"", "linux", ""};
  auto data = common::base::ReadWholeFile(path);
  if (!data) return os;
  std::string_view rest = *data;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Lines without '=' are skipped. Keys are compared exactly, with no trimming, and a key that
    // appears again later overwrites the earlier value.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (key == "PRETTY_NAME") os.Name = unquote(line.substr(eq + 1));
    if (key == "VERSION_ID") os.Version = unquote(line.substr(eq + 1));
  }
  return os;
}

tovrin::manifest::OS OSInfoKeeper::Get() {
  std::call_once(once_, [this] {
    std::string failure;
    try {
      kept_ = read_();
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    // After a throw the kept value is a default-constructed OS, not the "linux" default that
    // ReadOSInfo starts from.
    kept_ = tovrin::manifest::OS{};
    processLogger->Error("", kRecoveredCode, kRecovered, kRecoveredCode, failure,
                         common::exception::CurrentStack());
  });
  return kept_;
}

tovrin::manifest::OS processOSInfo() {
  // A function-local static, so the keeper is built once even when several threads call at the
  // same time.
  static OSInfoKeeper keeper([] { return ReadOSInfo(osReleasePath); });
  return keeper.Get();
}

}  // namespace util

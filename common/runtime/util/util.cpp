/*
 * Reads the process's argument list from /proc/self/cmdline and the host name from gethostname.
 * The process name and start folder are derived from argument 0 through the Args hook, and the
 * host name is served through one process-wide cache.
 */
#include "common/runtime/util/util.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/base/file.h"
#include "common/base/path.h"

namespace common::runtime::util {

// /proc/self/cmdline holds each argument followed by a NUL, so "a\0b\0" splits into "a" and "b";
// an unreadable file gives an empty list.
std::vector<std::string> readArgs() {
  std::vector<std::string> args;
  auto data = base::ReadWholeFile("/proc/self/cmdline");
  if (!data) return args;
  std::string_view rest = *data;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) end = rest.size();
    args.emplace_back(rest.substr(0, end));
    // A last piece without a NUL empties rest instead of skipping past its end.
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
  }
  return args;
}

base::Result<std::string> readHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer, with a size passed one short, keeps a terminating NUL even when the name is
  // cut.
  if (::gethostname(name, sizeof name - 1) != 0) {
    return std::unexpected(base::Error::Errorf("hostname: %s", base::ErrnoText(errno)));
  }
  return std::string(name);
}

std::string ProcessName() {
  auto args = Args();
  if (args.empty()) return "";
  return base::path::Base(args[0]);
}

std::string InvocationPath() {
  auto args = Args();
  if (args.empty()) return "";
  return base::path::Dir(args[0]);
}

std::string HostnameCache::Get(std::string_view def) {
  std::lock_guard<std::mutex> guard(lock_);
  // Only a successful lookup is kept; a failure returns def and the next call asks again, all
  // under the lock.
  if (known_) return *known_;
  auto name = lookupHostname();
  if (!name) return std::string(def);
  known_ = *name;
  return *known_;
}

std::string Hostname(std::string_view def) {
  // Never destroyed: the signal task may log while the process ends.
  static auto* cache = new HostnameCache;
  return cache->Get(def);
}

}  // namespace common::runtime::util

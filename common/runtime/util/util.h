// Facts about the running process: its name, the folder it was started from and the machine's
// host name.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/hook.h"

namespace common::runtime::util {

// The process's argument list as it was started; tests replace it.
std::vector<std::string> readArgs();
inline base::Hook<std::vector<std::string>()> Args{readArgs};

// Asks the operating system for the host name; tests replace it.
base::Result<std::string> readHostname();
inline base::Hook<base::Result<std::string>()> lookupHostname{readHostname};

// The last element of argument 0, as the command line has it ("" without argument 0).
std::string ProcessName();
// Argument 0 without its last element, not made absolute; "." when it has no folder part.
std::string InvocationPath();
// Keeps the first host name that lookupHostname gives; while none could be read, each call
// asks again and returns def.
class HostnameCache {
 public:
  std::string Get(std::string_view def);

 private:
  std::mutex lock_;
  std::optional<std::string> known_;
};

// The machine's host name, through one cache for the whole process.
std::string Hostname(std::string_view def);

}  // namespace common::runtime::util

// The machine's service manager, driven through its own tool: systemctl when systemd runs as
// the init, else Upstart's initctl, else the SysV init scripts. A service name reaches a tool
// only as one argument, never through a shell.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/hook.h"

namespace common::servicemanager::platform {

using base::Error;

enum class Status { Unknown = 0, Running = 1, Stopped = 2 };

// What a tool run gave: its exit status (-1 when it did not exit normally) and its output.
struct ToolResult {
  int exitCode = -1;
  std::string output;
};

// How long one tool run may take before it is killed.
inline constexpr std::chrono::minutes kToolTimeout{5};

// Runs a tool with an argument vector through the process runner; an error only when it could
// not be run to its end.
base::Result<ToolResult> runProcess(const std::string& tool, const std::vector<std::string>& args);
inline base::Hook<base::Result<ToolResult>(const std::string&, const std::vector<std::string>&)>
    runTool{runProcess};

class Library {
 public:
  virtual ~Library() = default;
  virtual base::Result<Status> StatusOf(const std::string& name) = 0;
  virtual Error Start(const std::string& name) = 0;
  virtual Error Stop(const std::string& name) = 0;
};

// Where the machine's markers and tools lie; tests point them at a private tree.
struct Paths {
  std::string systemdRunDir = "/run/systemd/system";
  std::string systemctl = "/bin/systemctl";
  std::string initctl = "/sbin/initctl";
  std::string initDir = "/etc/init.d";
};
inline Paths paths;

// The library for this machine, chosen anew on every call.
std::unique_ptr<Library> ForMachine();

// True for a name that may name a service: not empty, not "." or "..", no "/", not starting
// with "-".
bool SafeName(const std::string& name);

}  // namespace common::servicemanager::platform

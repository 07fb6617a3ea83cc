/*
 * Each Library runs one service manager's tool through the runTool hook and turns its exit status
 * or output into a Status. Systemd reads the properties printed by systemctl show, Upstart the
 * text of initctl status, and SysV the exit code of the init script's status action. run and
 * toolFailed apply one rule: a non-zero exit becomes an error naming the command, its status and
 * its trimmed output. ForMachine probes the machine on each call, and runProcess turns the process
 * runner's outcome into a ToolResult, so exit codes reach callers as values rather than errors.
 */
#include "common/servicemanager/platform/library.h"

#include <sys/stat.h>

#include "common/base/strings.h"
#include "common/process/process.h"

namespace common::servicemanager::platform {

namespace {

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error toolFailed(const std::string& tool, const std::vector<std::string>& args,
                 const ToolResult& r) {
  // The command text joins the tool and its arguments with single spaces, e.g. "/bin/systemctl
  // stop -- x.service".
  std::string cmd = tool;
  for (const std::string& a : args) cmd += " " + a;
  return Error::Errorf("%s failed with exit status %d: %s", cmd, r.exitCode,
                       std::string(base::TrimSpace(r.output)));
}

Error run(const std::string& tool, const std::vector<std::string>& args) {
  auto r = runTool(tool, args);
  // A tool that could not be run keeps the runner's own error.
  if (!r) return r.error();
  if (r->exitCode != 0) return toolFailed(tool, args, *r);
  return Error();
}

class Systemd : public Library {
 public:
  base::Result<Status> StatusOf(const std::string& name) override {
    // "--" ends systemctl's options, so a unit name beginning with "-" is not read as an option.
    std::vector<std::string> args{"show", "--property=LoadState,ActiveState", "--", unit(name)};
    auto r = runTool(paths.systemctl, args);
    if (!r) return std::unexpected(r.error());
    if (r->exitCode != 0) return std::unexpected(toolFailed(paths.systemctl, args, *r));
    std::string load, active;
    std::string_view out = r->output;
    while (!out.empty()) {
      // Lines come as Property=value; a last line without a newline gives npos, so substr takes
      // the rest and out is emptied.
      std::size_t nl = out.find('\n');
      std::string_view line = out.substr(0, nl);
      out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
      // 10 and 12 are the lengths of "LoadState=" and "ActiveState=".
      if (base::HasPrefix(line, "LoadState=")) load = base::TrimSpace(line.substr(10));
      if (base::HasPrefix(line, "ActiveState=")) active = base::TrimSpace(line.substr(12));
    }
    // A missing LoadState line counts as not installed, the same as not-found.
    if (load == "not-found" || load.empty())
      return std::unexpected(Error::New("the service is not installed"));
    // "reloading" counts as running; any other state, such as activating, gives Unknown.
    if (active == "active" || active == "reloading") return Status::Running;
    if (active == "inactive" || active == "failed") return Status::Stopped;
    return Status::Unknown;
  }
  Error Start(const std::string& name) override {
    return run(paths.systemctl, {"start", "--", unit(name)});
  }
  Error Stop(const std::string& name) override {
    return run(paths.systemctl, {"stop", "--", unit(name)});
  }

 private:
  static std::string unit(const std::string& name) {
    // "web" becomes "web.service"; a name already ending in ".service" is kept as it is.
    return base::HasSuffix(name, ".service") ? name : name + ".service";
  }
};

class Upstart : public Library {
 public:
  base::Result<Status> StatusOf(const std::string& name) override {
    std::vector<std::string> args{"status", name};
    auto r = runTool(paths.initctl, args);
    if (!r) return std::unexpected(r.error());
    if (r->exitCode != 0) return std::unexpected(toolFailed(paths.initctl, args, *r));
    // "name start/running, process 123" or "name stop/waiting"
    if (base::Contains(r->output, "start/running")) return Status::Running;
    if (base::Contains(r->output, "stop/waiting")) return Status::Stopped;
    return Status::Unknown;
  }
  Error Start(const std::string& name) override { return run(paths.initctl, {"start", name}); }
  Error Stop(const std::string& name) override { return run(paths.initctl, {"stop", name}); }
};

class SysV : public Library {
 public:
  base::Result<Status> StatusOf(const std::string& name) override {
    std::string script = paths.initDir + "/" + name;
    // Without the script there is nothing to ask, so the service counts as not installed.
    if (!isFile(script)) return std::unexpected(Error::New("the service is not installed"));
    // A non-zero exit is not an error here, since the status action reports through its exit code.
    auto r = runTool(script, {"status"});
    if (!r) return std::unexpected(r.error());
    // The exit codes of an init script's status action: 0 running, 1 to 3 not running.
    if (r->exitCode == 0) return Status::Running;
    // Exit codes of 4 and above give Unknown.
    if (r->exitCode >= 1 && r->exitCode <= 3) return Status::Stopped;
    return Status::Unknown;
  }
  Error Start(const std::string& name) override {
    return run(paths.initDir + "/" + name, {"start"});
  }
  Error Stop(const std::string& name) override { return run(paths.initDir + "/" + name, {"stop"}); }
};

bool upstartRuns() {
  // The tool must be present and must print a version text naming upstart, so another init's
  // initctl does not select Upstart.
  if (!isFile(paths.initctl)) return false;
  auto r = runTool(paths.initctl, {"--version"});
  return r && r->exitCode == 0 && base::Contains(r->output, "upstart");
}

}  // namespace

base::Result<ToolResult> runProcess(const std::string& tool, const std::vector<std::string>& args) {
  process::Command cmd(tool, args);
  process::Output out;
  Error err = process::Run(cmd, out, process::RunOptions{.timeout = kToolTimeout});
  // Only standard output is kept.
  if (!err) return ToolResult{0, out.Stdout};
  // A tool that exited with a non-negative status becomes a ToolResult; anything else stays an
  // error.
  if (const auto* exit = err.As<process::ExitError>(); exit && exit->ExitCode() >= 0) {
    return ToolResult{exit->ExitCode(), out.Stdout};
  }
  return std::unexpected(err);
}

bool SafeName(const std::string& name) {
  // Rejecting "/", "." and ".." keeps a name from changing the path built under initDir, and a
  // leading "-" keeps a tool from taking the name as an option.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.front() != '-';
}

std::unique_ptr<Library> ForMachine() {
  // The order matters: a systemd run folder wins, Upstart needs an initctl that reports upstart,
  // and SysV is the fallback with no check.
  if (isDir(paths.systemdRunDir)) return std::make_unique<Systemd>();
  if (upstartRuns()) return std::make_unique<Upstart>();
  return std::make_unique<SysV>();
}

}  // namespace common::servicemanager::platform

// The one way this system starts other programs.
//
//   process::Command cmd("/usr/bin/systemctl", {"is-active", name});
//   process::Output out;
//   Error err = process::Run(cmd, out, {.timeout = 1s});
//
// A program is started with posix_spawn from an argument vector, never through a shell. Every
// descriptor the runner makes is close-on-exec, so nothing leaks into other children; the
// child starts with an empty signal mask and default signal dispositions. Kill never reaches
// a process that was already reaped, so a reused process id is never signalled, and Kill may
// be called while another thread waits in Wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/io.h"

namespace common::process {

using base::Error;
using base::Result;

struct Output;
struct RunOptions;
class Command;
Error Run(Command& cmd, Output& out, const RunOptions& options);

// Where a standard stream of the child goes when no pipe is asked for.
enum class Stdio { Null, Inherit };

// The parent's end of a pipe to a child's standard stream. Close is safe while another thread
// is blocked in Read or Write on it: the descriptor is released when that call returns, so its
// number is never reused under a running call.
class Pipe : public base::Reader, public base::Writer {
 public:
  Pipe(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~Pipe() override;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Error Write(std::string_view data) override;
  // Closes this end; a second Close is no error.
  Error Close();
  // Bounds the waits of every later Read and Write by the clock (common::base::Now): past the
  // deadline they fail with an error that Is base::ErrDeadlineExceeded. This end becomes
  // non-blocking; the child's end is not touched.
  Error SetDeadline(base::Deadline deadline);

 private:
  friend Error Run(Command& cmd, Output& out, const RunOptions& options);
  int acquire(base::Deadline* deadline = nullptr);
  void release();

  std::mutex mu_;
  int fd_;
  int users_ = 0;
  bool closed_ = false;
  base::Deadline deadline_;
  std::string name_;
};

// How a process ended, as an error: "exit status 3" or "signal: killed".
class ExitError : public base::ErrorDetail {
 public:
  ExitError(int code, int signal) : code_(code), signal_(signal) {}
  std::string message() const override;
  // The exit status, or -1 when a signal ended the process.
  int ExitCode() const { return code_; }
  int Signal() const { return signal_; }

 private:
  int code_;
  int signal_;
};

// Kill or Wait on a process that has already been reaped.
extern const Error ErrProcessDone;
// Run stopped the program at its time-out.
extern const Error ErrTimeout;
// Run stopped the program when a captured stream passed maxOutput (with overflowFails).
extern const Error ErrOutputTooLarge;

// A program to run: prepare the fields, ask for pipes, then Start, and Wait or Kill. A started
// process that is never waited for is reaped only when this program ends.
class Command {
 public:
  explicit Command(std::string path, std::vector<std::string> args = {})
      : Path(std::move(path)), Args(std::move(args)) {}
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The program; never looked up in PATH (see LookPath). A relative path is taken from the
  // caller's working folder, also when Dir is set.
  std::string Path;
  // The arguments after the program's own name.
  std::vector<std::string> Args;
  // The child's working folder; empty keeps the caller's.
  std::string Dir;
  // The child's environment as NAME=value entries; absent: the caller's at Start.
  std::optional<std::vector<std::string>> Env;
  // Streams without a pipe read from or write to the null device, or are inherited.
  Stdio Stdin = Stdio::Null;
  Stdio Stdout = Stdio::Null;
  Stdio Stderr = Stdio::Null;

  // Pipes to the child's standard streams; ask before Start. The caller owns the ends.
  Result<std::shared_ptr<Pipe>> StdinPipe();
  Result<std::shared_ptr<Pipe>> StdoutPipe();
  Result<std::shared_ptr<Pipe>> StderrPipe();

  // Starts the program once.
  Error Start();
  // Waits for the end of the program and reaps it. No error for exit status 0, an ExitError
  // for any other end, ErrProcessDone when it was already waited for.
  Error Wait();
  // Sends SIGKILL; ErrProcessDone once the process has been reaped.
  Error Kill();
  // Sends a signal; the same rules as Kill.
  Error Signal(int sig);

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // A descriptor that becomes readable when the process ends; -1 when unavailable.
  int ExitDescriptor() const { return pidfd_; }
  // Whether the process has ended, without reaping it.
  bool Exited() const;
  // Whether Wait has reaped the process.
  bool Reaped() const;
  // The peak resident memory of the process in KiB, once it has been waited for.
  long MaxResidentKiB() const;

 private:
  Result<std::shared_ptr<Pipe>> makePipe(int stream);

  int childFd_[3] = {-1, -1, -1};
  pid_t pid_ = 0;
  int pidfd_ = -1;
  mutable std::mutex mu_;
  bool reaped_ = false;
  bool waiting_ = false;
  long maxRss_ = 0;
};

struct RunOptions {
  // Kill the program when it has not ended this long after its start; the clock is
  // common::base::Now. The limit also bounds the collection of its output.
  std::optional<std::chrono::nanoseconds> timeout;
  bool captureStdout = true;
  bool captureStderr = false;
  // Bytes kept of each captured stream; the rest is read and dropped.
  std::size_t maxOutput = 1 << 20;
  // Output past maxOutput is a failure instead: the program is killed at once and Run
  // returns ErrOutputTooLarge (wrapped), so that no cut text passes for the whole.
  bool overflowFails = false;
};

struct Output {
  std::string Stdout;
  std::string Stderr;
};

// Starts cmd, collects what options ask for and waits for its end. Collection stops when
// the program ends, even when a child of it still holds the streams open. The error is the
// start error, the program's ExitError, ErrTimeout (wrapped) after the kill at the time-out,
// or ErrOutputTooLarge (wrapped); out holds what was collected in every case.
Error Run(Command& cmd, Output& out, const RunOptions& options);
inline Error Run(Command& cmd, Output& out) {
  return Run(cmd, out, RunOptions{});
}

// The first executable file called name in the folders of PATH; a name with a "/" is taken
// as it is.
Result<std::string> LookPath(std::string_view name);

}  // namespace common::process

/*
 * Starts a program as a child process, with optional pipes to its standard streams, then waits for
 * it, signals it and reports how it ended. Run builds on this to capture output under a time-out
 * and an output cap. Pipe child ends collect in childFd_ until Start hands them to posix_spawn and
 * closes them. Wait, Signal and Exited share pid_, reaped_ and pidfd_ under mu_. Each Pipe wraps
 * the parent's end and counts its running calls, so that a Close during a read or write defers the
 * close to the last of them. LookPath resolves a bare program name through PATH.
 */
#include "common/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// This glibc's header lacks C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/base/path.h"
#include "common/base/times.h"

// The child inherits this environment when Command::Env is not set.
extern char** environ;

namespace common::process {

const Error ErrProcessDone = Error::New("process already finished");
// Run wraps these two with %w.
const Error ErrTimeout = Error::New("process killed at its time-out");
const Error ErrOutputTooLarge = Error::New("process output too large");

namespace {

// Indexed by stream number: 0, 1 or 2.
const char* const kStreamNames[3] = {"stdin", "stdout", "stderr"};

// Moves a descriptor above the standard streams, so that setting up one stream of the child
// never overwrites the source of another.
int aboveStdio(int fd) {
  if (fd > 2) return fd;
  // F_DUPFD_CLOEXEC with a minimum of 3 takes the lowest free descriptor at or above 3.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  // errno is saved across close, so the caller sees the fcntl failure.
  errno = e;
  return moved;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes with SIGPIPE held back for this thread, so that a child that closed its input makes
// the write fail with EPIPE instead of ending this process.
Error writeNoSigpipe(int fd, std::string_view data, const std::string& name,
                     const base::Deadline& deadline) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // If SIGPIPE was already pending before the block, the zero-time wait below must not swallow
  // that earlier signal.
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  Error err = base::WriteAll(fd, data, name, deadline);
  if (base::ErrnoOf(err) == EPIPE && !wasPending) {
    const timespec zero{0, 0};
    // Consumes the SIGPIPE this failed write raised while it was blocked, so restoring the mask
    // does not deliver it. The loop retries on EINTR.
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace

// ---- Pipe ----

Pipe::~Pipe() {
  if (fd_ >= 0) ::close(fd_);
}

int Pipe::acquire(base::Deadline* deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return -1;
  // Each successful acquire must be matched by one release, since the count decides when a closed
  // pipe's descriptor is really closed.
  ++users_;
  // The deadline is copied under the lock, so a concurrent SetDeadline cannot tear it.
  if (deadline) *deadline = deadline_;
  return fd_;
}

void Pipe::release() {
  std::lock_guard<std::mutex> lock(mu_);
  --users_;
  // The last call to finish after Close closes the descriptor.
  if (closed_ && users_ == 0) closeFd(fd_);
}

Result<std::size_t> Pipe::Read(char* buf, std::size_t n) {
  base::Deadline deadline;
  int fd = acquire(&deadline);
  if (fd < 0) return std::unexpected(base::PathError("read", name_, EBADF));
  auto got = base::ReadFd(fd, buf, n, name_, deadline);
  release();
  return got;
}

Error Pipe::Write(std::string_view data) {
  base::Deadline deadline;
  int fd = acquire(&deadline);
  if (fd < 0) return base::PathError("write", name_, EBADF);
  Error err = writeNoSigpipe(fd, data, name_, deadline);
  release();
  return err;
}

Error Pipe::SetDeadline(base::Deadline deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return base::PathError("set deadline", name_, EBADF);
  if (deadline) {
    // Setting a deadline switches the descriptor to non-blocking first; clearing it does not
    // switch it back.
    if (Error err = base::SetNonBlocking(fd_, name_)) return err;
  }
  deadline_ = deadline;
  return Error();
}

Error Pipe::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // A second Close returns no error.
  if (closed_) return Error();
  closed_ = true;
  if (users_ > 0) return Error();  // the last running call closes it
  int fd = fd_;
  fd_ = -1;
  // EINTR from close is not reported as a failure.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return base::PathError("close", name_, errno);
  return Error();
}

// ---- ExitError ----

std::string ExitError::message() const {
  if (signal_ > 0) {
    const char* name = sigabbrev_np(signal_);
    std::string text = "signal: ";
    // SIGKILL reads as "signal: killed"; other signals read as "signal: SIG" plus their
    // abbreviation, or as the bare number when none is known.
    if (signal_ == SIGKILL) return text + "killed";
    if (name != nullptr) return text + "SIG" + name;
    return text + std::to_string(signal_);
  }
  return "exit status " + std::to_string(code_);
}

// ---- Command ----

Command::~Command() {
  // Child ends that Start never took over, for instance on a Command never started, are closed
  // here.
  for (int& fd : childFd_) closeFd(fd);
  closeFd(pidfd_);
}

Result<std::shared_ptr<Pipe>> Command::makePipe(int stream) {
  // Pipes can only be made before Start, and only one per stream.
  if (pid_ > 0) return std::unexpected(Error::New("process already started"));
  if (childFd_[stream] >= 0) {
    return std::unexpected(Error::New(std::string(kStreamNames[stream]) + " pipe already made"));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::PathError("pipe", "", errno));
  // The child reads its input from the read end and writes its output to the write end.
  int child = stream == 0 ? fds[0] : fds[1];
  int parent = stream == 0 ? fds[1] : fds[0];
  child = aboveStdio(child);
  if (child < 0) {
    int e = errno;
    ::close(parent);
    return std::unexpected(base::PathError("pipe", "", e));
  }
  childFd_[stream] = child;
  // The name reads "|stdout" and so on in errors.
  return std::make_shared<Pipe>(parent, std::string("|") + kStreamNames[stream]);
}

Result<std::shared_ptr<Pipe>> Command::StdinPipe() {
  return makePipe(0);
}
Result<std::shared_ptr<Pipe>> Command::StdoutPipe() {
  return makePipe(1);
}
Result<std::shared_ptr<Pipe>> Command::StderrPipe() {
  return makePipe(2);
}

Error Command::Start() {
  if (pid_ > 0) return Error::New("process already started");
  auto closeChildEnds = [this] {
    for (int& fd : childFd_) closeFd(fd);
  };
  if (Path.empty()) {
    closeChildEnds();
    // An empty Path fails with ENOENT without spawning, and the child ends are closed as well.
    return base::PathError("start", Path, ENOENT);
  }
  std::string program = Path;
  if (!Dir.empty()) {
    struct stat st;
    // Dir is checked up front, so a missing or non-directory folder is reported as a chdir error
    // before spawning.
    int e = ::stat(Dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (e != 0) {
      closeChildEnds();
      return base::PathError("chdir", Dir, e);
    }
    if (!base::path::IsAbs(program)) {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) {
        int e = errno;
        closeChildEnds();
        return base::PathError("getcwd", "", e);
      }
      // The spawn's chdir runs before exec, so a relative program is pinned to this process's
      // folder. For example, "bin/tool" with cwd "/home/u" becomes "/home/u/bin/tool".
      program = base::path::Join(cwd, program);
    }
  }

  std::vector<char*> argv;
  // argv[0] keeps Path as given even when the program was joined to an absolute path.
  argv.push_back(Path.data());
  for (std::string& a : Args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  // A set Env replaces the environment entirely; an empty list gives the child no variables.
  if (Env) {
    for (std::string& e : *Env) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    Stdio mode = i == 0 ? Stdin : i == 1 ? Stdout : Stderr;
    if (childFd_[i] >= 0) {
      // A stream with a pipe gets its end; Null opens /dev/null, read-only for stdin and
      // write-only otherwise; any other mode inherits this process's stream.
      posix_spawn_file_actions_adddup2(&actions, childFd_[i], i);
    } else if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, Dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default dispositions for every signal keep signals this thread blocks or
  // ignores, such as a SIGPIPE held during a write, out of the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The child ends are closed whether or not the spawn worked. While the parent kept a write end
  // open, its reads of the child's output would not see the end of the stream.
  closeChildEnds();
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) return base::PathError("start", Path, rc);

  std::lock_guard<std::mutex> lock(mu_);
  pid_ = pid;
  // The pidfd is taken under mu_, so Signal sees it from then on.
  pidfd_ = pidfd_open(pid, 0);  // close-on-exec by itself; -1 on kernels without it
  return Error();
}

Error Command::Wait() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pid_ <= 0) return Error::New("process not started");
    if (reaped_) return ErrProcessDone;
    // Only one Wait may run at a time.
    if (waiting_) return Error::New("process already being waited for");
    waiting_ = true;
  }
  // Wait for the end without reaping, so that the id stays ours while Kill may still use it.
  siginfo_t info{};
  int rc;
  do {
    // The lock is not held while blocking here, so Signal and Kill can still reach the child.
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  int waitErr = rc != 0 ? errno : 0;

  std::lock_guard<std::mutex> lock(mu_);
  waiting_ = false;
  int status = 0;
  struct rusage usage {};
  pid_t got;
  do {
    // Reaping happens under mu_, the same lock Signal takes, so Signal can never target a process
    // ID already freed for reuse.
    got = ::wait4(pid_, &status, 0, &usage);
  } while (got < 0 && errno == EINTR);
  // The child counts as reaped even when wait4 failed, so later calls return ErrProcessDone.
  reaped_ = true;
  maxRss_ = usage.ru_maxrss;
  if (got < 0) return base::PathError("wait", std::to_string(pid_), waitErr ? waitErr : errno);
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    // A nonzero exit gives ExitError(code, 0), death by a signal gives ExitError(-1, signal), and
    // anything else gives ExitError(-1, 0).
    return Error(std::make_shared<ExitError>(WEXITSTATUS(status), 0));
  }
  if (WIFSIGNALED(status)) return Error(std::make_shared<ExitError>(-1, WTERMSIG(status)));
  return Error(std::make_shared<ExitError>(-1, 0));
}

Error Command::Kill() {
  return Signal(SIGKILL);
}

Error Command::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pid_ <= 0) return Error::New("process not started");
  if (reaped_) return ErrProcessDone;
  // The pidfd, when the kernel gave one, aims at this very process; otherwise the plain process ID
  // is used.
  int rc = pidfd_ >= 0 ? pidfd_send_signal(pidfd_, sig, nullptr, 0) : ::kill(pid_, sig);
  if (rc != 0) return base::PathError("kill", std::to_string(pid_), errno);
  return Error();
}

bool Command::Exited() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (pid_ <= 0) return false;
  if (reaped_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by Wait. ECHILD means there is no such child to wait
  // for, and that counts as exited.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  // With WNOHANG, si_pid stays 0 while the child is still running.
  return info.si_pid != 0;
}

bool Command::Reaped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reaped_;
}

long Command::MaxResidentKiB() const {
  std::lock_guard<std::mutex> lock(mu_);
  return maxRss_;
}

// ---- Run ----

namespace {

struct Capture {
  // Holds the parent's read end.
  std::shared_ptr<Pipe> pipe;
  // Points at out.Stdout or out.Stderr.
  std::string* into = nullptr;
  // Becomes false once the stream ended or a read failed, and the descriptor then leaves the poll
  // set.
  bool open = false;
  bool overflowed = false;  // bytes past the limit were dropped
};

// Reads what is there now; false at the end of the stream or on an error.
bool readSome(Capture& c, std::size_t limit) {
  char buf[64 * 1024];
  auto n = c.pipe->Read(buf, sizeof buf);
  if (!n || *n == 0) return false;
  // Only what fits under limit is kept; with limit 10, 4 bytes stored and 8 read, 6 are kept and
  // overflowed is set. It still returns true, so the pipe keeps being drained.
  std::size_t keep = c.into->size() < limit ? std::min(*n, limit - c.into->size()) : 0;
  c.into->append(buf, keep);
  if (keep < *n) c.overflowed = true;
  return true;
}

}  // namespace

Error Run(Command& cmd, Output& out, const RunOptions& options) {
  Capture caps[2];
  std::string* targets[2] = {&out.Stdout, &out.Stderr};
  bool wanted[2] = {options.captureStdout, options.captureStderr};
  for (int i = 0; i < 2; ++i) {
    if (!wanted[i]) continue;
    // Only the wanted streams get a pipe; the others follow the Command's Stdout and Stderr modes.
    auto p = i == 0 ? cmd.StdoutPipe() : cmd.StderrPipe();
    if (!p) return p.error();
    caps[i] = Capture{*p, targets[i], true};
  }
  auto closeAll = [&] {
    for (Capture& c : caps) {
      if (c.pipe) c.pipe->Close();
    }
  };
  base::Deadline deadline;
  if (options.timeout) deadline = base::Now().Add(*options.timeout);
  if (Error err = cmd.Start()) {
    // The parent ends made above are closed when Start fails.
    closeAll();
    return err;
  }
  // The pipes are only read here, so their descriptors can be polled directly.
  int fds[2] = {caps[0].pipe ? caps[0].pipe->fd_ : -1, caps[1].pipe ? caps[1].pipe->fd_ : -1};
  // The exit descriptor, when there is one, becomes readable once the child exits.
  const int exitFd = cmd.ExitDescriptor();

  bool timedOut = false;
  auto overflowed = [&] {
    return options.overflowFails && (caps[0].overflowed || caps[1].overflowed);
  };
  for (;;) {
    // A zero wait means the deadline has passed.
    int waitMs = base::PollTimeout(deadline);
    if (waitMs == 0) {
      timedOut = true;
      break;
    }
    if (exitFd < 0 && (waitMs < 0 || waitMs > 50)) waitMs = 50;  // no exit descriptor: look often

    pollfd set[3];
    int count = 0;
    int which[3];
    for (int i = 0; i < 2; ++i) {
      if (caps[i].open) {
        set[count] = pollfd{fds[i], POLLIN, 0};
        which[count++] = i;
      }
    }
    if (exitFd >= 0) {
      set[count] = pollfd{exitFd, POLLIN, 0};
      which[count++] = 2;
    }
    int rc = ::poll(set, static_cast<nfds_t>(count), waitMs);
    // Any poll failure other than EINTR ends the loop and goes on to Wait.
    if (rc < 0 && errno != EINTR) break;
    bool ended = false;
    for (int k = 0; rc > 0 && k < count; ++k) {
      if (set[k].revents == 0) continue;
      if (which[k] == 2) {
        ended = true;
      } else if (!readSome(caps[which[k]], options.maxOutput)) {
        caps[which[k]].open = false;
      }
    }
    // An overflow ends the loop only when overflowFails is set; otherwise the extra bytes are
    // dropped and reading goes on.
    if (overflowed()) break;
    if (exitFd < 0 && cmd.Exited()) ended = true;
    if (ended) {
      // Everything the program wrote is in the pipes now; take that much and no more, since
      // a child of it may go on writing.
      for (int i = 0; i < 2; ++i) {
        if (!caps[i].open) continue;
        int capacity = ::fcntl(fds[i], F_GETPIPE_SZ);
        // At most one pipe's capacity, or 64 KiB when F_GETPIPE_SZ fails, is read per stream.
        long left = capacity > 0 ? capacity : 64 * 1024;
        while (left > 0) {
          pollfd one{fds[i], POLLIN, 0};
          if (::poll(&one, 1, 0) <= 0) break;
          std::size_t before = caps[i].into->size();
          if (!readSome(caps[i], options.maxOutput)) break;
          // Each read charges at least 1, so the drain ends even when readSome keeps nothing
          // because of overflow.
          left -= static_cast<long>(std::max<std::size_t>(caps[i].into->size() - before, 1));
        }
      }
      break;
    }
  }
  const bool tooLarge = overflowed();
  // The child is killed only on a time-out or a failing overflow. Wait always runs next, so it is
  // reaped in every case.
  if (timedOut || tooLarge) cmd.Kill();
  Error err = cmd.Wait();
  closeAll();
  // A time-out or overflow error takes precedence over how the child exited.
  if (timedOut) return Error::Errorf("%w after %v", ErrTimeout, *options.timeout);
  if (tooLarge)
    return Error::Errorf("%w: more than %d bytes", ErrOutputTooLarge, options.maxOutput);
  return err;
}

Result<std::string> LookPath(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  // A name with a '/' is checked as given, without searching PATH.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (executable(p)) return p;
    return std::unexpected(base::PathError("look up", p, ENOENT));
  }
  const char* env = std::getenv("PATH");
  // An unset PATH falls back to this list; an empty but set PATH yields one empty entry, which is
  // skipped.
  std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Only absolute folders: a relative PATH entry would run a file of the working folder.
    if (base::path::IsAbs(dir)) {
      std::string p = base::path::Join(dir, name);
      // The first regular, executable file in PATH order wins.
      if (executable(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(Error::New("executable file not found in PATH: " + std::string(name)));
}

}  // namespace common::process

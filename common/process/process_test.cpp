/*
 * Tests of Run, Command, Pipe and LookPath that start real system programs such as /bin/sh,
 * /bin/cat and /bin/sleep, and check what those programs print or how they end. Run cases give
 * each Command a fresh Output and compare exact error texts. The time-out case swaps the clock
 * behind base::Now for one that jumps forward, so nothing waits in real time. Command cases drive
 * Start, pipes, Wait and Kill by hand, some from a second thread. A test that changes this
 * process's signal state puts it back before its assertions run.
 */
#include "common/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/base/times.h"
#include "tests/support/tempfolder.h"
#include "tests/support/workingfolder.h"

namespace common::process {
namespace {

using namespace std::chrono_literals;

// Reads until Read fails or returns 0 at end of stream. An error ends the loop without a report,
// so a stream cut by a kill yields what came before it.
std::string readAll(Pipe& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Default options plus a time-out; stdout is still captured.
RunOptions withTimeout(std::chrono::nanoseconds d) {
  RunOptions o;
  o.timeout = d;
  return o;
}

// Captures stdout, which is on by default, and stderr, each kept to at most max bytes.
RunOptions bothStreams(std::size_t max) {
  RunOptions o;
  o.captureStderr = true;
  o.maxOutput = max;
  return o;
}

// Gives 0 when the error holds no ExitError, as for start failures; a signal gives -1 through
// ExitCode.
int exitCodeOf(const Error& err) {
  auto* e = err.As<ExitError>();
  return e ? e->ExitCode() : 0;
}

// printf reuses its format once for each argument, so each argument comes back alone between
// brackets.
TEST(Run, ArgumentsReachTheProgramUnchanged) {
  // Characters a shell would read reach the program as they are.
  Command cmd("/usr/bin/printf", {"[%s]\n", "a b", "$HOME;echo x", "*", "'q'"});
  Output out;
  ASSERT_FALSE(process::Run(cmd, out));
  EXPECT_EQ(out.Stdout, "[a b]\n[$HOME;echo x]\n[*]\n['q']\n");
}

TEST(Run, ExitStatusSignalAndStartFailures) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string dir;
    std::string text;
    int code;
  };
  // Only the first two cases reach the program. kill -TERM $$ makes the shell signal itself, so
  // its code is -1. The start and chdir failures carry no ExitError, so their code is 0.
  const Case cases[] = {
      {"/bin/sh", {"-c", "exit 3"}, "", "exit status 3", 3},
      {"/bin/sh", {"-c", "kill -TERM $$"}, "", "signal: SIGTERM", -1},
      {"/no/such/program", {}, "", "start /no/such/program: no such file or directory", 0},
      {"/bin/true", {}, "/no/such/dir", "chdir /no/such/dir: no such file or directory", 0},
      {"", {}, "", "start : no such file or directory", 0},
  };
  for (const Case& c : cases) {
    Command cmd(c.path, c.args);
    // An empty Dir keeps the caller's folder.
    cmd.Dir = c.dir;
    Output out;
    Error err = process::Run(cmd, out);
    EXPECT_EQ(err.message(), c.text) << c.path;
    EXPECT_EQ(exitCodeOf(err), c.code) << c.path;
  }
}

TEST(Run, FolderEnvironmentAndRelativeProgram) {
  testfiles::TempFolder tmp("proc");
  const std::filesystem::path dir = tmp.Path();
  std::filesystem::create_directories(dir / "work");
  {
    std::ofstream script(dir / "tool.sh");
    script << "#!/bin/sh\npwd\necho \"$GREETING\"\n";
  }
  // owner_all gives the owner execute rights, which spawning the script needs.
  std::filesystem::permissions(dir / "tool.sh", std::filesystem::perms::owner_all);
  // Entering dir lets the relative "tool.sh" resolve from the caller's folder.
  testfiles::WorkingFolder cwd(dir);
  ASSERT_TRUE(cwd.Entered());
  // The program path is taken from the caller's folder, not from the child's.
  Command cmd("tool.sh");
  cmd.Dir = "work";
  // Env replaces the whole environment, so GREETING is the only variable the script sees.
  cmd.Env = std::vector<std::string>{"GREETING=hello there"};
  Output out;
  ASSERT_FALSE(process::Run(cmd, out));
  // pwd prints the child's folder, dir/work, which shows that Dir moved the child but not the
  // program's lookup.
  EXPECT_EQ(out.Stdout, (dir / "work").string() + "\nhello there\n");
}

// Finds "Key:\t" and parses the 16 hex digits after it, for example "SigBlk:\t0000000000000000"
// gives 0. A missing key gives all bits set, so the check against 0 fails.
std::uint64_t statusMask(const std::string& status, const std::string& key) {
  auto at = status.find(key + ":\t");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

TEST(Run, ChildStartsWithCleanSignalState) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  // Blocks SIGTERM and SIGHUP here first, so the child would inherit a non-empty mask unless Start
  // clears it.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // The program ignores SIGPIPE for its whole run; its children must not inherit that.
  auto previous = signal(SIGINT, SIG_IGN);
  auto previousPipe = signal(SIGPIPE, SIG_IGN);
  // cat prints its own status, so the masks read are the child's.
  Command cmd("/bin/cat", {"/proc/self/status"});
  Output out;
  Error err = process::Run(cmd, out);
  // Restores in reverse order before any ASSERT, because an early return would otherwise leave the
  // signals ignored and blocked.
  signal(SIGPIPE, previousPipe);
  signal(SIGINT, previous);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(err);
  // An empty blocked mask shows the child did not keep this thread's SIGTERM and SIGHUP block.
  EXPECT_EQ(statusMask(out.Stdout, "SigBlk"), 0u);
  // Signals 32 and 33 belong to the C library itself, which keeps them ignored.
  EXPECT_EQ(statusMask(out.Stdout, "SigIgn") & ~(3ull << 31), 0u);
}

// The descriptors this process hands to every child: those without close-on-exec.
std::set<std::string> inheritedDescriptors() {
  // 0, 1 and 2 are always counted, since the child gets its standard streams at those numbers
  // whether they are null or inherited.
  std::set<std::string> fds{"0", "1", "2"};
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    // A number that is no longer open when fcntl runs gives -1 and is skipped.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(e.path().filename().string());
  }
  return fds;
}

TEST(Run, NoDescriptorLeaksIntoChildren) {
  std::set<std::string> expected = inheritedDescriptors();
  // ls holds the folder it lists open, under the lowest free number.
  int lowest = 0;
  while (expected.count(std::to_string(lowest))) ++lowest;
  expected.insert(std::to_string(lowest));
  // Pipes made for another command, started or not, stay out of this child.
  Command other("/bin/cat");
  // These pipe ends stay open in this process for the whole test; being close-on-exec, they must
  // not show in the listing.
  auto in = other.StdinPipe();
  auto out1 = other.StdoutPipe();
  ASSERT_TRUE(in && out1);
  Command cmd("/bin/ls", {"/proc/self/fd"});
  Output out;
  ASSERT_FALSE(process::Run(cmd, out));
  std::set<std::string> got;
  std::istringstream lines(out.Stdout);
  // Each line of ls output is one descriptor number.
  for (std::string line; std::getline(lines, line);) got.insert(line);
  EXPECT_EQ(got, expected);
}

TEST(Run, TimeOutKillsTheProgram) {
  // The clock runs out at the first look after the start; nothing waits for real.
  std::atomic<int> calls{0};
  const base::Time start = base::Time::FromUnix(1000);
  // The first read of the clock gives start and every later read gives start+2s. With a 1s limit,
  // the first check after the start is already past the deadline.
  auto clock = base::Now.override([&] { return calls++ == 0 ? start : start.Add(2s); });
  Command cmd("/bin/sleep", {"30"});
  Output out;
  Error err = process::Run(cmd, out, withTimeout(1s));
  EXPECT_TRUE(err.Is(ErrTimeout)) << err.message();
  EXPECT_EQ(err.message(), "process killed at its time-out after 1s");
  // Kill after Run returns ErrProcessDone, which shows Run reaped the killed program.
  EXPECT_EQ(cmd.Kill().message(), ErrProcessDone.message());  // reaped
}

TEST(Run, CollectionEndsWithTheProgramWhileAGrandchildHoldsTheStream) {
  // The shell backgrounds sleep, which inherits the stdout pipe, prints its id and exits. Run must
  // return at the shell's end, not when sleep closes the pipe 30s later.
  Command cmd("/bin/sh", {"-c", "sleep 30 & echo $!"});
  Output out;
  ASSERT_FALSE(process::Run(cmd, out));
  // stoi stops at the trailing newline.
  pid_t grandchild = std::stoi(out.Stdout);
  EXPECT_GT(grandchild, 0);
  // Ends the grandchild so it does not outlive the test.
  kill(grandchild, SIGKILL);
}

TEST(Run, CapturesStderrAndBoundsOutput) {
  Command cmd("/bin/sh", {"-c", "echo out; echo err >&2; head -c 100000 /dev/zero"});
  Output out;
  ASSERT_FALSE(process::Run(cmd, out, bothStreams(10)));
  // Ten bytes are kept: "out\n" is 4, plus 6 zero bytes. The other 99994 are read and dropped
  // without error, because overflowFails is off.
  EXPECT_EQ(out.Stdout, std::string("out\n") + std::string(6, '\0'));
  EXPECT_EQ(out.Stderr, "err\n");
}

TEST(Run, OutputPastTheBoundCanFailTheRun) {
  RunOptions fails;
  fails.maxOutput = 10;
  fails.overflowFails = true;
  struct {
    std::string script, error, kept;
  } cases[] = {
      {"printf 0123456789", "", "0123456789"},
      {"printf 0123456789a", "process output too large: more than 10 bytes", "0123456789"},
      // Endless output ends with the kill at the bound, not at a time-out.
      {"exec yes", "process output too large: more than 10 bytes", "y\ny\ny\ny\ny\n"},
  };
  for (const auto& c : cases) {
    Command cmd("/bin/sh", {"-c", c.script});
    Output out;
    Error err = process::Run(cmd, out, fails);
    EXPECT_EQ(err.message(), c.error) << c.script;
    // Is matches exactly in the cases that expect an error text.
    EXPECT_EQ(err.Is(ErrOutputTooLarge), !c.error.empty()) << c.script;
    EXPECT_EQ(out.Stdout, c.kept) << c.script;
  }
}

TEST(Command, PipesBothWays) {
  Command cmd("/bin/cat");
  auto in = cmd.StdinPipe();
  auto out = cmd.StdoutPipe();
  ASSERT_TRUE(in && out);
  ASSERT_FALSE(cmd.Start());
  ASSERT_FALSE((*in)->Write("hello\n"));
  // Closing stdin gives cat end of input, so it exits and closes stdout. Without this, readAll
  // below would block for ever.
  ASSERT_FALSE((*in)->Close());
  EXPECT_EQ(readAll(**out), "hello\n");
  EXPECT_FALSE(cmd.Wait());
  EXPECT_FALSE((*in)->Close());  // a second close is no error
  // After Close the descriptor is gone, so a write fails with EBADF; the pipe's name is "|stdin".
  EXPECT_EQ((*in)->Write("x").message(), "write |stdin: bad file descriptor");
}

TEST(Command, WriteToAnEndedChildFailsWithoutEndingUs) {
  Command cmd("/bin/true");
  auto in = cmd.StdinPipe();
  ASSERT_TRUE(in);
  ASSERT_FALSE(cmd.Start());
  ASSERT_FALSE(cmd.Wait());
  // true has exited and been reaped, so the pipe has no reader. The write returns EPIPE as an
  // error instead of ending this process by SIGPIPE.
  Error err = (*in)->Write(std::string(1 << 20, 'x'));
  EXPECT_EQ(base::ErrnoOf(err), EPIPE) << err.message();
}

TEST(Command, KillWhileAnotherThreadWaitsAndAfterReap) {
  Command cmd("/bin/sleep", {"30"});
  ASSERT_FALSE(cmd.Start());
  Error waited;
  // The waiter blocks in Wait while this thread sends the kill.
  std::thread waiter([&] { waited = cmd.Wait(); });
  EXPECT_FALSE(cmd.Kill());
  waiter.join();
  EXPECT_EQ(waited.message(), "signal: killed");
  EXPECT_TRUE(cmd.Reaped());
  // Reaped: the id may belong to another process now and is never signalled.
  EXPECT_TRUE(cmd.Kill().Is(ErrProcessDone));
  EXPECT_TRUE(cmd.Wait().Is(ErrProcessDone));
  // A Command starts only once, even after it has been reaped.
  EXPECT_EQ(cmd.Start().message(), "process already started");
}

TEST(Command, ReadEndClosedUnderABlockedReader) {
  Command cmd("/bin/sleep", {"30"});
  auto out = cmd.StdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_FALSE(cmd.Start());
  std::shared_ptr<Pipe> pipe = *out;
  std::atomic<bool> done{false};
  // sleep never writes, so this read blocks until the child's end of the pipe closes.
  std::thread reader([&] {
    readAll(*pipe);
    done = true;
  });
  // The descriptor stays with the blocked read until it returns.
  EXPECT_FALSE(pipe->Close());
  // Close returned while the read is still blocked, so it did not wake or end the read.
  EXPECT_FALSE(done);
  // Killing sleep closes its end of the pipe; the read returns 0 and the thread can be joined.
  ASSERT_FALSE(cmd.Kill());
  reader.join();
  EXPECT_EQ(cmd.Wait().message(), "signal: killed");
}

TEST(LookPath, FindsProgramsInPathOnly) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->ends_with("/sh"));
  EXPECT_FALSE(LookPath("no-such-program-here"));
  // A name with a slash comes back unchanged, without a PATH search.
  EXPECT_EQ(*LookPath("/bin/sh"), "/bin/sh");
}

}  // namespace
}  // namespace common::process

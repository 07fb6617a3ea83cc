/*
 * Runs the Execute action end to end against small shell scripts written into a temporary package
 * folder, checking exit statuses, start failures, the exact request bytes, how answers merge into
 * the row, time-outs, output draining, descriptor leaks and relative package folders. The fixture
 * swaps the process logger for a recording log, loads a fresh config with a 30-second time-out and
 * wraps the start hook so that every started program is also opened as a pidfd. Tests poll that
 * pidfd to see whether a program ended, and TearDown kills any program still running. Time-outs
 * are forced by overriding the common::base::Now clock instead of waiting, except in the test on
 * the real clock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

// This glibc's header lacks C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/times.h"
#include "common/runtime/logger/recording.h"
#include "src/config/config.h"
#include "src/fileutils/fileutils.h"
#include "src/tovrin/operator/file/internal/action/action.h"
#include "src/util/globals.h"
#include "tests/support/loggerswap.h"
#include "tests/support/tempfolder.h"
#include "tests/support/workingfolder.h"

namespace tovrin::operators::file::action {
namespace {

namespace fs = std::filesystem;
using common::autoupdate::InstallVariables;
using common::autoupdate::PackageInstallationStatus;
using common::runtime::logger::RecordingLog;
using tovrin::manifest::Operation;
using Map = InstallVariables::Map;

// The error text for a configured time-out of 5 seconds on sleeper.sh; the recorded log line
// carries the code again in front, so log checks prepend "TQExecuteTimeoutError ".
constexpr char kTimeoutText[] =
    "TQExecuteTimeoutError : Timeout of 5 seconds Exceeded while executing file sleeper.sh";
// Only the prefix of a decoding failure; the deserializer's own error follows it, so tests match
// it with rfind(..., 0) and look for a tail separately.
constexpr char kDecodeText[] =
    "TQExecuteHandleResponseError : Failed to Decode Response with Error : ";

// A package folder with stand-in installer scripts; every program started is watched through
// a process descriptor, and any still running is killed when the test ends.
class ExecuteAction_ : public ::testing::Test {
 protected:
  // Each test starts from a default config whose 30 seconds no ordinary script reaches; tests that
  // need a time-out lower it or move the clock.
  void SetUp() override {
    dir_ = tmp_.Path();
    logSwap_.emplace(util::processLogger, log_);
    config::loadedConfig = model::Config();
    config::loadedConfig->FileExecutionTimeoutInSeconds = 30;
    start_ = std::make_unique<decltype(fileutils::StartCommand)::Override>(
        fileutils::StartCommand, [this](common::process::Command& c) {
          Error err = c.Start();
          // The pidfd is opened only after a successful start, so pidfds_.back() is always the
          // last program that actually started.
          if (!err) pidfds_.push_back(pidfd_open(c.Pid(), 0));
          return err;
        });
  }
  // The start hook is restored first; every recorded program is then sent SIGKILL, which does
  // nothing to programs that already ended, and its pidfd is closed.
  void TearDown() override {
    start_.reset();
    for (int fd : pidfds_) {
      pidfd_send_signal(fd, SIGKILL, nullptr, 0);
      close(fd);
    }
    logSwap_.reset();
    config::loadedConfig.reset();
  }

  void write(const std::string& name, const std::string& content) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  void script(const std::string& name, const std::string& body) {
    // The sh shebang plus owner execute permission let the action run the file directly rather
    // than through a shell.
    write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir_ / name,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // readResult selects the exchange path of the action, and input becomes the request body; an
  // empty input means no request is written.
  static Operation op(const std::string& name, bool readResult = false,
                      const std::string& input = "") {
    Operation o;
    o.Type = "File";
    o.Action = "Execute";
    o.Name = name;
    o.ReadResult = readResult;
    o.Input = input;
    return o;
  }
  Error run(const Operation& o, PackageInstallationStatus& row) {
    return ExecuteAction("tx", dir_.string(), row, o);
  }
  // Whether the last program started ends within ms milliseconds.
  bool endsWithin(int ms) {
    // A pidfd turns readable once its process has exited, so poll returning 1 means the program
    // ended; with ms 0 this only checks whether it has ended already.
    pollfd p{pidfds_.back(), POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  bool logged(const std::string& message, const std::string& txid = "tx") const {
    for (const auto& l : log_->lines()) {
      // Both message and txid must match exactly; the kill messages are logged with an empty txid,
      // so callers check those with "".
      if (l.message == message && l.txid == txid) return true;
    }
    return false;
  }

  // Whether the action has begun to wait for the program's end after its answer.
  bool waitingForTheEnd() const {
    for (const auto& l : log_->lines()) {
      // Matched by prefix because the logged text ends with the formatted operation.
      if (l.message.starts_with("Waiting for Command to complete execution")) return true;
    }
    return false;
  }

  testfiles::TempFolder tmp_{"execute"};
  fs::path dir_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::optional<testlog::LoggerSwap> logSwap_;
  std::unique_ptr<decltype(fileutils::StartCommand)::Override> start_;
  std::vector<int> pidfds_;
};

// A clock that moves an hour on every reading, so that any time-out has passed at once.
auto hurriedClock() {
  // Each reading of Now advances the shared time by an hour, so the deadline computed at one
  // reading has passed at the next; the returned override must be kept alive for as long as the
  // clock should stay hurried.
  auto now = std::make_shared<common::base::Time>(common::base::Time::FromUnix(1700000000));
  return common::base::Now.override([now] { return *now = now->Add(std::chrono::hours(1)); });
}

// Arguments "a b" and "$HOME" must reach the script as two literal arguments, unsplit and
// unexpanded, and the environment variable set here must reach the child. A missing program fails
// differently by path: without ReadResult the start error is wrapped with the
// ErrorFailedToStartCommand prefix, with ReadResult it is returned unchanged.
TEST_F(ExecuteAction_, ExitStatusArgumentsFolderEnvironmentAndStartFailures) {
  setenv("TOVRIN_EXECUTE_PROBE", "from the system", 1);
  script("bin/ok.sh",
         "printf '%s|%s|%s|%s' \"$1\" \"$2\" \"$(pwd)\" \"$TOVRIN_EXECUTE_PROBE\" > seen");
  script("bin/three.sh", "exit 3");
  const std::string missing = (dir_ / "bin/missing.sh").string();
  struct Case {
    std::string name;
    bool readResult;
    std::string error;
  } cases[] = {
      {"bin/ok.sh", false, ""},
      {"bin/three.sh", false, "exit status 3"},
      {"bin/missing.sh", false,
       "ErrorFailedToStartCommand start " + missing + ": no such file or directory"},
      {"bin/missing.sh", true, "start " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    Operation o = op(c.name, c.readResult);
    o.Arguments = {"a b", "$HOME"};
    PackageInstallationStatus row;
    EXPECT_EQ(run(o, row).message(), c.error) << c.name;
    EXPECT_FALSE(row.InstallationVariables.present());
  }
  // "seen" lands in dir_ because the child runs in the package folder, and only ok.sh writes it.
  EXPECT_EQ(read("seen"), "a b|$HOME|" + dir_.string() + "|from the system");
  EXPECT_TRUE(logged("Starting execution (" + dir_.string() +
                     "/bin/ok.sh) for manifest path : " + dir_.string()));
  // The existing working folder is logged before Dir is assigned, when it is still empty.
  EXPECT_TRUE(logged("Command existing CWD "));
  EXPECT_TRUE(logged("Command new CWD " + dir_.string()));
  unsetenv("TOVRIN_EXECUTE_PROBE");
}

TEST_F(ExecuteAction_, RequestReachesTheProgramByteForByte) {
  const std::string request =
      "POST /install HTTP/1.1\r\nHost: \r\nUser-Agent: Tovrin\r\nContent-Length: 3\r\n"
      "Content-Type: text/plain\r\nHalvex-Plugin-Message-Type: Execute\r\n\r\nabc";
  write("answer", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n{\"a\":\"1\"}");
  // head -c reads exactly the request length, since the action keeps the program's input open and
  // a reader waiting for its end would not return.
  script("inst.sh", "head -c " + std::to_string(request.size()) + " > request\ncat answer");
  PackageInstallationStatus row;
  // A status other than 200 merges nothing; the outcome is the program's exit.
  EXPECT_FALSE(run(op("inst.sh", true, "abc"), row));
  EXPECT_EQ(read("request"), request);
  EXPECT_FALSE(row.InstallationVariables.present());
}

TEST_F(ExecuteAction_, EmptyInputWritesNothingAndStillAwaitsAnAnswer) {
  // The program looks at its input once the request would have been written, and leaves
  // without answering.
  script("inst.sh", "sleep 0.2\ndd if=/dev/stdin of=request iflag=nonblock 2>/dev/null\nexit 0");
  PackageInstallationStatus row;
  EXPECT_EQ(run(op("inst.sh", true), row).message(), "unexpected EOF");
  EXPECT_EQ(read("request"), "");
}

TEST_F(ExecuteAction_, AnswersMergeIntoTheVariablesOfTheProcessorsRow) {
  struct Case {
    std::string status, body;
    std::optional<Map> before, after;
    std::string error;  // a decoding failure ends with "..."
    std::string tail = "";
  } cases[] = {
      {"200 OK", R"({"a":"1","b":"2"})", Map{{"a", "0"}, {"c", "3"}},
       Map{{"a", "1"}, {"b", "2"}, {"c", "3"}}, ""},
      {"200 OK", R"({"a":"1","b":"2"})", std::nullopt, Map{{"a", "1"}, {"b", "2"}}, ""},
      {"200 OK", R"({"a":"1","b":"2"})", Map{}, Map{{"a", "1"}, {"b", "2"}}, ""},
      {"200 OK", "", std::nullopt, std::nullopt, "...", "JSONBlankString"},
      {"200 OK", R"({"a":1})", Map{{"c", "3"}}, Map{{"c", "3"}}, "..."},
      {"500 Internal Server Error", R"({"a":"1"})", std::nullopt, std::nullopt, ""},
      {"200 OK", R"({"a":"1"})", std::nullopt, Map{{"a", "1"}}, "exit status 3", "exit 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.body);
    write("answer", "HTTP/1.1 " + c.status + "\r\nContent-Length: " +
                        std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    script("inst.sh",
           "cat answer\n" + (c.tail == "exit 3" ? std::string("exit 3") : std::string("exit 0")));
    PackageInstallationStatus row;
    if (c.before) row.InstallationVariables.ensure() = *c.before;
    // The action works on the operator's copy; the answer must reach the processor's row.
    PackageInstallationStatus copy = row;
    Error err = run(op("inst.sh", true), copy);
    if (c.error == "...") {
      // A decoding error is matched by its prefix and by the tail it must contain.
      EXPECT_EQ(err.message().rfind(kDecodeText, 0), 0u) << err.message();
      EXPECT_NE(err.message().find(c.tail), std::string::npos) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
    ASSERT_EQ(row.InstallationVariables.present(), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(*row.InstallationVariables.get(), *c.after);
    }
  }
}

// Each case uses a hurried clock, so the first wait of the run times out at once. "Package-Vendor"
// is killed, since the type is compared with exact case.
TEST_F(ExecuteAction_, TimeOutKillsTheProgramExceptInAVendorPackage) {
  config::loadedConfig->FileExecutionTimeoutInSeconds = 5;
  script("sleeper.sh", "exec sleep 30");
  struct Case {
    bool readResult;
    std::string type;
    bool killed;
  } cases[] = {
      {false, "agent", true},           {true, "agent", true},
      {false, "package-vendor", false}, {true, "package-vendor", false},
      {true, "Package-Vendor", true},
  };
  auto clock = hurriedClock();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.readResult) + " " + c.type);
    // A new log per case, set straight into the global logger, so logged() sees only this case's
    // lines.
    log_ = std::make_shared<RecordingLog>();
    util::processLogger = log_;
    PackageInstallationStatus row;
    row.Type = c.type;
    Error err = run(op("sleeper.sh", c.readResult, "abc"), row);
    EXPECT_TRUE(logged(std::string("TQExecuteTimeoutError ") + kTimeoutText));
    EXPECT_EQ(logged("Trying to kill the process of File sleeper.sh using Kill Command", ""),
              c.killed);
    EXPECT_EQ(
        logged("The file sleeper.sh execeeded its runtime and hence was terminated forcefully", ""),
        c.killed);
    if (c.killed) {
      EXPECT_EQ(err.message(), kTimeoutText);
      // The kill is not awaited by the action, so the end is polled for up to ten seconds.
      EXPECT_TRUE(endsWithin(10000));
    } else {
      EXPECT_FALSE(err);
      EXPECT_FALSE(endsWithin(0)) << "the vendor program goes on";
    }
  }
}

TEST_F(ExecuteAction_, TimeOutOnTheRealClock) {
  script("sleeper.sh", "exec sleep 30");
  PackageInstallationStatus row;
  // Zero is reached at once; one second is waited for.
  config::loadedConfig->FileExecutionTimeoutInSeconds = 0;
  EXPECT_EQ(
      run(op("sleeper.sh"), row).message(),
      "TQExecuteTimeoutError : Timeout of 0 seconds Exceeded while executing file sleeper.sh");
  // With ReadResult and no input, the one real second runs out while waiting for an answer that
  // sleep never gives.
  config::loadedConfig->FileExecutionTimeoutInSeconds = 1;
  EXPECT_EQ(
      run(op("sleeper.sh", true), row).message(),
      "TQExecuteTimeoutError : Timeout of 1 seconds Exceeded while executing file sleeper.sh");
  EXPECT_TRUE(endsWithin(10000));
}

TEST_F(ExecuteAction_, TheTimeOutAlsoBoundsTheRequestAndTheExitAfterTheAnswer) {
  config::loadedConfig->FileExecutionTimeoutInSeconds = 5;
  write("answer", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"k\":\"v\"}");
  // Answers, then never ends.
  script("sleeper.sh", "cat answer\nexec sleep 30");
  // Never reads, and the request is larger than its input pipe holds.
  script("deaf.sh", "exec sleep 30");
  const std::string large(1 << 20, 'r');
  struct Case {
    std::string program, input, type;
    bool merged, killed;
  } cases[] = {
      {"sleeper.sh", "", "agent", true, true},
      {"sleeper.sh", "", "package-vendor", true, false},
      {"deaf.sh", large, "agent", false, true},
      {"deaf.sh", large, "package-vendor", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.type);
    log_ = std::make_shared<RecordingLog>();
    util::processLogger = log_;
    // Time stands still until the action waits for the program's end after its answer, and
    // then moves an hour at every look; a request that cannot be written meets the time-out
    // of the same clock.
    auto now = std::make_shared<common::base::Time>(common::base::Time::FromUnix(1700000000));
    // For deaf.sh every reading moves the clock, so the input deadline has passed before the large
    // request fills the pipe; for sleeper.sh time stands still until the "Waiting for Command"
    // line is logged, so the answer is read and merged before the exit wait times out.
    auto clock = common::base::Now.override([this, now, deaf = c.program == "deaf.sh"] {
      if (deaf || waitingForTheEnd()) *now = now->Add(std::chrono::hours(1));
      return *now;
    });
    PackageInstallationStatus row;
    row.Type = c.type;
    Error err = run(op(c.program, true, c.input), row);
    const std::string timeout =
        "TQExecuteTimeoutError : Timeout of 5 seconds Exceeded while "
        "executing file " +
        c.program;
    EXPECT_TRUE(logged("TQExecuteTimeoutError " + timeout));
    EXPECT_EQ(row.InstallationVariables.present(), c.merged);
    if (c.killed) {
      EXPECT_EQ(err.message(), timeout);
      EXPECT_TRUE(endsWithin(10000));
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_FALSE(endsWithin(0)) << "the vendor program goes on";
    }
  }
}

TEST_F(ExecuteAction_, OutputThatTheExchangeDoesNotReadIsDrained) {
  // A program blocked on a full stream would run into the time-out.
  config::loadedConfig->FileExecutionTimeoutInSeconds = 10;
  const std::string mib = "head -c 1048576 /dev/zero";
  write("answer", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"k\":\"v\"}");
  // Without the exchange both streams are drained by their own tasks; a megabyte on each would
  // block the program if either were not read.
  script("quiet.sh", "set -e\n" + mib + " >&2\n" + mib + "\n");
  // Standard error is written before and after the answer, and standard output after it, which the
  // response reader drains once it has handed over the answer; set -e makes any failed write show
  // as a nonzero exit.
  script("talks.sh", "set -e\n" + mib + " >&2\ncat answer\n" + mib + "\n" + mib + " >&2\n");
  PackageInstallationStatus row;
  EXPECT_FALSE(run(op("quiet.sh"), row));
  EXPECT_FALSE(run(op("talks.sh", true), row));
  ASSERT_TRUE(row.InstallationVariables.present());
  EXPECT_EQ(*row.InstallationVariables.get(), (Map{{"k", "v"}}));
}

TEST_F(ExecuteAction_, VendorProgramLeftRunningKeepsBeingDrained) {
  const std::string mib = "head -c 1048576 /dev/zero";
  // After the action has returned on its hurried time-out, the vendor program still writes a
  // megabyte to each stream and only reaches "touch finished" if both keep being drained.
  script("vendor.sh", "set -e\nsleep 0.2\n" + mib + " >&2\n" + mib + "\ntouch finished\n");
  for (bool readResult : {false, true}) {
    fs::remove(dir_ / "finished");
    auto clock = hurriedClock();
    PackageInstallationStatus row;
    row.Type = "package-vendor";
    EXPECT_FALSE(run(op("vendor.sh", readResult), row));
    ASSERT_TRUE(endsWithin(20000)) << readResult;
    EXPECT_TRUE(fs::exists(dir_ / "finished")) << readResult;
  }
}

// A listing of the child's own descriptors before and after a vendor run left running must match,
// so none of that run's pipes may be inherited by later programs.
TEST_F(ExecuteAction_, NoDescriptorOfARunReachesLaterPrograms) {
  script("list.sh", "ls /proc/self/fd > \"$1\"");
  script("sleeper.sh", "exec sleep 30");
  PackageInstallationStatus row;
  Operation list = op("list.sh");
  list.Arguments = {"before"};
  ASSERT_FALSE(run(list, row));
  {
    // Left running with its streams drained.
    auto clock = hurriedClock();
    row.Type = "package-vendor";
    ASSERT_FALSE(run(op("sleeper.sh", true), row));
  }
  list.Arguments = {"after"};
  ASSERT_FALSE(run(list, row));
  EXPECT_EQ(read("after"), read("before"));
  EXPECT_FALSE(read("before").empty());
}

TEST_F(ExecuteAction_, PackageFolderRelativeToTheWorkingFolder) {
  fs::create_directories(dir_ / "work");
  script("packages/x/inst.sh", "pwd > where");
  PackageInstallationStatus row;
  Error err;
  {
    testfiles::WorkingFolder cwd(dir_ / "work");
    ASSERT_TRUE(cwd.Entered());
    // The package folder is relative to the working folder entered here; the action resolves the
    // program from this process's working folder before the child switches into the package
    // folder.
    err = ExecuteAction("tx", "../packages/x", row, op("inst.sh"));
  }
  EXPECT_FALSE(err) << err.message();
  // pwd prints the package folder's absolute path; the working folder has already been restored
  // when the file is read.
  EXPECT_EQ(read("packages/x/where"), (dir_ / "packages/x").string() + "\n");
}

}  // namespace
}  // namespace tovrin::operators::file::action

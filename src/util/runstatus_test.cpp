/*
 * Tests the installation-status lookup, the choice among several in-progress manifests, the
 * run-status writes and the signal-logging task, using a temporary sqlite database and a capturing
 * logger. The fixtures build on each other. WithLog swaps in a CaptureLog and replaces the sleep
 * hook with a recorder. DatabaseTest points dal::NewDB at a temporary database whose path a test
 * may change between calls. RunStatus seeds the status row and resets the process-wide
 * markedInProgress flag. SignalTask sets the four task signals to ignored and unblocked, and
 * restores them afterwards. The recorded waits let a test count the retries of each store step.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/base/times.h"
#include "common/db/sqlite/testdb_test.h"
#include "src/config/dal/dal.h"
#include "src/util/util.h"
#include "tests/support/loggerswap.h"

// posix_spawn below needs the current environment to pass on to the child shell.
extern char** environ;

namespace util {
namespace {

namespace dal = config::dal;
namespace sqlite = common::db::sqlite;
using common::autoupdate::InstallationStatus;
using common::runtime::logger::Level;
using std::chrono::seconds;

// Keeps every line; a test can wait for a line that another task writes.
class CaptureLog : public common::runtime::logger::Log {
 public:
  // One recorded write: its level, the txid as passed, and the already formatted message.
  struct Line {
    Level level;
    std::string txid;
    std::string message;
  };

  bool Enabled(Level) const override { return true; }
  void Write(Level level, std::string_view txid, std::string_view message,
             const std::source_location&, int) override {
    // The throw comes before the lock and the push, so a failing write records no line. exchange
    // clears the flag in the same step, so exactly one write fails per setting.
    if (failNext.exchange(false)) throw std::runtime_error("log failed");
    {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back({level, std::string(txid), std::string(message)});
    }
    // Notified after the guard is released; waiters in waitFor then rescan under the mutex.
    changed_.notify_all();
  }

  // The next write fails.
  std::atomic<bool> failNext{false};

  // Returns a copy taken under the lock, so a test can iterate while another thread keeps writing.
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const Line& l : lines()) out.push_back(l.message);
    return out;
  }
  // Waits until some line contains the text.
  Line waitFor(std::string_view text) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The mutex is held while scanning, and wait releases it until a write notifies. Every wake
    // rescans all lines from the start. There is no time limit: the call blocks until a matching
    // line exists.
    for (;;) {
      for (const Line& l : lines_) {
        if (l.message.find(text) != std::string::npos) return l;
      }
      changed_.wait(lock);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
};

// Installs a capturing logger and records the waits of the sleep hook.
class WithLog : public ::testing::Test {
 protected:
  // processLogger points at this fixture's log only between SetUp and TearDown.
  void SetUp() override { logSwap_.emplace(processLogger, log); }
  void TearDown() override { logSwap_.reset(); }

  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  std::vector<seconds> waits;
  // Held as a member so the override stays in force for the whole test. Durations are truncated to
  // whole seconds, so sub-second pauses record as 0, and no real sleeping happens.
  common::base::Hook<void(std::chrono::nanoseconds)>::Override sleep =
      common::base::Sleep.override([this](std::chrono::nanoseconds d) {
        waits.push_back(std::chrono::duration_cast<seconds>(d));
      });

 private:
  std::optional<testlog::LoggerSwap> logSwap_;
};

InstallationStatus installation(std::string version, std::string txid = "") {
  InstallationStatus s;
  s.Version = std::move(version);
  s.TransactionID = std::move(txid);
  return s;
}

using VersionChoice = WithLog;

// Dots are removed and the rest is parsed as a number. "1.2.3" gives 123, which beats 110 from
// "1.10". "1.10.0" gives 1100, which beats 20 from "2.0". "+2" gives 2, which beats -3. Unparsable
// text is logged at Error and skipped. A best number below 1 yields an empty status, which is why
// "0.0" and "-1" choose "".
TEST_F(VersionChoice, GreatestNumberWins) {
  struct Case {
    std::vector<std::string> versions;
    std::string chosen;  // "" when none is
    std::vector<std::string> logged;
  } cases[] = {
      {{"1.2.3", "1.10"}, "1.2.3", {}},
      {{"2.0", "1.10.0"}, "1.10.0", {}},
      {{"abc", "0.0"},
       "",
       {"parsing \"abc\": invalid syntax Manifest Version is not number. Versio : abc : Error : "
        "parsing \"abc\": invalid syntax"}},
      {{"-3", "+2"}, "+2", {}},
      {{"99999999999999999999", "0.1"},
       "0.1",
       {"parsing \"99999999999999999999\": value out of range Manifest Version is not number. "
        "Versio : 99999999999999999999 : Error : parsing \"99999999999999999999\": value out of "
        "range"}},
      {{"", "-1"},
       "",
       {"parsing \"\": invalid syntax Manifest Version is not number. Versio :  : Error : parsing "
        "\"\": invalid syntax"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.versions));
    // Each case gets a fresh logger, so lines of one case don't reach the next.
    auto capture = std::make_shared<CaptureLog>();
    processLogger = capture;
    std::vector<InstallationStatus> rows;
    for (const auto& v : c.versions) rows.push_back(installation(v));
    EXPECT_EQ(handleMoreThenOneActiveManifest(rows).Version, c.chosen);
    EXPECT_EQ(capture->messages(), c.logged);
    for (const auto& line : capture->lines()) {
      EXPECT_EQ(line.level, Level::Error);
      EXPECT_EQ(line.txid, "handleMoreThenOneActiveManifest");
    }
  }
  // Both rows give 31. Only a strictly greater number replaces the best, so the first row is kept.
  EXPECT_EQ(
      handleMoreThenOneActiveManifest({installation("3.1", "first"), installation("3.1", "second")})
          .TransactionID,
      "first");
}

class DatabaseTest : public WithLog {
 protected:
  sqlite::testing::TempDB db;
  std::string path = db.path();
  // The lambda reads path at every call, so assigning path redirects later opens, for instance to
  // a folder that doesn't exist.
  common::base::Hook<dal::Store()>::Override newDB = dal::NewDB.override(
      [this] { return sqlite::New(std::make_shared<sqlite::Config>(sqlite::Config{path})); });
};

using InstallationLookup = DatabaseTest;

TEST_F(InstallationLookup, ReadsTheRowInProgress) {
  // An empty table is still a success, with an empty Version.
  auto found = GetInstallationStatus();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Version, "") << "no row";

  // Only the INPROGRESS row matches. Being the single match, it is returned as read, with all its
  // columns.
  db.exec(
      "INSERT INTO installation_statuses (version, status, transaction_id, message_id, "
      "manifest_type_version) VALUES ('9.0', 'SUCCESS', 't0', 'm0', 'v1'),"
      "('1.2.3', 'INPROGRESS', 't1', 'm1', 'V2');");
  found = GetInstallationStatus();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->TransactionID, "t1");
  EXPECT_EQ(found->MessageID, "m1");
  EXPECT_EQ(found->ManifestTypeVersion, "V2");

  // There are now three rows in progress. 1.2.4 gives 124, which beats 123 and 110.
  db.exec(
      "INSERT INTO installation_statuses (version, status, transaction_id) VALUES "
      "('1.10', 'INPROGRESS', 't2'), ('1.2.4', 'INPROGRESS', 't3');");
  found = GetInstallationStatus();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Version, "1.2.4");
  EXPECT_TRUE(log->lines().empty());
  // Three lookups, each with three zero waits.
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(0), seconds(0), seconds(0), seconds(0), seconds(0),
                                         seconds(0), seconds(0), seconds(0), seconds(0)}))
      << "one attempt each for open, read and close";
}

TEST_F(InstallationLookup, Failures) {
  // The open still succeeds, but every read now fails.
  db.exec("DROP TABLE installation_statuses;");
  auto found = GetInstallationStatus();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "Could not get packages to install. Err: no such table: installation_statuses");
  // The read waits 0, 7 and 14 seconds before its three attempts. The final 0 belongs to the
  // close.
  EXPECT_EQ(waits,
            (std::vector<seconds>{seconds(0), seconds(0), seconds(7), seconds(14), seconds(0)}))
      << "the read is tried three times, then the store is closed";

  // A folder that doesn't exist makes the open fail, and the error quotes the path.
  path = db.dir() + "/missing/x.db";
  found = GetInstallationStatus();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "Connection to sqlite failed : failed to initilaize database connection for config : "
            "&{DBName:" +
                path + "} with error : unable to open database file");

  path = db.path();
  // The override closes the store and then reports an error, so the lookup's close-failure logger
  // runs. The read still fails because the table was dropped above.
  auto close = dal::SQLClose.override([](const dal::Store& s) {
    s->Close();
    return common::base::Error::New("close failed 50%");
  });
  ASSERT_FALSE(GetInstallationStatus());
  auto line = log->waitFor("Failed to close");
  EXPECT_EQ(line.level, Level::Error);
  EXPECT_EQ(line.txid, "GetInstallationStatus");
  // The logged line is the error text, a space, then the formatted text. The % in the error text
  // comes out literally, and kLookupCloseFailed adds the trailing newline.
  EXPECT_EQ(line.message, "close failed 50% Failed to close DB connection. close failed 50%\n");
}

class RunStatus : public DatabaseTest {
 protected:
  // markedInProgress is process-wide, so it is cleared on both sides of every test to keep earlier
  // runs from suppressing writes.
  void SetUp() override {
    DatabaseTest::SetUp();
    markedInProgress = false;
    // Seeds the single status row that every status write replaces.
    db.exec("INSERT INTO tovrin_statuses VALUES ('Tovrin', 0);");
  }
  void TearDown() override {
    markedInProgress = false;
    DatabaseTest::TearDown();
  }
  // Reads in_progress back as text: "2" after an in-progress write, "1" after a complete write.
  std::string row() { return db.query("SELECT in_progress FROM tovrin_statuses"); }
};

TEST_F(RunStatus, CoreFileOperationsMarkTheRunOnce) {
  struct Case {
    std::string name, path;
    bool core;
  } cases[] = {
      {"config.json", "../kestrum/config.json", true},
      {"platform_kestrum_cfg.json", "", true},
      {"platform_agent_schedule_cfg.json", "../other", true},
      {"plugin.json", "../agent/plugins", false},
      {"Kestrum.json", "../KESTRUM", false},  // case counts
  };
  // Each case clears both the row and the flag. A core operation writes 2 and sets the flag; any
  // other operation leaves both as they were.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path);
    markedInProgress = false;
    db.exec("UPDATE tovrin_statuses SET in_progress = 0;");
    EXPECT_FALSE(markTovrinInProgressIfCoreFile("tx", {c.name, c.path}));
    EXPECT_EQ(row(), c.core ? "2" : "0");
    EXPECT_EQ(markedInProgress, c.core);
  }

  // Once marked, no further operation of the run writes the row.
  EXPECT_FALSE(markTovrinInProgressIfCoreFile("tx", {"platform_kestrum_cfg", ""}));
  EXPECT_EQ(row(), "2");
  // The row is reset while the flag stays set, so the next call skips everything: the row stays 0
  // and nothing is logged.
  db.exec("UPDATE tovrin_statuses SET in_progress = 0;");
  // A fresh logger, so the checks below see only the lines written from here on.
  log = std::make_shared<CaptureLog>();
  processLogger = log;
  EXPECT_FALSE(markTovrinInProgressIfCoreFile("tx", {"kestrum", ""}));
  EXPECT_EQ(row(), "0");
  EXPECT_TRUE(log->lines().empty());

  // An empty entry matches every operation.
  markedInProgress = false;
  // find("") matches at position 0 of any string, so the operation "a" in "b" counts as core and
  // produces exactly one Info line.
  auto list = coreFileList.override([] { return std::vector<std::string>{"nothing", ""}; });
  EXPECT_FALSE(markTovrinInProgressIfCoreFile("tx", {"a", "b"}));
  EXPECT_EQ(row(), "2");
  auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].txid, "tx");
  EXPECT_EQ(lines[0].message, "Updating status in sqlite -> Inprogress");
}

// While the open fails, the flag stays false. Once path points back at the database, the same
// operation writes the row.
TEST_F(RunStatus, FailedInProgressWriteIsTriedAgainByTheNextOperation) {
  std::string good = path;
  path = db.dir() + "/missing/x.db";
  Error err = markTovrinInProgressIfCoreFile("tx", {"kestrum", ""});
  EXPECT_EQ(err.message(),
            "TQProcessIfCoreFileUpdateError : TQUpdateStatusConnectionError : Connection to sqlite "
            "failed. failed to initilaize database connection for config : &{DBName:" +
                path + "} with error : unable to open database file");
  EXPECT_FALSE(markedInProgress);
  // The open waits 0, 7 and 14 seconds over three attempts, then the close records 0.
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(0), seconds(7), seconds(14), seconds(0)}));

  path = good;
  EXPECT_FALSE(markTovrinInProgressIfCoreFile("tx", {"kestrum", ""}));
  EXPECT_TRUE(markedInProgress);
  EXPECT_EQ(row(), "2");
}

TEST_F(RunStatus, CompleteIsWrittenWithOneMoreAttempt) {
  // A successful write logs only the Info line and stores 1.
  markTovrinComplete("tx");
  EXPECT_EQ(row(), "1");
  EXPECT_EQ(log->messages(), (std::vector<std::string>{"Updating status in sqlite -> Complete"}));

  // A missing row is no failure.
  db.exec("DELETE FROM tovrin_statuses;");
  // Only a second Info line is added; no Error line.
  markTovrinComplete("tx");
  EXPECT_EQ(log->lines().size(), 2u);

  waits.clear();
  path = db.dir() + "/missing/x.db";
  markTovrinComplete("tx");
  // In order: the first update's three opens and its close, the 2-second pause, then the second
  // update's three opens and its close.
  EXPECT_EQ(waits,
            (std::vector<seconds>{seconds(0), seconds(7), seconds(14), seconds(0), seconds(2),
                                  seconds(0), seconds(7), seconds(14), seconds(0)}));
  auto lines = log->lines();
  // Three Info lines, one per call, and a single Error line after the retry fails.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].level, Level::Error);
  EXPECT_EQ(lines[3].txid, "tx");
  EXPECT_EQ(lines[3].message,
            "TQMarkTQCompleteError TQMarkTQCompleteError : Unable to mark tovrin complete, Error: "
            "TQUpdateStatusConnectionError : Connection to sqlite failed. failed to initilaize "
            "database connection for config : &{DBName:" +
                path + "} with error : unable to open database file");
}

TEST_F(RunStatus, FailedCloseIsLogged) {
  // The write itself succeeds; only the close reports "busy".
  auto close = dal::SQLClose.override([](const dal::Store& s) {
    s->Close();
    return common::base::Error::New("busy");
  });
  // A failed close doesn't change the result. The row holds 2 and the close failure is logged.
  EXPECT_FALSE(updateStatus("tx", 2));
  EXPECT_EQ(row(), "2");
  EXPECT_EQ(log->messages(),
            (std::vector<std::string>{"TQDBCloseError TQDBCloseError : Failed to close DB "
                                      "connection. busy"}));
}

// The same four signals that kCaughtSignals in util.cpp catches.
constexpr int kTaskSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};

// True once the signal task has put its handler in place of the default or of an ignore.
bool caught(int signo) {
  struct sigaction current {};
  // A null new action only reads the current disposition.
  sigaction(signo, nullptr, &current);
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

// The task's signals start ignored, as for a program started under nohup, and unblocked;
// what the test process had before is put back at the end.
class SignalTask : public WithLog {
 protected:
  // Each previous action is saved in saved_ at the index of its signal in kTaskSignals.
  // pthread_sigmask changes only this thread's mask, which threads created later inherit, the task
  // thread included.
  void SetUp() override {
    WithLog::SetUp();
    sigset_t task;
    sigemptyset(&task);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < std::size(kTaskSignals); ++i) {
      sigaddset(&task, kTaskSignals[i]);
      sigaction(kTaskSignals[i], &ignore, &saved_[i]);
    }
    pthread_sigmask(SIG_UNBLOCK, &task, &savedMask_);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kTaskSignals); ++i)
      sigaction(kTaskSignals[i], &saved_[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    WithLog::TearDown();
  }

 private:
  struct sigaction saved_[std::size(kTaskSignals)]{};
  sigset_t savedMask_{};
};

TEST_F(SignalTask, SignalsAreLoggedAndTheRunGoesOn) {
  // The task never returns, so its thread is detached. The loop below polls until all four
  // handlers are installed; a kill sent earlier would meet the ignore disposition and never reach
  // the task.
  std::thread([] { ignoreSignals("tx-signals"); }).detach();
  for (int signo : kTaskSignals) {
    while (!caught(signo)) std::this_thread::yield();
  }

  // The signal goes to the process; the handler stores it and the task logs it.
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  auto line = log->waitFor("hangup");
  EXPECT_EQ(line.level, Level::Info);
  EXPECT_EQ(line.txid, "tx-signals");
  EXPECT_EQ(line.message, "Received hangup. Ignore since installation in progress");
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(log->waitFor("terminated").message,
            "Received terminated. Ignore since installation in progress");

  // The signals are neither ignored nor blocked, also where they were ignored before the task
  // started, so a program started now still stops on SIGTERM.
  sigset_t blocked;
  // Reads this thread's mask without changing it.
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_FALSE(sigismember(&blocked, SIGTERM));
  pid_t child = 0;
  const char* argv[] = {"sh", "-c", "kill -TERM $$; exit 3", nullptr};
  // A spawned child keeps the mask and any ignored dispositions, while caught ones revert to
  // default. Because the task replaced the ignore, sh dies from its own SIGTERM instead of
  // reaching exit 3.
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  // A failure inside the task is logged and ends the task, not the process.
  log->failNext = true;
  // The task's next log write throws; its catch block logs the failure with the exception text as
  // prefix.
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  line = log->waitFor("Recovered Error");
  EXPECT_EQ(line.level, Level::Error);
  EXPECT_TRUE(line.message.starts_with("log failed Recovered Error : log failed - Stack Trace : "))
      << line.message;
}

}  // namespace
}  // namespace util

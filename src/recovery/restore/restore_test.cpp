/*
 * Tests the package roll-back against real files in a temporary folder, with the service operator
 * and both process loggers replaced. The fixture clears the backup records before and after each
 * test. Each test fills the records, runs Restore through its hook, and checks the files on disk,
 * the operator calls in order, the recorded log messages and the exact text of the joined error.
 * Failing removals and renames are injected by overriding the fileutils hooks for single paths,
 * while every other path goes to the real implementation.
 */
#include "src/recovery/restore/restore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "common/base/file.h"
#include "common/runtime/logger/recording.h"
#include "src/fileutils/fileutils.h"
#include "src/recovery/backup/backup.h"
#include "src/tovrin/operator/operator.h"
#include "src/util/globals.h"
#include "tests/support/loggerswap.h"
#include "tests/support/tempfolder.h"
#include "tests/support/testfiles.h"

namespace recovery::restore {
namespace {

namespace fs = std::filesystem;
namespace ops = tovrin::operators;
using common::base::Error;
using common::runtime::logger::RecordingLog;

// Stands in for the service operator: records what it was asked and fails where told to.
struct ServiceCalls {
  // One entry per Process call, in call order, as "<type> <action> <name> <txid> <baseDir>".
  std::vector<std::string> calls;
  std::string failing;  // the service whose reversal fails
};

class FakeOperator : public ops::Operator {
 public:
  // Holds a reference to the shared record, so the ServiceCalls must outlive the operator; the
  // fixture's member does.
  FakeOperator(ServiceCalls& calls, ops::Operation op) : calls_(calls), op_(std::move(op)) {}
  ops::Outcome Process(const std::string& txid, const std::string& baseDir) override {
    // The " flags" suffix appears only when the operation arrives with BaseService or
    // RestoreOnFailure set, so the expected strings also show that restore leaves both unset.
    calls_.calls.push_back(op_.Type + " " + op_.Action + " " + op_.Name + " " + txid + " " +
                           baseDir + (op_.BaseService || op_.RestoreOnFailure ? " flags" : ""));
    // Refuses the named failing service and any "unknown" action, which is what reverseAction
    // yields for anything but "Stop" and "Start".
    if (op_.Name == calls_.failing || op_.Action == "unknown")
      return {true, Error::New("refused " + op_.Name)};
    return {true, Error()};
  }

 private:
  ServiceCalls& calls_;
  ops::Operation op_;
};

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash lets tests build paths by plain concatenation with base_.
    base_ = tmp_.Path() + "/";
    // Both loggers write into the one recording log, so log_->messages() holds the messages of
    // restore and of fileutils in a single sequence.
    logSwap_[0].emplace(util::processLogger, log_);
    logSwap_[1].emplace(util::fileutilsLogger, log_);
    // The backup records are shared by all tests, so they are cleared before each test and again
    // in TearDown.
    backup::ClearRecords();
    manifest_.Name = "pkg";
    manifest_.ManifestVersion = "1.0";
  }
  void TearDown() override {
    logSwap_[0].reset();
    logSwap_[1].reset();
    backup::ClearRecords();
  }
  // Writes content at rel under base_ and returns the full path. An empty result from the writer
  // fails the test, but the path is still returned.
  std::string file(const std::string& rel, const std::string& content) {
    std::string p = testfiles::Write(base_ + rel, content);
    EXPECT_FALSE(p.empty());
    return base_ + rel;
  }
  static std::string content(const std::string& p) { return testfiles::Content(p); }
  // Goes through the hook rather than calling restore directly, with a default row and the package
  // folder base_ + "pkg", which the factory override records.
  Error run() { return Restore("tx", base_, manifest_, base_ + "pkg", {}); }

  testfiles::TempFolder tmp_{"restore-test"};
  std::string base_;
  tovrin::manifest::PackageManifest manifest_;
  ServiceCalls services_;
  // One entry per factory call, as "<manifest version> <type> <package folder>".
  std::vector<std::string> versions_;
  // Replaces the operator factory for the fixture's lifetime, so every service reversal lands in a
  // FakeOperator that shares services_.
  decltype(ops::GetOperator)::Override factory_ = ops::GetOperator.override(
      [this](const std::string& mv, const std::string& type, const std::string& folder,
             const common::autoupdate::PackageInstallationStatus&, const ops::Operation& op) {
        versions_.push_back(mv + " " + type + " " + folder);
        return std::make_unique<FakeOperator>(services_, op);
      });
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  // Optional, so that the swaps can be made in SetUp after log_ exists and ended in TearDown.
  std::optional<testlog::LoggerSwap> logSwap_[2];
};

TEST_F(RestoreTest, NothingRecordedIsNoError) {
  // With all records empty, only the opening message is logged: no service, delete or move lines.
  EXPECT_FALSE(run());
  EXPECT_EQ(log_->messages(), (std::vector<std::string>{"Restore : Restore package pkg"}));
}

TEST_F(RestoreTest, ServicesAreReversedNewestFirst) {
  backup::serviceActionList = {{"A", "Stop"}, {"B", "Start"}};
  // Recorded as A Stop and then B Start; undoing them newest first gives B Stop and then A Start,
  // each with txid "tx" and base_.
  EXPECT_FALSE(run());
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"Service Stop B tx " + base_,
                                                       "Service Start A tx " + base_}));
  // Both factory calls carry the manifest version "1.0", the type "Service" and the package
  // folder.
  EXPECT_EQ(versions_, (std::vector<std::string>(2, "1.0 Service " + base_ + "pkg")));
  auto msgs = log_->messages();
  // Index 0 is the opening "Restore package" line, so the service lines follow at 1 and 2.
  EXPECT_EQ(msgs[1], "Restore: Service B to Stop");
  EXPECT_EQ(msgs[2], "Restore: Service A to Start");
}

TEST_F(RestoreTest, TheFilesAreUndone) {
  // An added file that an operation removed again counts as deleted; a copy whose file was
  // removed is moved back to the file's path.
  std::string added = file("app/new.bin", "new");
  file("app/plugins/x/p", "p");
  std::string addedDir = base_ + "app/plugins/x";
  std::string changed = file("app/cfg", "changed");
  std::string copy = file("app/cfg.BK", "original");
  std::string copy2 = file("app/gone.BK", "kept");
  std::string moved = file("app/renamed", "moved");
  // The directory entry is removed together with its contents, and the path that never existed
  // causes no error.
  backup::newFileList = {added, addedDir, base_ + "app/already-removed"};
  // Each record is {original path, backup copy}; restore moves the copy back onto the original
  // path, including app/gone, which no longer exists.
  backup::backupFileList = {{changed, copy}, {base_ + "app/gone", copy2}};
  // A rename record is {old name, current name}, so app/renamed goes back to app/original-name.
  backup::renamedFileList = {{base_ + "app/original-name", moved}};

  EXPECT_FALSE(run());
  EXPECT_FALSE(fs::exists(added));
  EXPECT_FALSE(fs::exists(addedDir));
  EXPECT_EQ(content(changed), "original");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(content(base_ + "app/gone"), "kept");
  EXPECT_EQ(content(base_ + "app/original-name"), "moved");
  EXPECT_FALSE(fs::exists(moved));
  // Restore works on copies of the lists, so the records themselves are unchanged afterwards.
  EXPECT_EQ(backup::backupFileList.size(), 2u) << "the records stay";
}

TEST_F(RestoreTest, ARenameChainIsUndoneNewestFirst) {
  // a -> b, then b -> c: undoing c -> b first and then b -> a leaves the file at a.
  std::string c = file("app/c", "content");
  // Recorded in the order they happened: a to b, then b to c. Walking the list backwards moves c
  // to b and then b to a; in forward order the first move, b to a, would find no b yet.
  backup::renamedFileList = {{base_ + "app/a", base_ + "app/b"}, {base_ + "app/b", c}};
  EXPECT_FALSE(run());
  EXPECT_EQ(content(base_ + "app/a"), "content");
  EXPECT_FALSE(fs::exists(base_ + "app/b"));
  EXPECT_FALSE(fs::exists(c));
  std::vector<std::string> moves;
  for (const std::string& m : log_->messages())
    if (m.starts_with("Restore: File move")) moves.push_back(m);
  EXPECT_EQ(moves, (std::vector<std::string>{
                       "Restore: File move from " + c + " to " + base_ + "app/b",
                       "Restore: File move from " + base_ + "app/b to " + base_ + "app/a"}));
}

TEST_F(RestoreTest, EveryStepRunsAndTheFailuresAreJoined) {
  // C's "Restart" has no reverse, so it becomes "unknown" and the fake refuses it; B fails by
  // name; only A's reversal succeeds.
  backup::serviceActionList = {{"A", "Stop"}, {"B", "Start"}, {"C", "Restart"}};
  services_.failing = "B";
  std::string keep = file("added-locked", "x");
  std::string drop = file("added", "x");
  std::string file1 = file("f1", "changed");
  std::string copy1 = file("f1.BK", "one");
  std::string file2 = file("f2", "changed");
  std::string copy2 = file("f2.BK", "two");
  std::string moved = file("n2", "moved");
  backup::newFileList = {keep, drop};
  backup::backupFileList = {{file1, copy1}, {file2, copy2}};
  backup::renamedFileList = {{base_ + "o1", base_ + "n1"}, {base_ + "o2", moved}};

  // Only keep fails to be removed; every other path goes to the real removePath, so drop is still
  // deleted.
  auto removeFails =
      fileutils::RemovePath.override([&](const std::string& txid, const std::string& p) {
        if (p == keep) return Error::New("remove " + p + ": permission denied");
        return fileutils::removePath(txid, p);
      });
  // Only the move of copy1 fails; copy2 is moved back by the real renameFile.
  auto renameFails = fileutils::RenameFile.override(
      [&](const std::string& txid, const std::string& from, const std::string& to) {
        if (from == copy1) return Error::New("rename: permission denied");
        return fileutils::renameFile(txid, from, to);
      });

  // n1 was never created, so undoing the o1 rename fails inside the real rename, which is a third
  // kind of failure.
  Error err = run();
  // Every entry of every step was tried.
  EXPECT_EQ(services_.calls,
            (std::vector<std::string>{"Service unknown C tx " + base_, "Service Stop B tx " + base_,
                                      "Service Start A tx " + base_}));
  EXPECT_FALSE(fs::exists(drop));
  EXPECT_EQ(content(file2), "two");
  // The o2 record is undone before the o1 record, so its move succeeds; the later o1 failure is
  // still collected.
  EXPECT_EQ(content(base_ + "o2"), "moved");

  // The service errors joined among themselves: C's first, then B's, under one restore-code
  // prefix.
  std::string services =
      "TQRestoreError: TQRestoreError : Failed to restore C service and Action unknown, Error : "
      "refused C \n\n "
      "TQRestoreError : Failed to restore B service and Action Stop, Error : refused B";
  std::string added = "Restore Fail: Unable to delete " + keep + " : Error : remove " + keep +
                      ": permission denied";
  std::string copies = "Restore Fail: File move from " + copy1 + " to " + file1 +
                       " : Error : rename: permission denied";
  std::string moves = "RESTORE Fail: File move from " + base_ + "n1 to " + base_ +
                      "o1 : Error : rename " + base_ + "n1 " + base_ +
                      "o1: no such file or directory";
  // Each error from a later step wraps the total so far, adding one "TQRestoreError: " prefix and
  // one " \n\n " separator; the three outer prefixes come from the delete, copy and move errors.
  EXPECT_EQ(err.message(), "TQRestoreError: TQRestoreError: TQRestoreError: " + services +
                               " \n\n " + added + " \n\n " + copies + " \n\n " + moves);

  auto msgs = log_->messages();
  auto has = [&](const std::string& m) {
    return std::find(msgs.begin(), msgs.end(), m) != msgs.end();
  };
  // Each failure is also logged, with its step's code both as the log code and at the start of the
  // message.
  EXPECT_TRUE(
      has("TQRestoreError TQRestoreError: Error in restoring service B to Stop, refused B"));
  EXPECT_TRUE(has("Restore: Unable to delete " + keep + " : Error : remove " + keep +
                  ": permission denied"));
  EXPECT_TRUE(has("TQRestoreMoveFileError TQRestoreMoveFileError: File move from " + copy1 +
                  " to " + file1 + " : Error : rename: permission denied"));
  EXPECT_TRUE(has("TQRestoreRenameFileError TQRestoreRenameFileError: File move from " + base_ +
                  "n1 to " + base_ + "o1 : Error : rename " + base_ + "n1 " + base_ +
                  "o1: no such file or directory"));
}

TEST(CombineErrors, FirstStandsAndTheRestAreAppended) {
  // No errors and a null start stay null.
  EXPECT_FALSE(combineErrors({}, Error()));
  Error first = Error::New("one");
  // A single error with nothing before it is returned itself, not wrapped.
  EXPECT_TRUE(combineErrors({first}, Error()).same(first));
  // Two errors joined onto "one" give two nested prefixes, one per join.
  EXPECT_EQ(combineErrors({Error::New("two"), Error::New("three")}, first).message(),
            "TQRestoreError: TQRestoreError: one \n\n two \n\n three");
}

}  // namespace
}  // namespace recovery::restore

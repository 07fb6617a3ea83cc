/*
 * Tests the restore-point backup against real files in a temporary folder. Each test writes files
 * under base_, calls Backup or DestroyRestorePoint through their hooks, and then checks
 * backupFileList, the copies on disk and the recorded log messages. SetUp sends both the process
 * and fileutils loggers to one RecordingLog, sets the backup suffix to ".2.0.10.BK" and empties
 * the roll-back records. TearDown drops the logger swaps, sets the suffix to ".BK" and empties the
 * records again. Failures are provoked by overriding hooks such as CopyFile, GetFileType,
 * readDirectory and RemovePath.
 */
#include "src/recovery/backup/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "common/base/file.h"
#include "common/runtime/logger/recording.h"
#include "src/fileutils/fileutils.h"
#include "src/util/globals.h"
#include "tests/support/deeptree.h"
#include "tests/support/loggerswap.h"
#include "tests/support/tempfolder.h"
#include "tests/support/testfiles.h"

namespace recovery::backup {
namespace {

namespace fs = std::filesystem;
using common::runtime::logger::Level;
using common::runtime::logger::RecordingLog;
using model::BackupFile;

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash lets the helpers build full paths as base_ + rel, while Backup is given
    // base_ and joins each relative entry onto it.
    base_ = tmp_.Path() + "/";
    logSwap_[0].emplace(util::processLogger, log_);
    logSwap_[1].emplace(util::fileutilsLogger, log_);
    util::backupSuffix = ".2.0.10.BK";
    // The records are namespace-level globals shared by every test, so each test has to start with
    // empty lists.
    ClearRecords();
  }
  void TearDown() override {
    logSwap_[0].reset();
    logSwap_[1].reset();
    util::backupSuffix = ".BK";
    ClearRecords();
  }

  // Writes a file under the base directory and answers its full path.
  std::string file(const std::string& rel, const std::string& content) {
    std::string p = testfiles::Write(base_ + rel, content);
    EXPECT_FALSE(p.empty());
    return base_ + rel;
  }
  static std::string content(const std::string& p) { return testfiles::Content(p); }
  std::string at(const std::string& rel) const { return base_ + rel; }
  // The record Backup makes for the file at rel: its full path and that path plus the current
  // suffix, e.g. {base_a, base_a.2.0.10.BK} for "a".
  BackupFile pair(const std::string& rel) const { return {at(rel), at(rel) + util::backupSuffix}; }
  // Only exact matches count, so a check fails if a message carries extra text or is logged twice.
  int count(const std::string& message) const {
    int n = 0;
    for (const auto& m : log_->messages()) n += m == message;
    return n;
  }

  testfiles::TempFolder tmp_{"backup-test"};
  std::string base_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::optional<testlog::LoggerSwap> logSwap_[2];
};

TEST_F(BackupTest, CopiesEveryFileFolderByFolderInNameOrder) {
  file("app/b.txt", "b");
  file("app/a.txt", "a");
  file("app/sub/c.txt", "c");
  file("app.cfg", "cfg");
  // "nope" does not exist, so it is only logged and skipped. app is listed as a.txt, b.txt, sub in
  // byte order, and sub is finished before app.cfg is reached.
  ASSERT_FALSE(Backup("tx", base_, {"nope", "app", "app.cfg"}));

  EXPECT_EQ(backupFileList, (std::vector<BackupFile>{pair("app/a.txt"), pair("app/b.txt"),
                                                     pair("app/sub/c.txt"), pair("app.cfg")}));
  EXPECT_EQ(content(at("app/sub/c.txt.2.0.10.BK")), "c");
  EXPECT_EQ(content(at("app.cfg.2.0.10.BK")), "cfg");
  EXPECT_FALSE(fs::exists(at("app/sub.2.0.10.BK")));  // folders are walked, not copied
  EXPECT_EQ(count("TQBackupFileTypeError Path " + at("nope") + " does not exist"), 1);
  // The skipped path is logged at Info, not as an error, and it is the first line logged.
  EXPECT_EQ(log_->lines().front().level, Level::Info);
}

TEST_F(BackupTest, CopiesFromAnEarlierAttemptAreKept) {
  // An interrupted attempt left a copy that holds the content from before it.
  file("app/f", "changed by the earlier attempt");
  file("app/f.2.0.10.BK", "original");
  file("solo", "x");
  file("solo.2.0.10.BK", "old solo");
  ASSERT_FALSE(Backup("tx", base_, {"app", "solo"}));

  // In app, f comes first: its copy already exists, so it is only logged. f.2.0.10.BK then ends
  // with the suffix and is recorded as the copy of f. solo's copy is never visited, because only
  // solo itself is listed.
  EXPECT_EQ(backupFileList, (std::vector<BackupFile>{pair("app/f")}));
  EXPECT_EQ(content(at("app/f.2.0.10.BK")), "original");
  EXPECT_FALSE(fs::exists(at("app/f.2.0.10.BK.2.0.10.BK")));
  EXPECT_EQ(count("File " + at("app/f.2.0.10.BK") + " already exists, dont copy"), 1);
  EXPECT_EQ(count("This is a backup file " + at("app/f.2.0.10.BK") + ", don't create another copy"),
            1);

  // A listed file whose copy exists is not recorded, so destroying the restore point keeps it.
  ASSERT_FALSE(DestroyRestorePoint("tx", {}, base_));
  EXPECT_EQ(content(at("solo.2.0.10.BK")), "old solo");
  // The recorded app copy is deleted even though it held the original content.
  EXPECT_FALSE(fs::exists(at("app/f.2.0.10.BK")));
}

TEST_F(BackupTest, SymbolicLinkLoopsEndTheWalk) {
  file("app/f", "f");
  file("other/g", "g");
  fs::create_directory_symlink("..", at("app/up"));           // back to the base directory
  fs::create_directory_symlink(".", at("app/self"));          // into itself
  fs::create_directory_symlink("../other", at("app/other"));  // a folder listed on its own too
  // app's entries run f, other, self, up. other is entered; self is app again and is skipped. up
  // enters the base directory, whose app and other were already visited. The top-level "other"
  // entry is skipped as well: backup's own scope keeps the depth above zero, so the set is not
  // cleared between entries.
  ASSERT_FALSE(Backup("tx", base_, {"app", "other"}));

  // Every file is copied once, whatever name the walk met it under first.
  std::vector<std::string> copies;
  for (const auto& c : backupFileList) copies.push_back(c.NewName);
  EXPECT_EQ(copies, (std::vector<std::string>{at("app/f.2.0.10.BK"), at("app/other/g.2.0.10.BK")}));
  EXPECT_FALSE(fs::exists(at("other/g.2.0.10.BK.2.0.10.BK")));
}

// Paths are at most PATH_MAX long, so a walk goes at most about 2000 folders deep. A walk that
// made a call per level would overflow a 64 KiB stack long before that; this one goes 600
// deep on such a stack and keeps its order: a folder's files before the rest of its parent's,
// loops walked once.
TEST_F(BackupTest, ADeepTreeIsWalkedOnASmallStack) {
  constexpr int kLevels = 600;
  file("app/z", "z");
  std::string deepest = testfiles::MakeChain(base_ + "app", kLevels);
  ASSERT_FALSE(deepest.empty());
  std::string deep = file(deepest.substr(base_.size()) + "/f", "deep");
  fs::create_directory_symlink(base_ + "app", deepest + "/loop");
  // The chain's file is expected before app/z, and loop points back to app, which has already been
  // visited, so it adds no entries.
  const std::vector<BackupFile> want = {{deep, deep + ".2.0.10.BK"}, pair("app/z")};

  // 64 << 10 is 65536 bytes. The lambda's result becomes the exit status: 1 means Backup failed, 2
  // means a wrong record list, and 0 means success. The copies are read from disk afterwards,
  // outside the lambda.
  int status = testfiles::StatusOnSmallStack(64 << 10, [&] {
    if (Backup("tx", base_, {"app"})) return 1;
    return backupFileList == want ? 0 : 2;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(content(deep + ".2.0.10.BK"), "deep");
  EXPECT_EQ(content(at("app/z.2.0.10.BK")), "z");
  testfiles::RemoveChain(base_ + "app", kLevels);
}

TEST_F(BackupTest, TheFirstFailureEndsTheBackup) {
  std::string a = file("a", "a");
  std::string b = file("b", "b");
  std::string dir = file("d/x", "x");
  std::string fifo = at("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  auto copyFails = fileutils::CopyFile.override(
      [&](const std::string& txid, const std::string& src, const std::string& dst) {
        if (src == b) return common::base::Error::New("no space left on device");
        return fileutils::copyFile(txid, src, dst);
      });
  // a is copied, then b's copy fails and that first failure is returned at once, so folder d is
  // never walked.
  common::base::Error err = Backup("tx", base_, {"a", "b", "d"});
  EXPECT_EQ(err.message(), "TQCopyBackupFileError: failed File copy from " + b + " to " + b +
                               ".2.0.10.BK; error no space left on device");
  EXPECT_EQ(backupFileList, (std::vector<BackupFile>{pair("a")}))
      << "copies taken so far stay recorded";
  EXPECT_TRUE(fs::exists(a + ".2.0.10.BK"));
  EXPECT_FALSE(fs::exists(dir + ".2.0.10.BK"));

  // A FIFO is neither REGULAR nor DIRECTORY, so isFolder fails with an empty inner error, which
  // prints as <nil>.
  EXPECT_EQ(Backup("tx", base_, {"pipe"}).message(),
            "Internal | Operational | TQBackupError: Unable to perform backup opration on " + fifo +
                " : Error : <nil>");

  // When the type check itself fails, its error is wrapped with the file-type code.
  auto typeFails = fileutils::GetFileType.override([](const std::string&) {
    return std::make_pair(
        std::string(), common::base::Error::New("TQCheckFileTypeError : stat: permission denied"));
  });
  EXPECT_EQ(
      Backup("tx", base_, {"a"}).message(),
      "FileSystem | FileNotFound | TQBackupFileTypeError: Provided " + a +
          " is not file or directory : Error : TQCheckFileTypeError : stat: permission denied");
}

TEST_F(BackupTest, AnUnreadableFolderFails) {
  file("d/x", "x");
  // The listing fails before any entry is seen, so nothing is copied or recorded.
  auto denied = readDirectory.override([](const std::string& dir) {
    return std::make_pair(DirListing{}, common::base::PathError("open", dir, EACCES));
  });
  EXPECT_EQ(Backup("tx", base_, {"d"}).message(),
            "FileSystem | AccessDenied | TQBackupReadDirError: failed to read "
            "directory " +
                at("d") + "; error open " + at("d") + ": permission denied");
  EXPECT_TRUE(backupFileList.empty());
}

TEST_F(BackupTest, DestroyTriesEveryCopyAndJoinsTheFailures) {
  // With no records, destroy only logs its start and returns no error.
  ASSERT_FALSE(DestroyRestorePoint("tx", {}, base_));
  EXPECT_EQ(log_->messages(), (std::vector<std::string>{"Delete restore point"}));

  backupFileList = {pair("a"), pair("b"), pair("c"), pair("gone")};
  for (const char* f : {"a", "b", "c"}) file(std::string(f) + ".2.0.10.BK", f);
  auto fails = fileutils::RemovePath.override([&](const std::string& txid, const std::string& p) {
    if (p == pair("a").NewName || p == pair("c").NewName) return common::base::Error::New("busy");
    return fileutils::removePath(txid, p);
  });
  // A fresh log, so the counts below see only the second destroy's messages.
  log_ = std::make_shared<RecordingLog>();
  util::processLogger = log_;
  util::fileutilsLogger = log_;

  common::base::Error err = DestroyRestorePoint("tx", {}, base_);
  auto entry = [&](const char* f) { return "{" + pair(f).OldName + " " + pair(f).NewName + "}"; };
  // a fails first and becomes the answer unchanged. c's failure then wraps that answer together
  // with c's entry, so the returned message names only c, while a's entry appears only in the log.
  // gone has no copy, yet no failure is reported for it.
  EXPECT_EQ(err.message(),
            "TQDestroyRestorePointError : busy \n\n Unable to destroy restore point for " +
                entry("c") + " : Error : busy");
  EXPECT_FALSE(fs::exists(at("b.2.0.10.BK")));
  EXPECT_TRUE(fs::exists(at("c.2.0.10.BK")));
  EXPECT_EQ(count("TQDestroyRestorePointError TQDestroyRestorePointError : Unable to destroy "
                  "restore point for " +
                  entry("a") + " : Error : busy"),
            1);
  EXPECT_EQ(count("Restore: Delete file " + pair("gone").NewName), 1);
  EXPECT_EQ(backupFileList.size(), 4u) << "the records stay";
}

}  // namespace
}  // namespace recovery::backup

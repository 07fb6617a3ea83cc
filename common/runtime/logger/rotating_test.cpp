/*
 * Tests drive RotatingFile in a temporary folder while base::Now is overridden to return the
 * fixture's `now`, so every backup name follows from that one instant. Each test writes through
 * the file and calls WaitTidy before looking, because tidying runs on its own task. It then checks
 * the folder's names, contents read plainly or through gunzip, and permission bits. The race
 * between a rotation choosing a name and a compression finishing is put in a fixed order through
 * the rotationPoint hook, and CompressFile and BackupName are also tested on their own.
 */
#include "common/runtime/logger/rotating.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/base/file.h"
#include "common/base/path.h"
#include "tests/support/tempfolder.h"

namespace common::runtime::logger {
namespace {

namespace fs = std::filesystem;

// Returns a marker text instead of failing when the file cannot be opened, so a missing archive
// shows up as a mismatch in the comparison; reading stops at the end of the data or at the first
// gzread error.
std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.Path();
    path = dir + "/logs/app.log";
  }

  // The clock stands at `now`, which the test moves.
  base::Hook<base::Time()>::Override clock = base::Now.override([this] { return now; });

  std::set<std::string> names() const {
    std::set<std::string> out;
    // Lists only the logs folder, by bare file name; std::filesystem throws if that folder does
    // not exist yet.
    for (const auto& e : fs::directory_iterator(dir + "/logs")) out.insert(e.path().filename());
    return out;
  }
  std::string read(const std::string& name) const {
    // A failed read yields "<missing>" rather than an exception, so an absent file fails the
    // comparison that uses it.
    return base::ReadWholeFile(dir + "/logs/" + name).value_or("<missing>");
  }
  // Masks with 07777 so only the permission bits remain, e.g. a regular file created 0600 gives
  // 0600u rather than its full st_mode.
  static unsigned mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  testfiles::TempFolder tmp{"tovrin-rotate"};
  std::string dir, path;
  // The fixed instant whose backup names read ...T08-15-30.250; tests only ever move it forward by
  // adding to it.
  base::Time now = base::FromCivil(base::Civil{2025, 3, 1, 8, 15, 30, 250000000, 0});
};

TEST_F(RotatingFileTest, OpensAtFirstWriteWithFoldersAndPrivateFile) {
  RotatingFile f({path, 100, 5, 30, true});
  // Nothing is created at construction; the folder and the file appear only at the first write.
  EXPECT_FALSE(fs::exists(dir + "/logs"));
  ASSERT_FALSE(f.Write("a\n"));
  ASSERT_FALSE(f.Write("b\n"));
  f.WaitTidy();
  EXPECT_EQ(read("app.log"), "a\nb\n");
  // The folder is made 0755 while the log itself is made 0600.
  EXPECT_EQ(mode(dir + "/logs"), 0755u);
  EXPECT_EQ(mode(path), 0600u);
  ASSERT_FALSE(f.Close());
  ASSERT_FALSE(f.Write("c\n"));  // opens again and appends
  EXPECT_EQ(read("app.log"), "a\nb\nc\n");
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldPassTheSize) {
  RotatingFile f({path, 10, 5, 30, false});
  ASSERT_FALSE(f.Write("12345"));
  ASSERT_FALSE(f.Write("67890"));  // exactly the size: no rotation
  EXPECT_EQ(names(), (std::set<std::string>{"app.log"}));
  // 10 + 1 = 11 passes the size of 10, so the full file is moved aside first under the name for
  // `now`, and "x" starts a fresh file that again gets mode 0600.
  ASSERT_FALSE(f.Write("x"));
  f.WaitTidy();
  EXPECT_EQ(names(), (std::set<std::string>{"app.log", "app-2025-03-01T08-15-30.250.log"}));
  EXPECT_EQ(read("app-2025-03-01T08-15-30.250.log"), "1234567890");
  EXPECT_EQ(read("app.log"), "x");
  EXPECT_EQ(mode(path), 0600u);
}

TEST_F(RotatingFileTest, ExistingFileIsRotatedOnOpenWhenTheFirstWriteReachesTheSize) {
  fs::create_directories(dir + "/logs");
  ASSERT_FALSE(base::WriteWholeFile(path, "123456", 0640));
  {
    RotatingFile f({path, 10, 5, 30, false});
    ASSERT_FALSE(f.Write("abc"));  // 9 < 10: appended
  }
  EXPECT_EQ(read("app.log"), "123456abc");
  // A file left from before is rotated at open when its size plus the first write reaches the
  // size, 9 + 1 = 10, whereas a file already open may fill to the size exactly.
  RotatingFile f({path, 10, 5, 30, false});
  ASSERT_FALSE(f.Write("d"));  // 10 reaches the size: rotated first
  f.WaitTidy();
  EXPECT_EQ(read("app.log"), "d");
  EXPECT_EQ(read("app-2025-03-01T08-15-30.250.log"), "123456abc");
  EXPECT_EQ(mode(path), 0640u);  // the new file keeps the old one's permissions
}

TEST_F(RotatingFileTest, WriteLongerThanTheSizeIsRefused) {
  RotatingFile f({path, 10, 5, 30, false});
  ASSERT_FALSE(f.Write("abc"));
  // 11 bytes exceed the size of 10 even for an empty file, so the write returns an error and
  // neither writes nor rotates.
  EXPECT_TRUE(f.Write("0123456789x"));
  EXPECT_EQ(read("app.log"), "abc");
  EXPECT_EQ(names(), (std::set<std::string>{"app.log"}));
}

TEST_F(RotatingFileTest, TidyingKeepsTheNewestAndCompressesThem) {
  fs::create_directories(dir + "/logs");
  // Each old file's content is its own name, so the gunzip check below can tell which file a
  // compressed copy came from.
  const char* old[] = {"app-2025-02-01T00-00-00.000.log", "app-2025-02-02T00-00-00.000.log.gz",
                       "app-2025-02-03T00-00-00.000.log", "app-2025-02-04T00-00-00.000.log"};
  for (const char* n : old) ASSERT_FALSE(base::WriteWholeFile(dir + "/logs/" + n, n, 0640));
  // Neither this name nor app-downloader.log has the form app-<time>.log, so tidying must leave
  // both alone.
  ASSERT_FALSE(base::WriteWholeFile(dir + "/logs/other.txt", "x"));
  ASSERT_FALSE(base::WriteWholeFile(dir + "/logs/app-downloader.log", "x"));

  // With two backups kept, the two newest by their time survive and are compressed; the older
  // plain file and the older already compressed one are both removed.
  RotatingFile f({path, 100, 2, 0, true});
  ASSERT_FALSE(f.Write("new\n"));
  f.WaitTidy();
  EXPECT_EQ(names(), (std::set<std::string>{"app.log", "other.txt", "app-downloader.log",
                                            "app-2025-02-03T00-00-00.000.log.gz",
                                            "app-2025-02-04T00-00-00.000.log.gz"}));
  const std::string gz = dir + "/logs/app-2025-02-04T00-00-00.000.log.gz";
  EXPECT_EQ(gunzip(gz), "app-2025-02-04T00-00-00.000.log");
  // The compressed copy keeps the 0640 of the plain file it replaced.
  EXPECT_EQ(mode(gz), 0640u);
}

TEST_F(RotatingFileTest, TidyingDropsFilesOlderThanTheAge) {
  fs::create_directories(dir + "/logs");
  // now is 2025-03-01 08:15:30.250; 30 days before is 2025-01-30 08:15:30.250.
  ASSERT_FALSE(base::WriteWholeFile(dir + "/logs/app-2025-01-30T08-15-30.249.log.gz", "x"));
  // The two files sit one millisecond on either side of the cutoff: the .249 one is older than 30
  // days and is removed, the .251 one is kept.
  ASSERT_FALSE(base::WriteWholeFile(dir + "/logs/app-2025-01-30T08-15-30.251.log.gz", "x"));
  RotatingFile f({path, 100, 5, 30, true});
  ASSERT_FALSE(f.Write("new\n"));
  f.WaitTidy();
  EXPECT_EQ(names(), (std::set<std::string>{"app.log", "app-2025-01-30T08-15-30.251.log.gz"}));
}

TEST_F(RotatingFileTest, RotationsCompressTheOldFileInTheBackground) {
  // A size of 4 lets "one\n" fill the file exactly; "two\n" then rotates at .250, and after the
  // clock moves 1 ms "six\n" rotates at .251, so each old file holds one line.
  RotatingFile f({path, 4, 5, 30, true});
  ASSERT_FALSE(f.Write("one\n"));
  ASSERT_FALSE(f.Write("two\n"));
  now = now.Add(std::chrono::milliseconds(1));
  ASSERT_FALSE(f.Write("six\n"));
  f.WaitTidy();
  EXPECT_EQ(names(), (std::set<std::string>{"app.log", "app-2025-03-01T08-15-30.250.log.gz",
                                            "app-2025-03-01T08-15-30.251.log.gz"}));
  EXPECT_EQ(gunzip(dir + "/logs/app-2025-03-01T08-15-30.250.log.gz"), "one\n");
  EXPECT_EQ(gunzip(dir + "/logs/app-2025-03-01T08-15-30.251.log.gz"), "two\n");
}

TEST_F(RotatingFileTest, RotationsAtOneInstantKeepEveryByte) {
  // The clock stands still: each rotation takes the next free millisecond name instead of
  // replacing the file rotated before it, also once that file has been compressed.
  RotatingFile f({path, 10, 0, 0, true});
  // With a size of 10, every write after the first rotates, since each line is at least 7 bytes:
  // 12 writes give 11 old files named .250 to .260, and no backup limit or age removes any of
  // them.
  std::string written;
  for (int i = 0; i < 12; ++i) {
    std::string line = "line-" + std::to_string(i) + (i < 10 ? "\n" : "!\n");
    ASSERT_FALSE(f.Write(line));
    written += line;
    if (i % 3 == 0) f.WaitTidy();  // some old files are compressed before the next rotation
  }
  f.WaitTidy();
  std::string kept;
  std::set<std::string> all = names();
  all.erase("app.log");
  EXPECT_EQ(all.size(), 11u);
  for (const std::string& n : all) {  // the names sort by their time
    ASSERT_TRUE(n.ends_with(".log.gz")) << n;
    kept += gunzip(dir + "/logs/" + n);
  }
  // Joining the archives in name order and then the live file must give back every line in the
  // order written.
  EXPECT_EQ(kept + read("app.log"), written);
  EXPECT_EQ(*all.begin(), "app-2025-03-01T08-15-30.250.log.gz");
  // 250 + 10 = 260: the eleventh rotation takes the eleventh millisecond.
  EXPECT_EQ(*all.rbegin(), "app-2025-03-01T08-15-30.260.log.gz");
}

TEST_F(RotatingFileTest, ARotationDuringACompressionKeepsBothOldFiles) {
  // The clock stands still. The first old file's compression is held with its copy complete
  // until the next rotation has found that file's compressed name free and is about to move
  // the log file there; the compression then goes on while the rotation waits, and the
  // rotation goes on once the compression has finished or is kept waiting.
  std::mutex m;
  std::condition_variable changed;
  // `compressed` tells the test task the first copy is complete, `armed` makes only the second
  // rotation stop at kNameChosen, `chosen` releases the held compression, and `compressorOut`
  // releases the rotation once the compression is either waiting for the names lock or done.
  bool compressed = false, armed = false, chosen = false, compressorOut = false;
  auto order = rotationPoint.override([&](RotationPoint point) {
    std::unique_lock<std::mutex> lock(m);
    switch (point) {
      case RotationPoint::kCompressed:
        compressed = true;
        changed.notify_all();
        // `chosen` is never reset, so later compressions pass this point without waiting.
        changed.wait(lock, [&] { return chosen; });
        break;
      case RotationPoint::kNameChosen:
        // The first rotation also passes kNameChosen before anything is armed, and must not stop
        // here.
        if (!armed) break;
        armed = false;
        chosen = true;
        changed.notify_all();
        // The rotation holds here while the compression goes on; either kCompressionHeld or
        // kCompressionDone lets it continue.
        changed.wait(lock, [&] { return compressorOut; });
        break;
      case RotationPoint::kCompressionHeld:
      case RotationPoint::kCompressionDone:
        compressorOut = true;
        changed.notify_all();
        break;
    }
  });
  RotatingFile f({path, 10, 0, 0, true});
  ASSERT_FALSE(f.Write("0123456789"));
  ASSERT_FALSE(f.Write("abcdefghij"));  // the first rotation
  {
    std::unique_lock<std::mutex> lock(m);
    // Arming only after the first copy is complete makes sure the second rotation, not the first,
    // is the one stopped at kNameChosen.
    changed.wait(lock, [&] { return compressed; });
    armed = true;
  }
  ASSERT_FALSE(f.Write("KLMNOPQRST"));  // the second rotation, at the same instant
  f.WaitTidy();
  // Both rotations at one instant end as separate archives, .250 and .251, whichever order the
  // compression's last steps took relative to the second rotation.
  EXPECT_EQ(names(), (std::set<std::string>{"app.log", "app-2025-03-01T08-15-30.250.log.gz",
                                            "app-2025-03-01T08-15-30.251.log.gz"}));
  EXPECT_EQ(gunzip(dir + "/logs/app-2025-03-01T08-15-30.250.log.gz"), "0123456789");
  EXPECT_EQ(gunzip(dir + "/logs/app-2025-03-01T08-15-30.251.log.gz"), "abcdefghij");
  EXPECT_EQ(read("app.log"), "KLMNOPQRST");
}

TEST_F(RotatingFileTest, TidyingRemovesAStrayCompressionTemporary) {
  // A compression cut off halfway leaves its temporary; once the plain file is gone nothing
  // finishes it, so tidying removes it. A temporary whose plain file still stands is left to
  // the compression that is redone.
  fs::create_directories(dir + "/logs");
  // This temporary's .gz already exists below and its plain file does not, so nothing will ever
  // finish it.
  const std::string stray = "app-2025-02-01T00-00-00.000.log.gz.tmp";
  const std::string redone = "app-2025-02-02T00-00-00.000.log";
  ASSERT_FALSE(base::WriteWholeFile(dir + "/logs/" + stray, "half"));
  ASSERT_FALSE(base::WriteWholeFile(dir + "/logs/app-2025-02-01T00-00-00.000.log.gz", "x"));
  ASSERT_FALSE(base::WriteWholeFile(dir + "/logs/" + redone, "whole"));
  // This temporary's plain file still stands, so after tidying only that file's finished .gz
  // remains, holding the whole content.
  ASSERT_FALSE(base::WriteWholeFile(dir + "/logs/" + redone + ".gz.tmp", "half"));
  // Not of the form app-<time>.log.gz.tmp, so tidying leaves it in place.
  ASSERT_FALSE(base::WriteWholeFile(dir + "/logs/other.gz.tmp", "not ours"));
  RotatingFile f({path, 100, 5, 0, true});
  ASSERT_FALSE(f.Write("new\n"));
  f.WaitTidy();
  EXPECT_EQ(names(),
            (std::set<std::string>{"app.log", "other.gz.tmp", "app-2025-02-01T00-00-00.000.log.gz",
                                   "app-2025-02-02T00-00-00.000.log.gz"}));
  EXPECT_EQ(gunzip(dir + "/logs/" + redone + ".gz"), "whole");
}

TEST_F(RotatingFileTest, FailedCompressionKeepsThePlainFile) {
  fs::create_directories(dir + "/logs");
  const std::string src = dir + "/logs/app-2025-02-01T00-00-00.000.log";
  ASSERT_FALSE(base::WriteWholeFile(src, "keep me"));
  // The destination folder does not exist, so the compression fails and must leave its source
  // where it was.
  EXPECT_TRUE(CompressFile(src, dir + "/missing/folder/x.gz"));
  EXPECT_EQ(read("app-2025-02-01T00-00-00.000.log"), "keep me");
  EXPECT_EQ(names().size(), 1u);  // no temporary left behind
}

TEST_F(RotatingFileTest, AFolderThatCannotBeMadeFailsEveryWrite) {
  // A plain file stands where the logs folder would have to be made.
  ASSERT_FALSE(base::WriteWholeFile(dir + "/logs", "a file"));
  RotatingFile f({path, 100, 5, 30, true});
  EXPECT_TRUE(f.Write("a"));
  // Every write reports the error, not only the first one.
  EXPECT_TRUE(f.Write("b"));
}

TEST(BackupName, TimeGoesBetweenNameAndExtension) {
  // 250999999 ns gives .250: the milliseconds are cut, not rounded.
  base::Time t = base::FromCivil(base::Civil{2025, 3, 1, 8, 15, 30, 250999999, 0});
  // The time goes in front of .log, and the hyphen already in the name is kept.
  EXPECT_EQ(BackupName("/var/log/platform-tovrin.log", t),
            "/var/log/platform-tovrin-2025-03-01T08-15-30.250.log");
  // With no extension, the time ends the name.
  EXPECT_EQ(BackupName("noext", t), "noext-2025-03-01T08-15-30.250");
}

}  // namespace
}  // namespace common::runtime::logger

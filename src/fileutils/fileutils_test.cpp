/*
 * Tests the file and process helpers through their hooks, and for some cases through the plain
 * functions behind them, each test in its own temporary folder with the package and process
 * loggers swapped for one that keeps every line. Tests compare exact error messages, the bytes and
 * permission bits left on disk, and what stays beside a destination. Failures are injected by
 * overriding hooks: writeTemporary to stop or fail a copy part way, lookupPath to make a lookup
 * fail. Tests that need a kill, private mounts, a small stack or few descriptors run the code in a
 * child process and read back its wait status or a report file.
 */
#include "src/fileutils/fileutils.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/base/file.h"
#include "src/util/globals.h"
#include "tests/support/deeptree.h"
#include "tests/support/loggerswap.h"
#include "tests/support/mountns.h"
#include "tests/support/tempfolder.h"
#include "tests/support/testfiles.h"

namespace fileutils {
namespace {

namespace fs = std::filesystem;
using common::runtime::logger::Level;

// Keeps the lines that the package logs.
class Lines : public common::runtime::logger::Log {
 public:
  // Every level is enabled so that info lines are kept as well as errors.
  bool Enabled(Level) const override { return true; }
  void Write(Level level, std::string_view, std::string_view message, const std::source_location&,
             int) override {
    // Any level other than Error is recorded as "INFO ", so a test compares level and message as
    // one string.
    lines.push_back((level == Level::Error ? "ERROR " : "INFO ") + std::string(message));
  }
  std::vector<std::string> lines;
};

// The mask can only be read by setting it, so it is set to 0 and put back at once; with a mask of
// 077, for example, a new file asked for 0750 gets 0700.
unsigned currentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

class FileUtilsTest : public ::testing::Test {
 protected:
  // Both the package's and the process logger write into the same log_, so one list holds the
  // lines of either in the order they were written.
  void SetUp() override {
    dir_ = tmp_.Path();
    logSwap_[0].emplace(util::fileutilsLogger, log_);
    logSwap_[1].emplace(util::processLogger, log_);
  }
  // Ending both swaps here leaves no logger pointing at this fixture's log_ once the test is over.
  void TearDown() override {
    logSwap_[0].reset();
    logSwap_[1].reset();
  }

  // WriteWholeFile returns an error that is false on success; the chmod afterwards sets the exact
  // bits whatever the file-creation mask is, so tests can assert them.
  std::string file(const std::string& name, const std::string& content, unsigned mode = 0644) {
    std::string p = dir_ + "/" + name;
    EXPECT_FALSE(common::base::WriteWholeFile(p, content, mode));
    chmod(p.c_str(), mode);
    return p;
  }
  static std::string content(const std::string& p) { return testfiles::Content(p); }
  // Only the 0777 permission bits are kept, dropping the file type and the setuid, setgid and
  // sticky bits.
  static unsigned mode(const std::string& p) { return testfiles::Mode(p) & 0777; }

  // tmp_ is declared before dir_, so the folder exists when SetUp reads its path.
  testfiles::TempFolder tmp_{"fileutils"};
  std::string dir_;
  std::shared_ptr<Lines> log_ = std::make_shared<Lines>();
  std::optional<testlog::LoggerSwap> logSwap_[2];
};

TEST_F(FileUtilsTest, CopyOntoLongerAndNewFiles) {
  std::string src = file("src", "short", 0750);
  std::string longer = file("longer", "a much longer old content", 0600);
  // An Error converts to false on success, hence ASSERT_FALSE on each call that must succeed.
  ASSERT_FALSE(CopyFile("tx", src, longer));
  EXPECT_EQ(content(longer), "short");
  EXPECT_EQ(mode(longer), 0600u);  // an existing destination keeps its bits
  std::string fresh = dir_ + "/fresh";
  ASSERT_FALSE(CopyFile("tx", src, fresh));
  EXPECT_EQ(content(fresh), "short");
  // A new destination takes the source's 0750 less the current mask.
  EXPECT_EQ(mode(fresh), 0750u & ~currentUmask());
  // Larger than the copy buffer.
  std::string big(300000, 'z');
  // One changed byte far past the first buffer shows that later buffers land at their own offsets.
  big[123456] = 'q';
  // fresh now exists with "short" and is overwritten by the longer content.
  ASSERT_FALSE(CopyFile("tx", file("big", big), fresh));
  EXPECT_EQ(content(fresh), big);
}

TEST_F(FileUtilsTest, CopyFailures) {
  std::string missing = dir_ + "/missing";
  std::string dst = dir_ + "/dst";
  Error err = CopyFile("tx", missing, dst);
  EXPECT_EQ(err.message(),
            "FileSystem | FileNotFound | TQFileCopyError : Unable to open source "
            "file " +
                missing + ", Error : open " + missing + ": no such file or directory");
  // A failed open of the source creates nothing at the destination.
  EXPECT_FALSE(FileExists(dst));
  std::string src = file("src", "data");
  // The destination's parent folders are missing and CopyFile does not create them.
  std::string into = dir_ + "/no/dir/dst";
  EXPECT_EQ(CopyFile("tx", src, into).message(),
            "FileSystem | FileNotFound | TQFileCopyError : Unable to open destination file " +
                into + ", Error : open " + into + ": no such file or directory");
}

TEST_F(FileUtilsTest, CopyOntoItselfLeavesTheFile) {
  std::string src = file("self", "precious");
  fs::create_hard_link(src, dir_ + "/hard");
  fs::create_symlink(src, dir_ + "/soft");
  // The same file under four spellings, itself, a hard link, a symbolic link and a path through
  // ".", is refused every time, so the check goes by the file and not by its name.
  for (const std::string& dst : {src, dir_ + "/hard", dir_ + "/soft", dir_ + "/./self"}) {
    Error err = CopyFile("tx", src, dst);
    EXPECT_EQ(err.message(),
              "FileSystem | FileNotFound | TQFileCopyError : Unable to open "
              "destination file " +
                  dst +
                  ", Error : source and destination are "
                  "the same file");
    EXPECT_EQ(content(src), "precious") << dst;
  }
}

// A copy cut off by SIGKILL leaves the destination whole: the old bytes, or after the copy the
// new ones. A child process copies a file of many buffers and stops for good after a chosen
// number of them, once it has told the parent through a pipe; the parent then kills it.
TEST_F(FileUtilsTest, ACopyKilledHalfWayLeavesTheDestinationWhole) {
  const std::string old = R"({"EndpointID":"old"})";
  // 4 << 20 is 4 MiB, so at 32 buffers each buffer is 128 KiB.
  std::string big(4 << 20, '\0');  // 32 buffers of the copy
  // A 23-letter cycle does not divide the buffer size, so neighbouring buffers differ and a
  // misplaced one would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  std::string src = file("source.json", big);
  const std::string name = "platform_kestrum_cfg.json";
  // Kills after the first, a middle and the last write; even after the 32nd the replace has not
  // yet happened.
  for (int killAfter : {1, 16, 32}) {
    SCOPED_TRACE(killAfter);
    // The destination is rewritten with the old content and 0640 on each round.
    std::string dst = file(name, old, 0640);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      int writes = 0;
      // The override exists only in the child, so the parent's own writes are untouched.
      auto stop = common::base::writeTemporary.override(
          [&](int fd, std::string_view data, const std::string& n) {
            Error err = common::base::WriteAll(fd, data, n);
            // After the chosen write the child tells the parent and blocks in pause, so SIGKILL
            // lands with the temporary written but not yet put in place.
            if (++writes == killAfter) {
              char c = 1;
              (void)!::write(ready[1], &c, 1);
              for (;;) ::pause();
            }
            return err;
          });
      (void)CopyFile("tx", src, dst);
      ::_exit(0);  // reached only when the copy ended before the chosen point
    }
    ::close(ready[1]);
    // The parent waits up to 60 seconds; the child counts as stopped only when both poll and read
    // return the byte.
    pollfd pfd{ready[0], POLLIN, 0};
    char c = 0;
    const bool stopped = ::poll(&pfd, 1, 60000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping comes before the assertions, so a failed one leaves no child behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(stopped) << "the child did not reach the chosen point";
    // A signalled status shows the kill ended the child, not the _exit after a finished copy.
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string now = content(dst);
    // Every kill comes before the replace, so the old content is expected in all three rounds.
    EXPECT_TRUE(now == old) << "torn: " << now.size() << " bytes";
    EXPECT_EQ(mode(dst), 0640u);
    // At most one stray temporary, hidden, and named so that nothing takes it for the file
    // or for a backup copy of it.
    std::vector<std::string> strays;
    // Every entry other than the destination and the source counts as a stray.
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n != name && n != "source.json") strays.push_back(n);
    }
    ASSERT_LE(strays.size(), 1u);
    for (const std::string& n : strays) {
      EXPECT_TRUE(n.starts_with("." + name + ".") && n.ends_with(".tmp")) << n;
      // The stray is removed so the next round starts with only the two files.
      fs::remove(dir_ + "/" + n);
    }
  }
  // Uncut, the copy puts the new bytes in place and leaves nothing beside them.
  std::string dst = dir_ + "/" + name;
  ASSERT_FALSE(CopyFile("tx", src, dst));
  EXPECT_TRUE(content(dst) == big);
  EXPECT_EQ(mode(dst), 0640u);
  // After an uncut copy only source.json and the destination remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(FileUtilsTest, CopyKeepsALinkAndTheOwnerOfTheDestination) {
  std::string src = file("src", "new", 0755);
  std::string real = file("real.json", "old", 0600);
  // Giving the file another owner needs root, as the tests run.
  ASSERT_EQ(chown(real.c_str(), 1234, 1234), 0);
  fs::create_symlink("real.json", dir_ + "/link.json");
  ASSERT_FALSE(CopyFile("tx", src, dir_ + "/link.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/link.json"));
  EXPECT_EQ(content(real), "new");
  struct stat st {};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 1234u);

  // A copy that fails after the first buffer leaves the destination as it was.
  std::string big = file("big", std::string(300000, 'b'));
  int writes = 0;
  // The second write fails with ENOSPC, after one buffer has already gone to the temporary.
  auto full = common::base::writeTemporary.override(
      [&](int fd, std::string_view data, const std::string& n) {
        if (++writes == 2) return common::base::PathError("write", n, ENOSPC);
        return common::base::WriteAll(fd, data, n);
      });
  // ENOSPC is reported under the "Diskfull" sub-class.
  EXPECT_EQ(CopyFile("tx", big, real).message(),
            "FileSystem | Diskfull | TQFileCopyError : Unable to copy file. Source : " + big +
                "  to Destination : " + real + ", Error : write " + real +
                ": no space left on device");
  std::string now = content(real);
  EXPECT_TRUE(now == "new") << "torn: " << now.size() << " bytes";
  // Four entries, src, real.json, link.json and big, show the failed copy left no temporary
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4);
}

TEST_F(FileUtilsTest, RemovePath) {
  std::string tree = dir_ + "/tree";
  fs::create_directories(tree + "/a/b");
  file("tree/a/b/f", "x");
  // The tree holds a link to a folder outside it.
  fs::create_symlink("/etc", tree + "/link");  // the link goes, its target stays
  ASSERT_FALSE(RemovePath("tx", tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists("/etc/hostname") || fs::exists("/etc"));

  // However the link is spelled, it goes and the folder it leads to keeps its content.
  for (const std::string spelling : {"/link/", "/link//"}) {
    fs::create_directories(dir_ + "/full/inner");
    file("full/inner/f", "kept");
    // The link is made again each round after the previous one was removed.
    fs::create_directory_symlink(dir_ + "/full", dir_ + "/link");
    EXPECT_FALSE(RemovePath("tx", dir_ + spelling)) << spelling;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/link"))) << spelling;
    EXPECT_EQ(content(dir_ + "/full/inner/f"), "kept") << spelling;
  }

  std::string dangling = dir_ + "/dangling";
  fs::create_symlink(dir_ + "/nowhere", dangling);
  log_->lines.clear();
  EXPECT_FALSE(RemovePath("tx", dangling));
  // Lookups follow links, so a dangling link is taken as missing: no error, the link stays, and an
  // info line and an error line are logged.
  EXPECT_TRUE(fs::is_symlink(dangling));  // counts as missing and stays
  EXPECT_EQ(log_->lines, (std::vector<std::string>{
                             "INFO Removing " + dangling + " File",
                             "ERROR TQFileDeleteError  : file " + dangling + " does not exist"}));
}

// The mounts are made in a child with a mount namespace of its own.
TEST_F(FileUtilsTest, ARemovalNeverEntersAnotherFilesystem) {
  const std::string tree = dir_ + "/tree", kept = dir_ + "/kept", report = dir_ + "/report";
  fs::create_directories(tree + "/a/b");
  fs::create_directories(tree + "/bind");
  fs::create_directories(tree + "/deep/x/tmp");
  file("tree/a/b/f", "x");
  file("tree/z", "x");
  fs::create_directories(kept);
  file("kept/secret", "kept");
  // The mounts vanish with the child's namespace, so the lambda writes its findings to a report
  // file the parent can read.
  int status = testfiles::InPrivateMounts([&] {
    // A bind mount of kept and a tmpfs nested two levels down; any setup failure returns 2.
    if (::mount(kept.c_str(), (tree + "/bind").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("tmpfs", (tree + "/deep/x/tmp").c_str(), "tmpfs", 0, "size=64k") != 0 ||
        common::base::WriteWholeFile(tree + "/deep/x/tmp/t", "kept")) {
      return 2;
    }
    Error err = RemovePath("tx", tree);
    std::string out = err.message() + "\n";
    for (const std::string p : {"/bind/secret", "/deep/x/tmp/t", "/a", "/z"}) {
      out += p + (fs::exists(tree + p) ? " stays\n" : " gone\n");
    }
    return common::base::WriteWholeFile(report, out) ? 3 : 0;
  });
  if (status == testfiles::kNoMountNamespace) GTEST_SKIP() << "no mount namespace: not root";
  ASSERT_EQ(status, 0);
  // Only tree/bind is named in the error although deep/x/tmp is kept as well; the folders holding
  // kept entries stay while /a and /z go.
  EXPECT_EQ(content(report), "remove " + tree + ": " + tree +
                                 "/bind lies on another filesystem and is left in place\n"
                                 "/bind/secret stays\n/deep/x/tmp/t stays\n/a gone\n/z gone\n");
  // The bound folder's content outside the tree is untouched.
  EXPECT_EQ(content(kept + "/secret"), "kept");
}

// A walk that held a folder open per level, or recursed once per level, would run out of
// descriptors or of stack on such a chain.
TEST_F(FileUtilsTest, ARemovalOfADeepTreeHoldsOneFolderOpenAtATime) {
  constexpr int kLevels = 1500;
  // The chain is rooted at dir_/d; an empty answer means it could not be made.
  const std::string deepest = testfiles::MakeChain(dir_, kLevels);
  ASSERT_NE(deepest, "");
  ASSERT_FALSE(common::base::WriteWholeFile(deepest + "/f", "x"));
  // The removal runs in a child with a 64 KiB stack and returns its wait status.
  int status = testfiles::StatusOnSmallStack(64 * 1024, [&] {
    // 64 descriptors are far fewer than the 1500 levels.
    struct rlimit few = {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
    // The plain removePath is called, not the hook; a child exit of 1 means it returned an error.
    return removePath("tx", dir_ + "/d") ? 1 : 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(dir_ + "/d"));
  // A removal that failed leaves a chain too deep for ordinary cleanup, so RemoveChain takes it
  // apart.
  if (fs::exists(dir_ + "/d")) testfiles::RemoveChain(dir_, kLevels);
}

TEST_F(FileUtilsTest, RenameAndExistence) {
  std::string a = file("a", "1");
  std::string b = file("b", "2");
  // Renaming onto an existing file replaces it.
  ASSERT_FALSE(RenameFile("tx", a, b));
  EXPECT_EQ(content(b), "1");
  // a is gone after the first rename; the error carries no class prefix.
  EXPECT_EQ(RenameFile("tx", a, b).message(),
            "rename " + a + " " + b + ": no such file or directory");

  EXPECT_TRUE(FileExists(b));
  EXPECT_TRUE(FileExists(dir_));
  EXPECT_FALSE(FileExists(a));
  // A lookup through a plain file fails as not a folder and counts as missing.
  EXPECT_FALSE(FileExists(b + "/below"));  // a file used as a folder
  // With every lookup failing as access denied, even a missing path counts as existing.
  auto denied = lookupPath.override([](const std::string&, struct stat&) { return EACCES; });
  EXPECT_TRUE(FileExists(a));  // any other failure counts as existing
}

TEST_F(FileUtilsTest, CreateDirectory) {
  // A trailing slash is accepted and every missing parent is made.
  std::string deep = dir_ + "/x/y/z/";
  ASSERT_FALSE(CreateDirectory(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  // A folder that already exists is no error.
  EXPECT_FALSE(CreateDirectory(deep));  // already there
  std::string f = file("plain", "");
  // The error names the plain file in the way, not the folder asked for.
  EXPECT_EQ(CreateDirectory(f + "/sub").message(), "mkdir " + f + ": not a directory");
}

TEST_F(FileUtilsTest, ValidateChecksum) {
  std::string f = file("f", "abc");
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string notVerified =
      "Download | ChecksumValidationFailed | TQChecksumValidationError : Checksum cannot be "
      "verified or Failed to download the checksum with Error : ";
  struct Case {
    std::string path, expected, kind;
    bool ok;
    std::string error;
  };
  // The kind is matched regardless of case and empty means MD5; an unknown kind passes anything; a
  // missing file passes with no expected value and fails with the read error when one is given.
  const Case cases[] = {
      {f, md5, "", true, ""},
      {f, md5, "md5", true, ""},
      {f, sha256, "sha256", true, ""},
      {f, md5, "sha256", false, notVerified + "ErrChecksumInvalid"},
      {f, "bad", "", false, notVerified + "Checksum validation failed"},
      {f, "bad", "CRC32", true, ""},  // an unknown kind checks nothing
      {dir_ + "/missing", "", "MD5", true, ""},
      {dir_ + "/missing", md5, "MD5", false,
       "FileSystem | FileNotFound | TQChecksumValidationError : UnableToReadFile : Error Occurred "
       "while reading the file : " +
           dir_ + "/missing & Error : open " + dir_ + "/missing: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto [ok, err] = ValidateChecksum(c.path, c.expected, c.kind);
    EXPECT_EQ(ok, c.ok) << c.expected << " " << c.kind;
    EXPECT_EQ(err.message(), c.error) << c.expected << " " << c.kind;
  }
}

// What a check and a copy answered, and what they left behind.
struct CopyOutcome {
  // Errors are held as their messages and the folder's names are sorted, so two outcomes compare
  // with ==.
  bool valid;
  std::string checkErr, copyErr, destination, source;
  std::vector<std::string> names;  // in the folder
  bool operator==(const CopyOutcome&) const = default;
  // Printing lets gtest show both outcomes when they differ.
  friend std::ostream& operator<<(std::ostream& out, const CopyOutcome& o) {
    out << "valid " << o.valid << ", check [" << o.checkErr << "], copy [" << o.copyErr
        << "], destination [" << o.destination << "], source [" << o.source << "], names";
    for (const std::string& n : o.names) out << " " << n;
    return out;
  }
};

// Checking while copying answers what the check followed by the copy answers and leaves the
// same files behind: each case runs both ways on the same paths.
TEST_F(FileUtilsTest, ACheckedCopyAnswersAsTheCheckThenTheCopy) {
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";  // of "abc"
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string big(300000, 'b');  // more than one write of the copy
  const std::string bigMD5 = "76604aa9a34947ad8aa643d66aa7dc16";
  struct Case {
    std::string label;
    std::string source;  // its content, or "<missing>", or "<folder>"
    std::string expected, kind;
    std::string destination;  // "<old>" a file, "<new>" none, "<folder>", "<source>" the source
    bool secondWriteFails = false;
  };
  const std::vector<Case> cases = {
      {"MD5 onto an existing file", "abc", md5, "", "<old>"},
      {"MD5 onto a new file", "abc", md5, "MD5", "<new>"},
      {"SHA-256 in lower case", "abc", sha256, "sha256", "<old>"},
      {"a wrong MD5 onto an existing file", "abc", "0123", "", "<old>"},
      {"a wrong MD5 onto a new file", "abc", "0123", "", "<new>"},
      {"an MD5 value checked as SHA-256", "abc", md5, "sha256", "<new>"},
      {"a kind that checks nothing", "abc", "0123", "CRC32", "<old>"},
      {"a missing source", "<missing>", md5, "", "<new>"},
      {"a missing source, a kind that checks nothing", "<missing>", "0123", "CRC32", "<new>"},
      {"a source that cannot be read", "<folder>", md5, "", "<old>"},
      {"a source that cannot be read, a kind that checks nothing", "<folder>", md5, "CRC32",
       "<old>"},
      {"a write fails, the checksum is right", big, bigMD5, "", "<old>", true},
      {"a write fails, the checksum is wrong", big, md5, "", "<old>", true},
      {"a folder in the way, the checksum is right", "abc", md5, "", "<folder>"},
      {"a folder in the way, the checksum is wrong", "abc", "0123", "", "<folder>"},
      {"onto the source itself, the checksum is right", "abc", md5, "", "<source>"},
      {"onto the source itself, the checksum is wrong", "abc", "0123", "", "<source>"},
  };
  const std::string src = dir_ + "/src";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // "<source>" makes the destination the source's own path, the copy onto itself.
    const std::string dst = c.destination == "<source>" ? src : dir_ + "/dst";
    auto arrange = [&] {
      // The whole folder is removed and made again so both runs of a case start from the same
      // files.
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      if (c.source == "<folder>") {
        fs::create_directories(src);
      } else if (c.source != "<missing>") {
        file("src", c.source);
      }
      if (c.destination == "<old>") file("dst", "old");
      if (c.destination == "<folder>") fs::create_directories(dst + "/inner");
    };
    int writes = 0;
    // One override serves both runs; writes is reset before each so the failing write is the
    // second of that run.
    auto second = common::base::writeTemporary.override(
        [&](int fd, std::string_view data, const std::string& n) {
          if (c.secondWriteFails && ++writes == 2)
            return common::base::PathError("write", n, ENOSPC);
          return common::base::WriteAll(fd, data, n);
        });
    // Records the folder's names and the content of destination and source, or "<folder>" for a
    // folder.
    auto outcome = [&](bool valid, const Error& checkErr, const Error& copyErr) {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
      std::sort(names.begin(), names.end());
      auto state = [](const std::string& p) {
        return fs::is_directory(p) ? std::string("<folder>") : testfiles::Content(p);
      };
      return CopyOutcome{valid,      checkErr.message(), copyErr.message(),
                         state(dst), state(src),         names};
    };

    arrange();
    // The plain functions are called directly; the writeTemporary override still reaches the copy.
    auto [valid, checkErr] = validateChecksum(src, c.expected, c.kind);
    writes = 0;
    // The copy runs only after a check that passed without error, as CheckedCopy's copy error
    // counts only then.
    Error copyErr = valid && !checkErr ? copyFile("tx", src, dst) : Error();
    const CopyOutcome apart = outcome(valid, checkErr, copyErr);

    arrange();
    writes = 0;
    CheckedCopy together = copyFileChecked("tx", src, dst, c.expected, c.kind);
    // Flags, both messages, both files' states and the folder's names must all match.
    EXPECT_EQ(outcome(together.valid, together.checkErr, together.copyErr), apart);
  }
}

TEST_F(FileUtilsTest, CalculateChecksumAndSize) {
  EXPECT_EQ(CalculateChecksum("tx", file("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(FileSize("tx", file("five", "12345")), 5);
  log_->lines.clear();
  std::string missing = dir_ + "/missing";
  // Both failures return their empty answer and log one error line each.
  EXPECT_EQ(CalculateChecksum("tx", missing), "");
  EXPECT_EQ(FileSize("tx", missing), 0);
  std::string cause = "open " + missing + ": no such file or directory";
  ASSERT_EQ(log_->lines.size(), 2u);
  EXPECT_EQ(log_->lines[0],
            "ERROR ErrReadingFile ::  FileSystem | FileNotFound | TQChecksumValidationError : "
            "UnableToReadFile : Error Occurred while reading the file : " +
                missing + " & Error : " + cause);
  // Only the fixed prefix and text of the size error are checked, not the cause after them.
  EXPECT_TRUE(log_->lines[1].starts_with("ERROR ErrFileInfo ::  CalculateFileSize Error :: "))
      << log_->lines[1];
  EXPECT_NE(log_->lines[1].find("Size cannot be calculated due to Error : %v"), std::string::npos)
      << log_->lines[1];
}

TEST_F(FileUtilsTest, GetFileType) {
  fs::create_directory(dir_ + "/d");
  // Lookups follow links, so a link to a folder reports DIRECTORY.
  fs::create_symlink(dir_ + "/d", dir_ + "/dlink");
  // A FIFO is neither kind: an empty answer and no error.
  mkfifo((dir_ + "/fifo").c_str(), 0600);
  const std::pair<std::string, std::string> cases[] = {
      {dir_ + "/d", "DIRECTORY"},
      {dir_ + "/dlink", "DIRECTORY"},
      {file("r", "x"), "REGULAR"},
      {dir_ + "/fifo", ""},
  };
  for (const auto& [p, want] : cases) {
    auto [kind, err] = GetFileType(p);
    EXPECT_EQ(kind, want) << p;
    EXPECT_FALSE(err) << p;
  }
  // Only a failed lookup gives an error.
  auto [kind, err] = GetFileType(dir_ + "/none");
  EXPECT_EQ(err.message(),
            "TQCheckFileTypeError : stat " + dir_ + "/none: no such file or directory");
}

TEST_F(FileUtilsTest, ReadRawFileFromHeadAndTail) {
  std::string f = file("ten", "0123456789");
  struct Case {
    std::int64_t max;
    bool tail;
    std::string want;
  };
  // A tail read gives the last max bytes, a max past the size gives the whole file, and 0 or a
  // negative max gives nothing without error.
  const Case cases[] = {{4, false, "0123"},        {4, true, "6789"}, {100, false, "0123456789"},
                        {100, true, "0123456789"}, {0, true, ""},     {-5, false, ""}};
  for (const Case& c : cases) {
    auto [text, err] = ReadRawFile("tx", f, c.max, c.tail);
    EXPECT_FALSE(err) << c.max;
    EXPECT_EQ(text, c.want) << c.max << " " << c.tail;
  }
  log_->lines.clear();
  // A missing file gives empty text and an error, and logs exactly one line.
  auto [text, err] = ReadRawFile("tx", dir_ + "/none", 4, false);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(err);
  EXPECT_EQ(log_->lines, std::vector<std::string>{
                             "ERROR TQGetContentReadAllError Error while opening file at " + dir_ +
                             "/none and err open " + dir_ + "/none: no such file or directory"});
}

TEST_F(FileUtilsTest, StartWaitAndKillARealChild) {
  // A Command is only prepared here; StartCommand runs it and WaitCommand collects its end.
  process::Command ok("/bin/sh", {"-c", "exit 0"});
  ASSERT_FALSE(StartCommand(ok));
  EXPECT_FALSE(WaitCommand(ok));

  process::Command failing("/bin/sh", {"-c", "exit 4"});
  ASSERT_FALSE(StartCommand(failing));
  // A non-zero exit comes back from WaitCommand as an error.
  EXPECT_EQ(WaitCommand(failing).message(), "exit status 4");

  process::Command sleeper("/bin/sleep", {"30"});
  ASSERT_FALSE(StartCommand(sleeper));
  // After the kill, the wait reports the signal, and a second kill of the reaped process fails
  // with ErrProcessDone.
  EXPECT_FALSE(KillCommand(sleeper));
  EXPECT_EQ(WaitCommand(sleeper).message(), "signal: killed");
  EXPECT_TRUE(KillCommand(sleeper).Is(process::ErrProcessDone));
}

}  // namespace
}  // namespace fileutils

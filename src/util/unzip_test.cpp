/*
 * Tests Unzip against archives built on the fly with libzip. It covers extraction into a new or
 * existing folder, the permission bits taken from recorded modes, refusal of entries whose names
 * or pre-existing links lead outside the target, and failures from the kernel, the archive and
 * damaged content. makeZip writes entries with raw names and optional Unix or DOS attributes.
 * UnzipTest gives each test its own temporary folder and installs a recording logger as
 * processLogger. Several tests also check which entries were written before the failing one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <list>
#include <optional>

#include "common/base/file.h"
#include "common/runtime/logger/recording.h"
#include "src/util/util.h"
#include "tests/support/loggerswap.h"
#include "tests/support/tempfolder.h"
#include "tests/support/testfiles.h"
#include "tests/support/workingfolder.h"

namespace util {
namespace {

namespace fs = std::filesystem;

struct Entry {
  // The defaults are no recorded mode, normal compression and no DOS attributes.
  Entry(std::string n, std::string d, std::optional<unsigned> mode = std::nullopt, bool s = false,
        std::optional<zip_uint32_t> dos = std::nullopt)
      : name(std::move(n)), data(std::move(d)), unixMode(mode), store(s), dosAttributes(dos) {}
  std::string name;
  std::string data;
  std::optional<unsigned> unixMode;  // recorded mode, kind bits included
  bool store = false;                // no compression, so the bytes lie in the archive as they are
  std::optional<zip_uint32_t> dosAttributes;
};

// Writes a zip archive with the entries in the given order.
void makeZip(const std::string& path, const std::vector<Entry>& entries) {
  int err = 0;
  // ZIP_TRUNCATE lets a loop rebuild the same archive name from scratch.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const Entry& e : entries) {
    zip_int64_t index;
    // A name ending in '/' becomes a folder entry. The slash is cut because zip_dir_add adds its
    // own.
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(za, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_RAW);
    } else {
      // With freep 0, libzip reads the buffer only at zip_close and never frees it. The entries
      // stay alive through that call because the caller owns the vector.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    }
    // An ASSERT here returns from makeZip only; the calling test goes on with whatever archive
    // exists.
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(za);
    auto i = static_cast<zip_uint64_t>(index);
    // Unix modes, kind bits included (0100000 regular, 0120000 link), go in the high 16 bits of
    // the external attributes.
    if (e.unixMode) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, *e.unixMode << 16);
    if (e.dosAttributes)
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, *e.dosAttributes);
    if (e.store) zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    logSwap_.emplace(processLogger, log_);
  }
  void TearDown() override { logSwap_.reset(); }

  std::string archive(const std::vector<Entry>& entries, const std::string& name = "p.zip") {
    std::string p = dir_ + "/" + name;
    makeZip(p, entries);
    return p;
  }
  static std::string content(const std::string& p) { return testfiles::Content(p); }
  static unsigned mode(const std::string& p) { return testfiles::Mode(p); }

  testfiles::TempFolder tmp_{"unzip"};
  std::string dir_;
  std::shared_ptr<common::runtime::logger::RecordingLog> log_ =
      std::make_shared<common::runtime::logger::RecordingLog>();

 private:
  std::optional<testlog::LoggerSwap> logSwap_;
};

TEST_F(UnzipTest, ExtractsIntoAMissingFolderAndOverwrites) {
  // Extraction creates the missing target and the parents of d/e/f.txt, whose folders have no
  // entries of their own.
  std::string zip = archive({{"a/", ""},
                             {"a/b.txt", "bee"},
                             {"c.txt", "sea"},
                             {"d/e/f.txt", "nested without folder entries"}});
  std::string x = dir_ + "/x";
  ASSERT_FALSE(Unzip("tx", zip, x));
  EXPECT_TRUE(fs::is_directory(x + "/a"));
  EXPECT_EQ(content(x + "/a/b.txt"), "bee");
  EXPECT_EQ(content(x + "/c.txt"), "sea");
  EXPECT_EQ(content(x + "/d/e/f.txt"), "nested without folder entries");

  ASSERT_FALSE(common::base::WriteWholeFile(x + "/c.txt", "an older and longer content"));
  // Extracting again overwrites c.txt and truncates it, so no tail of the longer older text
  // remains.
  ASSERT_FALSE(Unzip("tx", zip, x));
  EXPECT_EQ(content(x + "/c.txt"), "sea");
}

TEST_F(UnzipTest, RecordedPermissionBits) {
  // The umask can only be read by setting it, so it is restored at once. Each expected mode is the
  // recorded permission with the mask removed; for example, 0750 under mask 022 stays 0750.
  mode_t mask = umask(0);
  umask(mask);
  std::string zip = archive({{"run.sh", "#!/bin/sh\n", 0100750},
                             {"secret", "s", 0100600},
                             {"setuid", "s", 0104755},  // special bits are not carried over
                             {"dos-ro", "r", std::nullopt, false, 0x01},
                             {"dos-rw", "w", std::nullopt, false, 0x20},
                             {"link", "target/path", 0120777}});
  std::string x = dir_ + "/x";
  ASSERT_FALSE(Unzip("tx", zip, x));
  EXPECT_EQ(mode(x + "/run.sh"), 0750u & ~mask);
  EXPECT_EQ(mode(x + "/secret"), 0600u & ~mask);
  EXPECT_EQ(mode(x + "/setuid"), 0755u & ~mask);
  // DOS attribute 0x01 marks read-only and gives no write bits (0444). 0x20 doesn't, so the result
  // is 0666 before the mask.
  EXPECT_EQ(mode(x + "/dos-ro"), 0444u & ~mask);
  EXPECT_EQ(mode(x + "/dos-rw"), 0666u & ~mask);
  // A recorded link becomes a file holding the link's text.
  EXPECT_FALSE(fs::is_symlink(x + "/link"));
  EXPECT_EQ(content(x + "/link"), "target/path");
}

TEST_F(UnzipTest, EntriesOutsideTheTargetFail) {
  // "../x2/evil" resolves to dir_/x2, whose text begins with the target's text dir_/x, so a plain
  // prefix check on the strings would accept it.
  const std::string names[] = {"../evil", "a/../../evil", "../x2/evil", "a/../../x2/evil"};
  for (const std::string& name : names) {
    std::string zip = archive({{"first.txt", "1"}, {name, "bad"}, {"after.txt", "2"}});
    std::string x = dir_ + "/x";
    Error err = Unzip("tx", zip, x);
    // The message names the entry as stored and the target as passed.
    EXPECT_EQ(err.message(), "FileSystem | AccessDenied |TQUnzipError : entry " + name +
                                 " leads outside the target folder " + x +
                                 ";error illegal file path");
    EXPECT_FALSE(fs::exists(dir_ + "/evil")) << name;
    EXPECT_FALSE(fs::exists(dir_ + "/x2")) << name;
    // Entries before the failure stay; later ones are not written.
    EXPECT_EQ(content(x + "/first.txt"), "1");
    EXPECT_FALSE(fs::exists(x + "/after.txt")) << name;
    fs::remove_all(x);
  }
}

TEST_F(UnzipTest, RootedNamesAndInnerDotsStayInside) {
  // The leading '/' is taken relative to the target, and "a/../b/./c.txt" resolves to b/c.txt
  // inside it.
  std::string zip = archive({{"/abs.txt", "abs"}, {"a/../b/./c.txt", "c"}});
  std::string x = dir_ + "/x";
  ASSERT_FALSE(Unzip("tx", zip, x));
  EXPECT_EQ(content(x + "/abs.txt"), "abs");
  EXPECT_EQ(content(x + "/b/c.txt"), "c");
  // A relative target works the same way.
  testfiles::WorkingFolder cwd(dir_);
  ASSERT_TRUE(cwd.Entered());
  // "rel" is resolved against the working folder entered above.
  ASSERT_FALSE(Unzip("tx", zip, "rel"));
  EXPECT_EQ(content(dir_ + "/rel/abs.txt"), "abs");
}

// A target of ".." or "../.." from the working folder <dir>/s/a/b: an entry "../evil.txt"
// leads beside the target, not into it.
TEST_F(UnzipTest, RelativeTargetsAboveTheWorkingFolder) {
  fs::create_directories(dir_ + "/s/a/b");
  std::string zip = archive({{"ok.txt", "ok"}, {"../evil.txt", "bad"}});
  testfiles::WorkingFolder cwd(dir_ + "/s/a/b");
  ASSERT_TRUE(cwd.Entered());
  struct {
    std::string target, folder, beside;
  } cases[] = {
      {"..", dir_ + "/s/a", dir_ + "/s"},
      {"../..", dir_ + "/s", dir_},
  };
  for (const auto& c : cases) {
    // With the working folder dir_/s/a/b, the target ".." is dir_/s/a, and "../evil.txt" would
    // land in dir_/s. The message quotes the target as given, not resolved.
    EXPECT_EQ(Unzip("tx", zip, c.target).message(),
              "FileSystem | AccessDenied |TQUnzipError : entry ../evil.txt leads outside the "
              "target folder " +
                  c.target + ";error illegal file path");
    EXPECT_EQ(content(c.folder + "/ok.txt"), "ok") << c.target;
    EXPECT_FALSE(fs::exists(c.beside + "/evil.txt")) << c.target;
  }
}

// A link that an earlier run or someone else left in the target leads outside it: an entry
// through it or onto it fails like an entry whose name leads outside, and nothing outside
// changes.
TEST_F(UnzipTest, LinksAlreadyInTheTargetAreNotFollowed) {
  std::string x = dir_ + "/x";
  std::string outside = dir_ + "/outside";
  fs::create_directories(x + "/real");
  fs::create_directories(outside);
  ASSERT_FALSE(common::base::WriteWholeFile(outside + "/kept.txt", "kept"));
  // Each link target is relative to its own folder. x/pre and x/real/deeper both resolve to
  // dir_/outside, and onto.txt resolves to the kept file.
  fs::create_directory_symlink("../outside", x + "/pre");
  fs::create_directory_symlink("../../outside", x + "/real/deeper");
  fs::create_symlink("../outside/kept.txt", x + "/onto.txt");
  // "pre/sub/" is a folder entry. "real/../pre/x.txt" reaches the link only after the ".." is
  // resolved.
  const std::string names[] = {"pre/x.txt",         "pre/sub/x.txt", "pre/sub/",
                               "real/deeper/x.txt", "onto.txt",      "real/../pre/x.txt"};
  for (const std::string& name : names) {
    std::string zip = archive({{"first.txt", "1"}, {name, "bad"}});
    EXPECT_EQ(Unzip("tx", zip, x).message(), "FileSystem | AccessDenied |TQUnzipError : entry " +
                                                 name + " leads outside the target folder " + x +
                                                 ";error illegal file path");
    EXPECT_EQ(content(x + "/first.txt"), "1") << name;
    EXPECT_EQ(content(outside + "/kept.txt"), "kept") << name;
    // outside still holds exactly one entry, kept.txt, so nothing was created there.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << name;
  }
  // Links above the target are the caller's choice and stay usable.
  fs::create_directory_symlink("x", dir_ + "/via");
  std::string zip = archive({{"real/y.txt", "y"}});
  // The target reached through via is x itself, so the entry lands in x/real.
  ASSERT_FALSE(Unzip("tx", zip, dir_ + "/via"));
  EXPECT_EQ(content(x + "/real/y.txt"), "y");
}

// An entry 54 KB deep (legal in an archive) is a folder the kernel refuses: the extraction
// fails with TQCreateDirError instead of exhausting the stack, and leaves no folders behind.
TEST_F(UnzipTest, PathTooLongForTheKernel) {
  std::string deep;
  // 27000 copies of "m/" make 54000 bytes, far more than the kernel accepts in a path, so the
  // kernel answers "file name too long".
  for (int i = 0; i < 27000; ++i) deep += "m/";
  std::string zip = archive({{"first.txt", "1"}, {deep + "f", "deep"}, {"after.txt", "2"}});
  std::string x = dir_ + "/x";
  // The entry's parent folder without the trailing slash; the error names this folder.
  std::string parent = x + "/" + deep.substr(0, deep.size() - 1);
  EXPECT_EQ(Unzip("tx", zip, x).message(),
            "FileSystem | Diskfull |TQCreateDirError : failed to create the directory " + parent +
                ";error mkdir " + parent + ": file name too long");
  EXPECT_EQ(content(x + "/first.txt"), "1");
  EXPECT_FALSE(fs::exists(x + "/m"));
  EXPECT_FALSE(fs::exists(x + "/after.txt"));
}

TEST_F(UnzipTest, CorruptedContentFailsItsCrcCheck) {
  const std::string marker = "content whose bytes lie in the archive as they are";
  // store is set so the marker's bytes appear literally in the archive and can be found below.
  std::string zip = archive({{"f.txt", marker, std::nullopt, true}});
  std::string bytes = content(zip);
  auto at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Toggling 0x20 changes the case of the letter at offset 3 of the marker. The length is
  // unchanged, but the checksum no longer matches.
  bytes[at + 3] ^= 0x20;
  ASSERT_FALSE(common::base::WriteWholeFile(zip, bytes));
  Error err = Unzip("tx", zip, dir_ + "/x");
  EXPECT_EQ(err.message(), "FileSystem | Diskfull |TQFileCopyError : Error copying CRC error");
  // Closing the entry answers the same read error again; it is not logged as a second fault.
  EXPECT_EQ(log_->messages(), std::vector<std::string>{});
}

// Damaged data can inflate to another length than the archive records while its checksum
// holds; the recorded size is patched here in both the local header and the central directory.
TEST_F(UnzipTest, ContentOfAnotherLengthThanRecorded) {
  const std::string data = std::string(100, 'A') + std::string(100, 'B');
  // The real length is 200. 150 is shorter, 250 is longer, and 0 claims an empty file.
  for (std::uint32_t recorded : {150u, 250u, 0u}) {
    std::string zip = archive({{"f.txt", data}});
    std::string bytes = content(zip);
    // The archive has one entry, so the first local-header signature and the first
    // central-directory signature both belong to it.
    auto local = bytes.find("PK\x03\x04");
    auto central = bytes.find("PK\x01\x02");
    ASSERT_NE(local, std::string::npos);
    ASSERT_NE(central, std::string::npos);
    // In the ZIP format the uncompressed size sits at offset 22 of the local header and at offset
    // 24 of the central record. It is written here little-endian.
    for (std::size_t at : {local + 22, central + 24}) {
      for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<char>(recorded >> (8 * b));
    }
    ASSERT_FALSE(common::base::WriteWholeFile(zip, bytes));
    std::string x = dir_ + "/x" + std::to_string(recorded);
    EXPECT_EQ(Unzip("tx", zip, x).message(),
              "FileSystem | Diskfull |TQFileCopyError : Error copying content of f.txt does not "
              "match its recorded size of " +
                  std::to_string(recorded) + " bytes");
    // At most the recorded number of bytes reaches the file; for 0 the file stays empty.
    EXPECT_LE(fs::file_size(x + "/f.txt"), recorded);
  }
}

TEST_F(UnzipTest, ArchiveAndTargetFailures) {
  std::string notZip = dir_ + "/plain.zip";
  ASSERT_FALSE(common::base::WriteWholeFile(notZip, "this is no archive"));
  // A file that isn't an archive and a missing archive both fail on open, with the FileNotFound
  // pair.
  EXPECT_EQ(Unzip("tx", notZip, dir_ + "/x").message(),
            "FileSystem | FileNotFound |TQUnzipError : failed to open zip file " + notZip +
                ";error Not a zip archive");
  std::string missing = dir_ + "/missing.zip";
  EXPECT_EQ(Unzip("tx", missing, dir_ + "/x").message(),
            "FileSystem | FileNotFound |TQUnzipError : failed to open zip file " + missing +
                ";error open " + missing + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ + "/x"));

  // Only one level of the target is made.
  std::string zip = archive({{"f", "1"}});
  // dir_/no doesn't exist, and the target's parents aren't created.
  std::string deep = dir_ + "/no/x";
  EXPECT_EQ(Unzip("tx", zip, deep).message(),
            "FileSystem | Diskfull |TQCreateDirError : failed to create the directory " + deep +
                ";error mkdir " + deep + ": no such file or directory");

  // A folder where the archive has a file.
  fs::create_directories(dir_ + "/y/f");
  // An existing folder y/f stands where the archive has the file f, so opening it for writing
  // fails.
  EXPECT_EQ(Unzip("tx", zip, dir_ + "/y").message(),
            "FileSystem | FileNotFound |TQCreateDirError : failed to create the file " + dir_ +
                "/y/f;error open " + dir_ + "/y/f: is a directory");
}

}  // namespace
}  // namespace util

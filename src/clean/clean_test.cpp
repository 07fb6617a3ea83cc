/*
 * Drives the backup cleanup against a throwaway tree: a folder named Nuvarra holding backup copies
 * of several versions, a lowercase copy, a plain file, a folder whose own name holds ".BK", and a
 * symbolic link from inside the root to a folder outside it. Each test first sets argv0 through
 * the service init, because the root is found from the executable's path, and then compares the
 * regular files left under the temporary top folder.
 */
#include "src/clean/clean.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/file.h"
#include "common/clar/clar.h"
#include "tests/support/deeptree.h"
#include "tests/support/tempfolder.h"

namespace clean {
namespace {

namespace fs = std::filesystem;

class OldBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = tmp_.Path();
    root_ = top_ / "Nuvarra";
    for (auto d : {"tovrin", "config/old.BK", "a/b", "elsewhere"})
      fs::create_directories(d == std::string("elsewhere") ? top_ / d : root_ / d);
    for (auto f :
         {"a/a.json.1.9.BK", "a/a.json.2.0.BK", "a/a.json.12.0.BK", "a/b/notes.BKP",
          "a/b/data.BK.txt", "config/old.BK/inside.1.0.BK", "a/low.1.0.bk", "a/plain.json"}) {
      touch(root_ / f);
    }
    touch(top_ / "elsewhere" / "far.1.0.BK");
    // The link points out of the root; a walk that followed it would remove far.1.0.BK.
    fs::create_directory_symlink(top_ / "elsewhere", root_ / "a" / "link");
  }
  void touch(const fs::path& p) { ASSERT_FALSE(common::base::WriteWholeFile(p.string(), "x")); }
  void startedAs(const std::string& argv0) {
    common::clar::ServiceInitFactoryImpl().GetServiceInit()->SetupOsArgs("c.json", "l.log", {argv0},
                                                                         1, 2);
  }
  // Lists the regular files under top_, relative to it and sorted; the iterator's default options
  // do not follow the link, so the fixture counts 9 files.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(top_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), top_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  testfiles::TempFolder tmp_{"clean-test"};
  fs::path top_, root_;
};

TEST_F(OldBackups, OtherVersionsGoUnderTheRootOnly) {
  startedAs((root_ / "tovrin" / "platform-tovrin").string());
  ASSERT_FALSE(ClearOldBackupFile("tx", "2.0"));
  // The list shows that a name counts as a copy when ".BK" appears anywhere in it (notes.BKP and
  // data.BK.txt go, low.1.0.bk stays), and that the version is matched as a substring:
  // a.json.12.0.BK stays because "12.0" holds "2.0".
  EXPECT_EQ(left(), (std::vector<std::string>{"Nuvarra/a/a.json.12.0.BK", "Nuvarra/a/a.json.2.0.BK",
                                              "Nuvarra/a/low.1.0.bk", "Nuvarra/a/plain.json",
                                              "elsewhere/far.1.0.BK"}));
  // The folder config/old.BK stays although the copy inside it is gone.
  EXPECT_TRUE(fs::is_directory(root_ / "config" / "old.BK"));
}

TEST_F(OldBackups, EmptyVersionRemovesEveryCopy) {
  startedAs((root_ / "tovrin" / "platform-tovrin").string());
  ASSERT_FALSE(ClearOldBackupFile("tx", ""));
  EXPECT_EQ(left(), (std::vector<std::string>{"Nuvarra/a/low.1.0.bk", "Nuvarra/a/plain.json",
                                              "elsewhere/far.1.0.BK"}));
}

// 600 folders deep on a 64 KiB stack, far too small for a walk that made a call per level
// (paths end the depth at about 2000 folders, PATH_MAX).
TEST_F(OldBackups, ADeepTreeIsWalkedOnASmallStack) {
  constexpr int kLevels = 600;
  std::string deepest = testfiles::MakeChain((root_ / "a").string(), kLevels);
  ASSERT_FALSE(deepest.empty());
  touch(fs::path(deepest) / "x.1.0.BK");
  touch(fs::path(deepest) / "x.2.0.BK");
  // The walk runs on a 64 KiB stack and the outcome is read as a wait status, so an overflow shows
  // as an abnormal exit instead of taking down the test.
  int status = testfiles::StatusOnSmallStack(64 << 10, [&] {
    DeleteManifestVersionSpecificBackup("tx", root_.string(), ".BK", "2.0");
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_FALSE(fs::exists(fs::path(deepest) / "x.1.0.BK"));
  EXPECT_TRUE(fs::exists(fs::path(deepest) / "x.2.0.BK"));
  // The shallow copy shows the same walk still covered the rest of the root.
  EXPECT_FALSE(fs::exists(root_ / "a" / "a.json.1.9.BK"));
  testfiles::RemoveChain((root_ / "a").string(), kLevels);
}

TEST_F(OldBackups, NoPlatformRoot) {
  // No folder part, a folder outside the root, and an executable sitting directly in Nuvarra; the
  // last shows the search starts above the executable's own folder.
  for (const std::string& argv0 : std::vector<std::string>{
           "platform-tovrin", (top_ / "elsewhere" / "p").string(), (root_ / "p").string()}) {
    startedAs(argv0);
    EXPECT_EQ(ClearOldBackupFile("tx", "2.0").message(), "Nuvarra directory path is empty")
        << argv0;
  }
  // All 9 files of the fixture are still there after the three failed calls.
  EXPECT_EQ(left().size(), 9u);
}

}  // namespace
}  // namespace clean

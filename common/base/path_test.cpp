/*
 * Tests the lexical path helpers against fixed cases, then checks Within and Abs from a real
 * working folder. The relative cases create a temporary folder tree and enter its deepest folder,
 * so each relative path resolves to a known absolute folder under it.
 */
#include "common/base/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/tempfolder.h"
#include "tests/support/workingfolder.h"

namespace common::base::path {
namespace {

TEST(Path, CleanJoinDirBase) {
  struct {
    std::string in, clean, dir, base;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a//b/./c/", "a/b/c", "a/b/c", "c"},
      {"../x/../y", "../y", "../x/..", "y"},
      {"/../a", "/a", "/..", "a"},
      {"a/..", ".", "a", ".."},
      {"../../", "../..", "../..", ".."},
      {"/a/b", "/a/b", "/a", "b"},
      {"file.txt", "file.txt", ".", "file.txt"},
  };
  // For "../x/../y" the leading ".." has no element before it and stays, while "x/.." cancels,
  // giving "../y". For "/../a" the ".." at the root is dropped, giving "/a".
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
  }
  EXPECT_EQ(Dir("a/b/c"), "a/b");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("a"), ".");
  // The clean step removes the trailing "/" of "../" and the doubled slash that joining makes.
  EXPECT_EQ(Join("../", "packages", "x.zip"), "../packages/x.zip");
  EXPECT_EQ(Join("a", "", "/b/"), "a/b");  // an absolute right side does not replace the left
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Ext("a/b.tar.gz"), ".gz");
  // The "." in the folder part does not count, because only the last element is searched.
  EXPECT_EQ(Ext("a.d/b"), "");
}

TEST(Path, WithinComparesWholeElements) {
  EXPECT_TRUE(Within("x", "x/e"));
  EXPECT_TRUE(Within("x", "x"));
  EXPECT_FALSE(Within("x", "x2/e"));
  // The child is cleaned before the comparison, so "x/../x2/e" becomes "x2/e", which lies beside x
  // rather than under it.
  EXPECT_FALSE(Within("x", "x/../x2/e"));
  EXPECT_TRUE(Within("/", "/etc"));
  EXPECT_TRUE(Within(".", "a/b"));
}

// Relative paths are compared as the folders they name in the working folder <top>/s/a/b.
TEST(Path, WithinRelativeToTheWorkingFolder) {
  testfiles::TempFolder tmp("within");
  const std::string top = tmp.Path();
  std::filesystem::create_directories(top + "/s/a/b");
  {
    testfiles::WorkingFolder cwd(top + "/s/a/b");
    // Every relative case below depends on the entered folder, so the test stops here if it could
    // not be entered.
    ASSERT_TRUE(cwd.Entered());
    struct {
      std::string parent, child;
      bool within;
    } cases[] = {
        {"..", "../../evil.txt", false},  // <top>/s/evil.txt lies beside <top>/s/a
        {"..", "../..", false},
        {"..", "..", true},
        {"..", "../x/y", true},
        {"..", ".", true},
        {"..", "../b/../../x", false},
        {"../..", "../../evil.txt", true},
        {"../..", "../../../evil.txt", false},
        {"../..", "../../..evil", true},  // an element that merely starts with dots
        {".", "../a", false},
        {".", "..", false},
        {".", "x", true},
        {"x", top + "/s/a/b/x/y", true},
        {top + "/s/a", "..", true},
        {top + "/s/a", "../../a2", false},
        {"/", "../../../..", true},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(Within(c.parent, c.child), c.within) << c.parent << " " << c.child;
    }
    EXPECT_EQ(Abs("../x/./y/"), top + "/s/a/x/y");
    // An absolute input ignores the working folder and is only cleaned.
    EXPECT_EQ(Abs("/r/../q"), "/q");
  }
}

}  // namespace
}  // namespace common::base::path

#include "common/base/path.h"

#include <gtest/gtest.h>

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
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
  }
  EXPECT_EQ(Dir("a/b/c"), "a/b");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("a"), ".");
  EXPECT_EQ(Join("../", "packages", "x.zip"), "../packages/x.zip");
  EXPECT_EQ(Join("a", "", "/b/"), "a/b");  // an absolute right side does not replace the left
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Ext("a/b.tar.gz"), ".gz");
  EXPECT_EQ(Ext("a.d/b"), "");
}

TEST(Path, WithinComparesWholeElements) {
  EXPECT_TRUE(Within("x", "x/e"));
  EXPECT_TRUE(Within("x", "x"));
  EXPECT_FALSE(Within("x", "x2/e"));
  EXPECT_FALSE(Within("x", "x/../x2/e"));
  EXPECT_TRUE(Within("/", "/etc"));
  EXPECT_FALSE(Within(".", "../a"));
  EXPECT_TRUE(Within(".", "a/b"));
}

}  // namespace
}  // namespace common::base::path

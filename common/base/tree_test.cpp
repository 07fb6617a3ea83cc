/*
 * Builds a tree in a temporary folder, with links that stay inside and links that leave in every
 * way. It then checks that ReadFile, MakeDirs, ReplaceFile and Place follow the inside ones, and
 * refuse the others with ErrOutsideTree, before anything outside is touched.
 */
#include "common/base/tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/base/path.h"
#include "tests/support/tempfolder.h"
#include "tests/support/testfiles.h"

namespace common::base {
namespace {

namespace fs = std::filesystem;

// <root>/t is the tree; <root>/out lies outside it. Inside, a/real holds f.json, and links
// lead to it in every way that stays inside, and out of the tree in every way that leaves.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
    top_ = root_ + "/t";
    // Writing the file also makes t, t/a and t/a/real, which the links below lead to.
    testfiles::Write(top_ + "/a/real/f.json", "inside");
    testfiles::Write(root_ + "/out/f.json", "outside");
    fs::create_directory_symlink("real", top_ + "/a/rel");
    fs::create_directory_symlink(top_ + "/a/real", top_ + "/a/abs");
    // Spells the tree's absolute path with an extra leading slash, a doubled slash and a "."; it
    // matches only because the walk compares absolute paths element by element.
    fs::create_directory_symlink("/" + top_ + "//a/./real", top_ + "/a/spelled");
    fs::create_symlink("real/f.json", top_ + "/a/flink");
    // Relative: from a, two ".." steps reach root_, which is above the tree.
    fs::create_directory_symlink("../../out", top_ + "/a/up");
    fs::create_directory_symlink(root_ + "/out", top_ + "/a/absout");
    // Absolute and starting inside the tree, but its ".." steps climb out of it.
    fs::create_directory_symlink(top_ + "/a/../../out", top_ + "/a/absup");
    // Leads to itself, so following it never ends until the walk's hop limit gives ELOOP.
    fs::create_symlink("loop", top_ + "/a/loop");
    auto tree = Tree::Open(top_);
    ASSERT_TRUE(tree) << tree.error().message();
    tree_.emplace(std::move(*tree));
  }

  // What reading the name answers: its content or its error's text, with the tree's path
  // shown as <t>.
  std::string read(const std::string& name) const {
    auto data = tree_->ReadFile(name);
    if (data) return *data;
    std::string text = data.error().message();
    // Each occurrence of the tree's path is replaced, so expected texts don't depend on where the
    // temporary folder was made.
    for (std::size_t at; (at = text.find(top_)) != std::string::npos;)
      text.replace(at, top_.size(), "<t>");
    // The prefix records whether the error Is ErrOutsideTree, which the message text alone does
    // not prove.
    return (data.error().Is(ErrOutsideTree) ? "outside: " : "") + text;
  }

  testfiles::TempFolder tmp_{"tree"};
  std::string root_, top_;
  // Optional because a Tree has no public default constructor; it is only made by Open in SetUp.
  std::optional<Tree> tree_;
};

// For names that start outside through "..", the expected message shows the joined path with ".."
// already resolved.
TEST_F(TreeTest, LinksThatStayInsideAreFollowedAndNoOtherWayLeaves) {
  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"a/real/f.json", "inside"},
      {"/a//real/./f.json", "inside"},
      {"a/rel/f.json", "inside"},
      {"a/abs/f.json", "inside"},
      {"a/spelled/f.json", "inside"},
      {"a/flink", "inside"},
      {"a/rel/../real/f.json", "inside"},
      {"a/up/f.json", "outside: open <t>/a/up/f.json: leads outside its folder"},
      {"a/absout/f.json", "outside: open <t>/a/absout/f.json: leads outside its folder"},
      {"a/absup/f.json", "outside: open <t>/a/absup/f.json: leads outside its folder"},
      {"../out/f.json", "outside: open " + root_ + "/out/f.json: leads outside its folder"},
      {"a/../../out/f.json", "outside: open " + root_ + "/out/f.json: leads outside its folder"},
      {"a/loop", "open <t>/a/loop: too many levels of symbolic links"},
      {"a/real/f.json/x", "open <t>/a/real/f.json/x: not a directory"},
      {"a/real/none.json", "open <t>/a/real/none.json: no such file or directory"},
      {"a/none/f.json", "open <t>/a/none/f.json: no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.name), c.want) << c.name;
}

TEST_F(TreeTest, OnlyARegularFileIsOpenedForReading) {
  // A named pipe would block an open for reading until a writer comes; a device may act when
  // opened. Neither is opened.
  ASSERT_EQ(::mkfifo((top_ + "/a/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mknod((top_ + "/a/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  fs::create_symlink("fifo", top_ + "/a/tofifo");
  // The empty name leads to the tree's own folder, which is refused like any other non-regular
  // entry.
  for (const char* name : {"a/fifo", "a/null", "a/tofifo", "a/real", "a", ""}) {
    EXPECT_EQ(read(name), "open " + path::Join("<t>", name) + ": not a regular file") << name;
  }
}

TEST_F(TreeTest, FoldersAreMadeAndFilesReplacedOnlyInside) {
  // Made through the relative link, so the new folders appear under a/real.
  EXPECT_FALSE(tree_->MakeDirs("a/rel/new/deep", 0755));
  EXPECT_TRUE(fs::is_directory(top_ + "/a/real/new/deep"));
  EXPECT_FALSE(tree_->MakeDirs("a/abs/new", 0755));  // exists: no error

  EXPECT_FALSE(tree_->ReplaceFile("a/rel/new/deep/g.json", "made", 0644));
  EXPECT_EQ(testfiles::Content(top_ + "/a/real/new/deep/g.json"), "made");
  // A link at the end stays one; the file it leads to is replaced.
  EXPECT_FALSE(tree_->ReplaceFile("a/flink", "replaced", 0644));
  EXPECT_TRUE(fs::is_symlink(top_ + "/a/flink"));
  EXPECT_EQ(testfiles::Content(top_ + "/a/real/f.json"), "replaced");

  // For each name, MakeDirs may fail, but only with ErrOutsideTree; ReplaceFile must always fail
  // with it.
  for (const char* name : {"a/up/f.json", "a/absout/f.json", "a/up/new/f.json"}) {
    Error made = tree_->MakeDirs(path::Dir(name), 0755);
    Error written = tree_->ReplaceFile(name, "escaped", 0644);
    EXPECT_TRUE(written.Is(ErrOutsideTree)) << name << ": " << written.message();
    if (made) {
      EXPECT_TRUE(made.Is(ErrOutsideTree)) << name << ": " << made.message();
    }
  }
  EXPECT_EQ(testfiles::Content(root_ + "/out/f.json"), "outside");
  EXPECT_FALSE(fs::exists(root_ + "/out/new"));
  // Counting entries catches any stray entry left in out, not only the names tried above.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/out"), fs::directory_iterator()), 1);

  // A file where a folder would be.
  EXPECT_EQ(tree_->MakeDirs("a/real/f.json/sub", 0755).message(),
            "mkdir " + top_ + "/a/real/f.json/sub: not a directory");
  // The link is followed to a regular file, so making a folder there fails as not a directory,
  // with the name kept as given.
  EXPECT_EQ(tree_->MakeDirs("a/flink", 0755).message(),
            "mkdir " + top_ + "/a/flink: not a directory");
  // ReplaceFile does not make missing folders: a missing a/none gives ENOENT for the whole name.
  EXPECT_EQ(tree_->ReplaceFile("a/none/g.json", "x", 0644).message(),
            "open " + top_ + "/a/none/g.json: no such file or directory");
}

TEST_F(TreeTest, NamesOfOneFileShareAPlace) {
  auto place = [&](const char* name) {
    auto p = tree_->Place(name);
    return p ? *p : "error: " + p.error().message();
  };
  const std::string real = place("a/real/f.json");
  EXPECT_EQ(place("a/rel/f.json"), real);
  EXPECT_EQ(place("a/abs/./f.json"), real);
  EXPECT_EQ(place("a/flink"), real);
  EXPECT_NE(place("a/real/g.json"), real);
  // Neither name exists. Both end below the same existing folder a/real with the same elements
  // "new/x.json", so their places match.
  EXPECT_EQ(place("a/rel/new/x.json"), place("a/real/new/x.json"));
  // Same existing folder, but different elements below it, so the places differ.
  EXPECT_NE(place("a/rel/new/x.json"), place("a/real/x.json"));
  EXPECT_TRUE(place("a/up/f.json").starts_with("error: "));
}

}  // namespace
}  // namespace common::base

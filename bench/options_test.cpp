/*
 * Checks Options on a declared size, count and folder: defaults shown in the usage line, values
 * read in any order, --help, and the exact refusal messages. It also checks that workFolder makes
 * a fresh subfolder that goes at scope end while other files stay.
 */
#include "bench/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/tempfolder.h"
#include "tests/support/testfiles.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

// The options of a benchmark with a size, a count and a folder.
struct Declared {
  std::size_t mib = 50;
  int runs = 3;
  std::string dir = "/d";
  Options options{"x_bench"};

  Declared() {
    options.add("--mib", mib);
    options.add("--runs", runs);
    options.add("--dir", dir);
  }
  // The program name is put first because parse starts at index 1. The char pointers point into
  // args, which lives until parse returns.
  Options::Reading parse(std::vector<std::string> args) {
    args.insert(args.begin(), "x_bench");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return options.parse(static_cast<int>(argv.size()), argv.data());
  }
};

TEST(BenchOptions, ReadsTheDeclaredOptionsInAnyOrder) {
  Declared d;
  EXPECT_EQ(d.options.usage(), "usage: x_bench [--mib 50] [--runs 3] [--dir /d]");
  // With no arguments, every variable keeps its declared default.
  Options::Reading r = d.parse({});
  EXPECT_FALSE(r.help);
  EXPECT_EQ(r.refused, "");
  EXPECT_EQ(d.mib, 50u);
  r = d.parse({"--runs", "7", "--dir", "/work/b", "--mib", "1024"});
  EXPECT_FALSE(r.help);
  EXPECT_EQ(r.refused, "");
  EXPECT_EQ(d.mib, 1024u);
  EXPECT_EQ(d.runs, 7);
  EXPECT_EQ(d.dir, "/work/b");
  // parse returns at the first --help, so the unknown --bogus after it is never looked at.
  EXPECT_TRUE(d.parse({"--help", "--bogus"}).help);
}

// "3x" fails because from_chars stops before the end of the text. The 23-digit --mib overflows
// std::size_t, which from_chars reports as an error. In "--runs 2 -h 1", --runs is accepted first
// and then -h is refused.
TEST(BenchOptions, RefusesWhatItDoesNotKnow) {
  struct {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--runs", "2", "-h", "1"}, "unknown option -h"},
      {{"--runs"}, "--runs needs a positive whole number"},
      {{"--runs", "0"}, "--runs needs a positive whole number"},
      {{"--runs", "3x"}, "--runs needs a positive whole number"},
      {{"--mib", "-1"}, "--mib needs a positive whole number"},
      {{"--mib", "99999999999999999999999"}, "--mib needs a positive whole number"},
      {{"--dir"}, "--dir needs a value"},
      {{"--dir", ""}, "--dir needs a value"},
  };
  // Each case gets a fresh Declared, so values set by an earlier case cannot carry over.
  for (const auto& c : cases) {
    Declared d;
    const Options::Reading r = d.parse(c.args);
    EXPECT_FALSE(r.help) << c.why;
    EXPECT_EQ(r.refused, c.why);
  }
}

// A folder given to a benchmark may hold other files: only the benchmark's own folder in it goes.
TEST(BenchOptions, WorkFolderIsFreshInsideTheOneGiven) {
  testfiles::TempFolder given("given");
  const std::string kept = testfiles::Write(given.Path() + "/kept.txt", "kept");
  std::string made;
  {
    // The guard is destroyed at the closing brace, which is what the check on made relies on.
    auto folder = workFolder("x_bench", given.Path());
    made = folder->Path();
    EXPECT_EQ(fs::path(made).parent_path(), given.Path());
    std::ofstream(made + "/data.bin") << "data";
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(testfiles::Content(kept), "kept");
}

}  // namespace
}  // namespace bench

/*
 * Tests replace the Args and lookupHostname hooks to check how the process name, start folder and
 * host name are derived, plus one check against the real command line.
 */
#include "common/runtime/util/util.h"

#include <gtest/gtest.h>

namespace common::runtime::util {
namespace {

TEST(ProcessFacts, NameAndFolderComeFromArgumentZeroAsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string name, folder;
  } cases[] = {
      {{"/opt/x/platform-tovrin", "a"}, "platform-tovrin", "/opt/x"},
      {{"./bin/platform-tovrin.exe"}, "platform-tovrin.exe", "bin"},
      {{"platform-tovrin"}, "platform-tovrin", "."},
      {{"../tovrin/platform-tovrin"}, "platform-tovrin", "../tovrin"},
  };
  for (const Case& c : cases) {
    // Each case overrides Args only for its own loop iteration.
    auto o = Args.override([&] { return c.args; });
    EXPECT_EQ(ProcessName(), c.name) << c.args[0];
    // Dir drops a leading "./", so "./bin/platform-tovrin.exe" gives "bin".
    EXPECT_EQ(InvocationPath(), c.folder) << c.args[0];
  }
}

TEST(ProcessFacts, ArgsReadsTheRealCommandLine) {
  auto args = readArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("common_tests"), std::string::npos);
}

TEST(ProcessFacts, HostnameIsKeptOnlyOnceReadAndDefaultsUntilThen) {
  std::string answer;
  int asked = 0;
  auto o = lookupHostname.override([&]() -> base::Result<std::string> {
    ++asked;
    if (answer.empty()) return std::unexpected(base::Error::New("no host"));
    return answer;
  });
  HostnameCache cache;
  // While the lookup fails, each call returns the default it was given.
  EXPECT_EQ(cache.Get("-"), "-");
  EXPECT_EQ(cache.Get("filler"), "filler");
  answer = "h1";
  EXPECT_EQ(cache.Get("-"), "h1");
  answer = "h2";
  // After a success, the cache keeps h1 even though the lookup now answers h2.
  EXPECT_EQ(cache.Get("-"), "h1");
  // Three lookups: two failures and the first success; the fourth call does not ask at all.
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace common::runtime::util

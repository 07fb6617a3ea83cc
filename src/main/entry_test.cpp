/*
 * Tests the argument handling: masking of the private key and proxy positions, which position sets
 * which process-wide setting, and reading the pass phrase from a folder. The settings test resets
 * the shared globals before each case and restores the core service name afterwards, because other
 * tests see them too.
 */
#include "src/main/entry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/file.h"
#include "common/base/fmt.h"
#include "src/util/globals.h"
#include "tests/support/tempfolder.h"

namespace entry {
namespace {

TEST(StartLine, KeyAndProxyAreMasked) {
  using V = std::vector<std::string>;
  EXPECT_EQ(common::base::Sprintf(
                "%+v", maskedArgs(V{"p", "c", "l", "e", "Nuvarra", "u", "1.0", "KEY", "PROXY"})),
            "[p c l e Nuvarra u 1.0 ******** ********]");
  EXPECT_EQ(maskedArgs(V{"p", "c", "l", "e", "N", "u", "1.0", "KEY"}),
            (V{"p", "c", "l", "e", "N", "u", "1.0", kMask}));
  EXPECT_EQ(maskedArgs(V{"p", "c"}), (V{"p", "c"}));
}

TEST(Settings, TakenByPosition) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string core, url, version, key, proxy;
  } cases[] = {
      {{"p", "c", "l", "e"}, "Nuvarra", "", "", "", ""},
      {{"p", "c", "l", "e", "MyNuvarraCore", "u", "1.0", "K"},
       "MyNuvarraCore",
       "u",
       "1.0",
       "K",
       ""},
      {{"p", "c", "l", "e", "nuvarra", "u", "1.0", "K", "P"}, "Nuvarra", "u", "1.0", "K", "P"},
      {{"p", "c", "l", "e", "Other", ""}, "Nuvarra", "", "", "", ""},
  };
  for (const auto& c : cases) {
    util::coreServiceName = "Nuvarra";
    util::serviceBaseURLArg = util::agentVersionArg = util::privateKeyArg = util::proxySettingArg =
        "";
    takeSettings(c.args);
    EXPECT_EQ(util::coreServiceName, c.core);
    EXPECT_EQ(util::serviceBaseURLArg, c.url);
    EXPECT_EQ(util::agentVersionArg, c.version);
    EXPECT_EQ(util::privateKeyArg, c.key);
    EXPECT_EQ(util::proxySettingArg, c.proxy);
  }
  util::coreServiceName = "Nuvarra";
}

TEST(PassPhrase, ReadFromBesideTheProgram) {
  namespace fs = std::filesystem;
  testfiles::TempFolder tmp("pass");
  const fs::path dir = tmp.Path();
  // A missing file is an error that names the file, so that start-up can say so.
  auto missing = readPassPhrase(dir.string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find((dir / kPassPhraseFile).string()), std::string::npos)
      << missing.error().message();
  ASSERT_FALSE(
      common::base::WriteWholeFile((dir / kPassPhraseFile).string(), "0123456789abcdef\n"));
  // The trailing newline is stripped.
  EXPECT_EQ(readPassPhrase(dir.string()).value_or("<error>"), "0123456789abcdef");
}

}  // namespace
}  // namespace entry

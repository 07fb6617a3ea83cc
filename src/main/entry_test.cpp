#include "src/main/entry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/file.h"
#include "common/base/fmt.h"

namespace entry {
namespace {

TEST(StartLine, KeyAndProxyAreMasked) {
  using V = std::vector<std::string>;
  EXPECT_EQ(common::base::Sprintf("%+v", maskedArgs(V{"p", "c", "l", "e", "Nuvarra", "u", "1.0", "KEY", "PROXY"})),
            "[p c l e Nuvarra u 1.0 ******** ********]");
  EXPECT_EQ(maskedArgs(V{"p", "c", "l", "e", "N", "u", "1.0", "KEY"}), (V{"p", "c", "l", "e", "N", "u", "1.0", kMask}));
  EXPECT_EQ(maskedArgs(V{"p", "c"}), (V{"p", "c"}));
}

TEST(PassPhrase, ReadFromBesideTheProgram) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("pass-" + std::to_string(getpid()));
  fs::create_directories(dir);
  EXPECT_EQ(readPassPhrase(dir.string()), "");
  ASSERT_FALSE(common::base::WriteWholeFile((dir / kPassPhraseFile).string(), "0123456789abcdef\n"));
  EXPECT_EQ(readPassPhrase(dir.string()), "0123456789abcdef");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace entry

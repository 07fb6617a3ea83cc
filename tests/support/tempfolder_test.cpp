#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace testfiles {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for the guard's life (unset when value is null) and puts the earlier value back.
class TmpdirSetting {
 public:
  explicit TmpdirSetting(const char* value) {
    if (const char* old = ::getenv("TMPDIR")) saved_ = old;
    if (value != nullptr) {
      ::setenv("TMPDIR", value, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TmpdirSetting(const TmpdirSetting&) = delete;
  TmpdirSetting& operator=(const TmpdirSetting&) = delete;
  ~TmpdirSetting() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(TempFolder, MadeFreshUnderTmpdirAndRemovedWithWhatItHolds) {
  TempFolder outer("outer");
  for (const std::string& tmpdir : {outer.Path(), outer.Path() + "//"}) {
    std::string made;
    {
      TmpdirSetting setting(tmpdir.c_str());
      TempFolder a("tovrin-t"), b("tovrin-t");
      made = a.Path();
      EXPECT_EQ(fs::path(made).parent_path(), outer.Path()) << tmpdir;
      EXPECT_TRUE(fs::path(made).filename().string().starts_with("tovrin-t-")) << made;
      EXPECT_TRUE(fs::is_directory(made)) << made;
      EXPECT_NE(a.Path(), b.Path());
      fs::create_directories(made + "/d/e");
      std::ofstream(made + "/d/e/f") << "x";
    }
    EXPECT_FALSE(fs::exists(made)) << made;
  }
  EXPECT_TRUE(fs::is_empty(outer.Path()));
}

TEST(TempFolder, TmpWhenTmpdirIsUnsetOrEmpty) {
  for (const char* tmpdir : {static_cast<const char*>(nullptr), ""}) {
    TmpdirSetting setting(tmpdir);
    EXPECT_EQ(TempRoot(), "/tmp") << (tmpdir == nullptr ? "unset" : "empty");
  }
}

TEST(TempFolder, NamesTheFolderAndTheCauseWhenItCannotBeMade) {
  TempFolder outer("outer");
  const std::string missing = outer.Path() + "/missing";
  try {
    TempFolder t("tovrin-t", missing);
    ADD_FAILURE() << "made " << t.Path();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot make a temporary folder " + missing +
                                         "/tovrin-t-XXXXXX: No such file or directory");
  }
}

}  // namespace
}  // namespace testfiles

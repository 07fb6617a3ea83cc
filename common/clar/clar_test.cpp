/*
 * Tests how ServiceInit takes its paths from the arguments, that the factory gives one instance,
 * and how GetDirectoryPath finds the named ancestor.
 */
#include "common/clar/clar.h"

#include <gtest/gtest.h>

namespace common::clar {
namespace {

TEST(ServiceInit, ArgumentsOverrideTheDefaultsWhenPresentAndNotEmpty) {
  // Cases use index 1 for config and 2 for log. "./bin//platform-tovrin" shows that the folder of
  // argument 0 comes back cleaned as "bin".
  struct Case {
    std::vector<std::string> args;
    std::string config, log, executable;
  } cases[] = {
      {{"/opt/Nuvarra/tovrin/platform-tovrin", "/c.json"},
       "/c.json",
       "dl.log",
       "/opt/Nuvarra/tovrin"},
      {{"/opt/t/platform-tovrin", "", "/x.log"}, "dc.json", "/x.log", "/opt/t"},
      {{"platform-tovrin", "a", "b", "c"}, "a", "b", "."},
      {{"./bin//platform-tovrin"}, "dc.json", "dl.log", "bin"},
      {{"", "a"}, "a", "dl.log", "kept"},
      {{}, "dc.json", "dl.log", "kept"},
  };
  for (const Case& c : cases) {
    auto s = NewServiceInit();
    // A first call sets the executable path to "kept". The cases without argument 0 then show it
    // survives, while config and log fall back to the defaults.
    s->SetupOsArgs("x", "y", {"kept/prog"}, 1, 2);
    s->SetupOsArgs("dc.json", "dl.log", c.args, 1, 2);
    EXPECT_EQ(s->GetConfigPath(), c.config);
    EXPECT_EQ(s->GetLogFilePath(), c.log);
    EXPECT_EQ(s->GetExecutablePath(), c.executable);
  }
}

TEST(ServiceInit, OneInstancePerProcess) {
  ServiceInitFactoryImpl factory;
  auto s = factory.GetServiceInit();
  // A second factory object still yields the same shared pointer.
  EXPECT_EQ(s, ServiceInitFactoryImpl().GetServiceInit());
}

TEST(DirectoryPath, NearestAncestorWithTheName) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/opt/Nuvarra/tovrin", "/opt/Nuvarra"},
      {"/opt/Nuvarra/tovrin/platform-tovrin", "/opt/Nuvarra"},
      {"/opt/Nuvarra", ""},  // the last element itself is never compared
      {"/Nuvarra/a/Nuvarra/b/c", "/Nuvarra/a/Nuvarra"},
      {"../Nuvarra/tovrin/x", "../Nuvarra"},
      {"/opt/nuvarra/tovrin", ""},
      {".", ""},
      {"a/b/c", ""},
      {"", ""},
  };
  // The comparison is case-sensitive, so "/opt/nuvarra/tovrin" finds nothing.
  for (const Case& c : cases) EXPECT_EQ(GetDirectoryPath(c.path, "Nuvarra"), c.want) << c.path;
}

}  // namespace
}  // namespace common::clar

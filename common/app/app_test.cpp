/*
 * Tests the version record read from this build's settings and the command-line frame's choice
 * between flags, commands and the default action. The clock, standard output and the argument list
 * are replaced through their hooks' override, whose result each test keeps in a local. Frame tests
 * drive Application::Run with a MemoryWriter and record which action ran and with which arguments.
 */
#include "common/app/app.h"

#include <gtest/gtest.h>

#include <regex>

#include "build_info.h"
#include "common/app/cli.h"
#include "common/runtime/util/util.h"

namespace common::app {
namespace {

TEST(VersionRecord, MetadataFromTheBuildSettings) {
  base::MemoryWriter out;
  const base::Time now = base::Time::FromUnix(1700000000, 5);
  auto clock = base::Now.override([&] { return now; });
  auto [m, err] = ReadMetadata(TOVRIN_VERSION_TEXT, TOVRIN_BUILD_DATE, "abc", out);
  ASSERT_FALSE(err) << err.message();
  // Nothing written means the build date parsed.
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(m.FixedFileInfo.FileVersion.String(), "1.0.1064.0");
  EXPECT_EQ(m.FixedFileInfo.FileType, "01");
  EXPECT_EQ(m.StringFileInfo.Filename, "platform-tovrin");
  EXPECT_EQ(m.StringFileInfo.Description, "platform-tovrin");
  EXPECT_EQ(m.StringFileInfo.ProductVersion, "1.0.1064");
  EXPECT_EQ(m.StringFileInfo.ProductName, "Nuvarra");
  EXPECT_EQ(base::FormatRFC3339Nano(m.CompiledOn), "2026-04-09T11:14:26Z");
  EXPECT_EQ(m.RunningSince, now);
  EXPECT_EQ(m.BuildSHA, "abc");
}

TEST(VersionRecord, UnreadableSettings) {
  base::MemoryWriter out;
  const base::Time now = base::Time::FromUnix(1700000000, 5);
  auto clock = base::Now.override([&] { return now; });
  // Member names match without regard to case; a bad date is reported and replaced by now.
  auto [m, err] =
      ReadMetadata(R"({"fixedfileinfo":{"fileversion":{"MAJOR":2,"build":7}},"Other":1})",
                   "9 April 2026", "", out);
  EXPECT_FALSE(err);
  EXPECT_EQ(out.text(), "cannot read the build date \"9 April 2026\"\n");
  EXPECT_EQ(m.CompiledOn, now);
  EXPECT_EQ(m.FixedFileInfo.FileVersion.String(), "2.0.0.7");

  // "{" fails to parse, yet RunningSince is still now, because the times are set before parsing.
  auto [broken, bad] = ReadMetadata("{", TOVRIN_BUILD_DATE, "", out);
  EXPECT_TRUE(bad);
  EXPECT_EQ(broken.RunningSince, now);
}

TEST(VersionRecord, JsonKeysInOrderWithoutLineEnd) {
  Version v{"platform-tovrin",
            "1.0.1064.0",
            "1.0.1064",
            base::Time(),
            "",
            base::FromCivil(base::Civil{2026, 4, 9, 11, 14, 26, 0, 0}),
            base::FromCivil(base::Civil{2026, 4, 9, 11, 14, 26, 120000000, 0})};
  // running_since is checked against the formatter's own output rather than a literal.
  EXPECT_EQ(VersionJSON(v),
            R"({"name":"platform-tovrin","file_version":"1.0.1064.0","product_version":"1.0.1064",)"
            R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"",)"
            R"("compiled_on":"2026-04-09T11:14:26Z","running_since":")" +
                base::FormatRFC3339Nano(v.RunningSince, true) + "\"}");
}

TEST(VersionRecord, WriteVersionUsesTheProcessMetadata) {
  base::MemoryWriter out;
  ASSERT_FALSE(WriteVersion(out));
  Version v;
  ASSERT_FALSE(CreateVersion(&v));
  EXPECT_EQ(out.text(), VersionJSON(v));
  EXPECT_EQ(v.Name, "platform-tovrin");
  EXPECT_EQ(v.BuildSHA, TOVRIN_BUILD_SHA);
  auto [m, err] = GetMetadata();
  EXPECT_FALSE(err);
  // The same pointer from two calls shows the metadata is made once.
  EXPECT_EQ(m, GetMetadata().first);  // made once
}

TEST(Frame, ArgumentsChooseTheCommandTheFlagsOrTheDefaultAction) {
  std::string ran;
  auto record = [&](std::string name) {
    return [&ran, name](const std::vector<std::string>& args) {
      ran = name + base::ToString(args);
      return base::Error();
    };
  };
  Application a;
  a.name = "prog";
  a.version = "1.2";
  // The command's name and its one alias are both "Version"; matching is case-sensitive.
  a.commands.push_back(
      {"Version", {"Version"}, "Binary Version Information", "Nuvarra", record("cmd")});
  a.action = record("default");
  struct Case {
    std::vector<std::string> args;
    std::string ran, out;
    bool fails = false;
  } cases[] = {
      {{"prog"}, "default[]", ""},
      {{"prog", "/cfg.json", "/x.log", "-v"}, "default[/cfg.json /x.log -v]", ""},
      {{"prog", "Version", "extra"}, "cmd[extra]", ""},
      {{"prog", "version"}, "default[version]", ""},
      {{"prog", "-v"}, "", "prog version 1.2\n"},
      {{"prog", "--version"}, "", "prog version 1.2\n"},
      {{"prog", "--", "-v"}, "default[-v]", ""},
      {{"prog", "-"}, "default[-]", ""},
      {{"prog", "-x"}, "", "unknown option -x\n\n" + a.HelpText(), true},
      {{"prog", "-h"}, "", a.HelpText()},
      {{"prog", "--help"}, "", a.HelpText()},
      {{"prog", "help"}, "", a.HelpText()},
      {{"prog", "h"}, "", a.HelpText()},
  };
  for (const Case& c : cases) {
    // Clearing ran makes an empty expected value mean that no action ran.
    ran.clear();
    base::MemoryWriter out;
    base::Error err = a.Run(c.args, out);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << base::ToString(c.args);
    EXPECT_EQ(ran, c.ran) << base::ToString(c.args);
    EXPECT_EQ(out.text(), c.out) << base::ToString(c.args);
  }
  EXPECT_NE(a.HelpText().find("Version"), std::string::npos);
}

TEST(Frame, VersionCommandWritesTheRecordAndClosesStandardOutput) {
  auto out = std::make_shared<base::MemoryWriter>();
  auto o = standardOutput.override([&] { return out; });
  auto args = runtime::util::Args.override([] {
    return std::vector<std::string>{"/opt/platform-tovrin", "Version"};
  });
  bool defaultRan = false;
  EXPECT_FALSE(Create([&](const std::vector<std::string>&) {
    defaultRan = true;
    return base::Error();
  }));
  // The Version command replaces the default action. Its output closes standard output and starts
  // the JSON object with the name from the metadata.
  EXPECT_FALSE(defaultRan);
  EXPECT_TRUE(out->closed());
  EXPECT_TRUE(std::regex_match(out->text(), std::regex(R"(\{"name":"platform-tovrin",.*"\})")))
      << out->text();
}

TEST(Frame, DefaultActionGetsTheArgumentsAfterTheProgram) {
  auto out = std::make_shared<base::MemoryWriter>();
  auto o = standardOutput.override([&] { return out; });
  auto args = runtime::util::Args.override([] {
    return std::vector<std::string>{"/opt/platform-tovrin", "cfg.json", "", "id"};
  });
  std::vector<std::string> got;
  base::Error err = Create([&](const std::vector<std::string>& a) {
    got = a;
    return base::Error::New("from the action");
  });
  EXPECT_EQ(err.message(), "from the action");
  // An empty argument is passed on unchanged. The action's error is returned as is. Standard
  // output stays open because only the Version command closes it.
  EXPECT_EQ(got, (std::vector<std::string>{"cfg.json", "", "id"}));
  EXPECT_FALSE(out->closed());
}

}  // namespace
}  // namespace common::app

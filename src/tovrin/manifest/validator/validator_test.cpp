/*
 * Tests the manifest checks through their real entry points with the operating system and clock
 * replaced by hooks. A table pins normalize's numbers and errors. A second table runs every
 * operating-system list through both the excluding and the only-on checks and expects opposite
 * answers. A fixture builds a temporary tree and enters its work folder, so the relative
 * executable path lands in a sibling folder. Each case writes a shell script there, or none, and
 * checks Validate's error and the one logged line. A last test checks that the excluded system is
 * refused before the version is read, and that a thrown exception is recovered.
 */
#include "src/tovrin/manifest/validator/validator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "common/base/file.h"
#include "common/base/strings.h"
#include "common/base/times.h"
#include "common/runtime/logger/recording.h"
#include "src/agentversion/agentversion.h"
#include "src/util/util.h"
#include "tests/support/loggerswap.h"
#include "tests/support/tempfolder.h"
#include "tests/support/workingfolder.h"

namespace tovrin::manifest::validator {
namespace {

namespace base = common::base;
using common::runtime::logger::RecordingLog;

// Fields are name, type and version, as the expected "{Name:... Type:linux Version:12}" texts
// show. Every OS literal in this file follows that order.
const OS kCurrent{"Debian GNU/Linux 12 (bookworm)", "linux", "12"};

TEST(Normalize, PadsEveryPartToFourAndReadsOneNumber) {
  struct {
    std::string version;
    std::int64_t number;
    std::string err;
  } cases[] = {
      {"1.0.1064.0", 1000010640000, ""},
      {"1.0.1064", 100001064, ""},
      {"2.0", 20000, ""},
      {"0.1.2.3.4", 1000200030004, ""},
      {"1.2.3.4.5", 10002000300040005, ""},
      {"1.12345", 112345, ""},
      {"", 0, ""},
      {"+1234.5", 12340005, ""},
      {"1.2.3.4.5.6", 0, "parsing \"000100020003000400050006\": value out of range"},
      {"1.x", 0, "parsing \"0001000x\": invalid syntax"},
      {"-1", 0, "parsing \"00-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // Row "+1234.5" shows a part of five characters is kept unpadded, so "+1234" then "0005" parse
    // as 12340005. Row "-1" pads to "00-1", which fails.
    auto [number, err] = normalize(c.version, 4);
    EXPECT_EQ(number, c.number) << c.version;
    EXPECT_EQ(err.message(), c.err) << c.version;
  }
}

TEST(OperatingSystemMatch, TypeExactlyNameContainedBothWithoutCase) {
  // Held for the whole test, so every call to GetOSInfo in both checks sees kCurrent.
  auto os = util::GetOSInfo.override([] { return kCurrent; });
  struct {
    std::vector<OS> list;
    bool matches;
  } cases[] = {
      {{}, false},
      {{{"debian", "LINUX", ""}}, true},
      {{{"GNU/LINUX 12", "Linux", "99"}}, true},
      {{{"", "linux", ""}}, true},
      {{{"debian", "", ""}}, false},
      {{{"debian", "windows", ""}}, false},
      {{{"ubuntu", "linux", ""}, {"bookworm", "linux", ""}}, true},
  };
  // Each row's lists run through both checks, so each entry is checked against the same rules of
  // type and name.
  for (const auto& c : cases) {
    SCOPED_TRACE(base::ToString(c.list, true));
    Error excluded = ValidateOperatingSystem(c.list);
    Error only = ValideOnlyOnOS(c.list);
    EXPECT_EQ(bool(excluded), c.matches);
    // The only-on check errs exactly when the list is non-empty and nothing matches. An empty list
    // passes both checks.
    EXPECT_EQ(bool(only), !c.matches && !c.list.empty());
    if (excluded) {
      EXPECT_EQ(
          excluded.message(),
          "Internal | Operational | TQValidateManifestError : Package not supported for this OS "
          "{Name:Debian GNU/Linux 12 (bookworm) Type:linux Version:12}");
    }
    if (only) {
      EXPECT_EQ(only.message(),
                "Package not supported for this OS {Name:Debian GNU/Linux 12 (bookworm) Type:linux "
                "Version:12}");
    }
  }
}

// A temporary agent tree: the working directory "work" and the core program's folder
// "kestrum" beside it, where a test puts a stand-in for the executable.
class Validation : public ::testing::Test {
 protected:
  // The working directory becomes "work", so "../kestrum/" from the header resolves to the sibling
  // folder created here.
  void SetUp() override {
    root_ = tmp_.Path();
    std::filesystem::create_directories(root_ + "/work");
    std::filesystem::create_directories(root_ + "/kestrum");
    ASSERT_TRUE(cwd_.emplace(root_ + "/work").Entered());
    // Later cases replace processLogger directly. This swap only installs the first recording log,
    // and TearDown resets it before the working directory.
    logSwap_.emplace(util::processLogger, log_);
  }
  void TearDown() override {
    logSwap_.reset();
    cwd_.reset();
  }
  void stand_in(const std::string& body) {
    // A leading "#!/bin/sh" line and mode 0755 let the check run the script as the executable; a
    // failed write stops the case.
    ASSERT_FALSE(base::WriteWholeFile(executable(), "#!/bin/sh\n" + body + "\n", 0755));
  }
  std::string executable() const { return root_ + "/kestrum/platform-kestrum"; }

  testfiles::TempFolder tmp_{"tovrin-val"};
  std::string root_;
  std::optional<testfiles::WorkingFolder> cwd_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::optional<testlog::LoggerSwap> logSwap_;
  // Every fixture test sees kCurrent as the operating system, so no test depends on the machine it
  // runs on.
  base::Hook<OS()>::Override os_ = util::GetOSInfo.override([] { return kCurrent; });
};

// The script prints one JSON version record whose product_version is the given text. That field is
// what the check compares; file_version stays fixed.
std::string record(const std::string& version) {
  return "printf '%s' "
         "'{\"name\":\"platform-kestrum\",\"file_version\":\"1.0.1064.0\",\"product_version\":\"" +
         version +
         "\",\"lastModifiedOn\":\"0001-01-01T00:00:00Z\",\"build_sha\":\"abc\",\"compiled_on\":"
         "\"2026-04-09T11:14:"
         "26Z\",\"running_since\":\"2026-04-09T13:14:26.5+02:00\"}'";
}

// A version record of over 2 MiB whose product version comes last.
const std::string kLargeRecord =
    "printf '{\"name\":\"platform-kestrum\",\"padding\":\"'\n"
    "head -c 2097152 /dev/zero | tr '\\0' x\n"
    "printf '\",\"product_version\":\"1.0.1064.0\"}'";

// The first of the two bound numbers in the message is the reader's limit; the "an answer past the
// bound" case prints one byte more, 67108865.
TEST_F(Validation, AgainstTheCoreProgramsVersion) {
  const std::string tooLarge = "InvocationFailed for Application : " + executable() +
                               ": process output too large: more than 67108864 bytes";
  // Unreadable answers are logged with this prefix and then pass; the cut-off is where the
  // reader's own message begins, which readErr checks separately.
  const std::string unreadable =
      "TQValidateManifestError TQValidateManifestError : Unable to normalize current Agent "
      "version MissingVersionImplementation for Application : ";
  struct {
    std::string name;
    std::string script;  // empty: no executable
    std::string minimum;
    bool hangs;
    std::string err;      // of Validate
    std::string line;     // start of the one line logged
    std::string readErr;  // start of the reader's own error
    bool large = false;   // an answer so long that the clock stands still while it comes
  } cases[] = {
      {"passes", record("1.0.1064.0"), "1.0.1064.0", false, "",
       "current Agent Version 1.0.1064.0 -> 1000010640000, minimum required Agent Version "
       "1.0.1064.0 -> "
       "1000010640000",
       ""},
      {"refused", record("1.0.1064.0"), "1.0.1065.0", false,
       "TQValidateManifestError : current Agent Version 1.0.1064.0 less than minimum required "
       "Agent Version 1.0.1065.0",
       "current Agent Version 1.0.1064.0 -> 1000010640000", ""},
      {"fewer parts read smaller", record("1.0.1064"), "1.0.0.1", false,
       "TQValidateManifestError : current Agent Version 1.0.1064 less than minimum required Agent "
       "Version 1.0.0.1",
       "current Agent Version 1.0.1064 -> 100001064", ""},
      {"hangs", "exec sleep 5", "9.0", true, "", unreadable,
       "InvocationFailed for Application : " + executable() +
           ": process killed at its time-out after 1s"},
      {"garbage", "echo hello", "9.0", false, "", unreadable,
       "DeserializationFailed for Application : hello\n: "},
      {"a record with a time it cannot read",
       "echo '{\"product_version\":\"1.0\",\"compiled_on\":\"today\"}'", "9.0", false, "",
       unreadable, "DeserializationFailed for Application : "},
      {"fails", "exit 3", "9.0", false, "", unreadable,
       "InvocationFailed for Application : " + executable() + ": exit status 3"},
      {"not a number", record("1.0.beta"), "9.0", false, "",
       "TQValidateManifestError TQValidateManifestError : Unable to normalize current Agent "
       "version 1.0.beta: Error : "
       "parsing \"00010000beta\": invalid syntax",
       ""},
      {"missing", "", "9.0", false, "",
       "TQValidateManifestError TQValidateManifestError : Unable to retrieve Agent version : Error "
       ": open " +
           executable() + ": no such file or directory",
       ""},
      // The whole answer is read: a record of 2 MiB keeps the version at its end.
      {"a large record", kLargeRecord, "1.0.1065.0", false,
       "TQValidateManifestError : current Agent Version 1.0.1064.0 less than minimum required "
       "Agent Version 1.0.1065.0",
       "current Agent Version 1.0.1064.0 -> 1000010640000", "", true},
      // An answer too large to read is no version that lets the check pass.
      {"an answer past the bound", "head -c 67108865 /dev/zero", "9.0", false,
       "TQValidateManifestError : Unable to retrieve Agent version : Error : " + tooLarge,
       "TQValidateManifestError TQValidateManifestError : Unable to retrieve Agent version : "
       "Error : " +
           tooLarge,
       tooLarge, true},
      {"blank minimum", record("1.0.1064.0"), "", false,
       "TQValidateManifestError : Minimum agent version blank", "", ""},
      {"minimum with a letter", record("1.0.1064.0"), "1.0.a", false,
       "TQValidateManifestError : Unable to normalize request Agent version 1.0.a; Error parsing "
       "\"00010000000a\": "
       "invalid syntax",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's script is removed first, so the "missing" case, whose script is empty,
    // really has no executable.
    std::filesystem::remove(executable());
    if (!c.script.empty()) stand_in(c.script);
    // A fresh log per case keeps each case's expected single line from mixing with earlier ones.
    log_ = std::make_shared<RecordingLog>();
    util::processLogger = log_;
    // A hanging program meets a clock that runs two seconds a reading: the limit passes at
    // once and nothing waits for real. A long answer meets one that stands still, so that a
    // slow machine cannot turn it into a time-out.
    base::Time t0 = base::Time::FromUnix(1700000000);
    int readings = 0;
    auto now = base::Now.override([&] {
      if (c.large) return t0;
      if (!c.hangs) return base::Time::FromSystem(std::chrono::system_clock::now());
      // The first reading gives t0 and the second t0 plus 2s. That is past the 1s limit, so "exec
      // sleep 5" is reported as killed without a real wait.
      return t0.Add(std::chrono::seconds(2 * readings++));
    });

    PackageManifest m;
    m.MinimumAgentVersion = c.minimum;
    // Only the minimum is set, so the empty exclusion list passes and the version check decides
    // the result.
    EXPECT_EQ(Validate("tx", m).message(), c.err);
    auto lines = log_->messages();
    if (c.line.empty()) {
      // The streamed front() is only evaluated when the expectation fails, which is when lines is
      // non-empty.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(base::HasPrefix(lines[0], c.line)) << lines[0];
    }
    if (!c.readErr.empty()) {
      struct stat st {};
      // The reader is also called directly, with an empty stat, so its own error text can be
      // checked apart from the validator's wrapping.
      auto [version, err] = agentversion::readApplicationVersion(executable(), st, "tx");
      EXPECT_TRUE(base::HasPrefix(err.message(), c.readErr)) << err.message();
    }
  }
}

TEST_F(Validation, ExcludedSystemComesFirstAndCrashesAreCaught) {
  PackageManifest m;
  m.UnsupportedOS = {{"DEBIAN", "linux", ""}};
  // The excluded-system error arrives wrapped twice, once by ValidateOperatingSystem and once by
  // validate.
  EXPECT_EQ(Validate("tx", m).message(),
            "TQValidateManifestError : OS Error: Internal | Operational | TQValidateManifestError "
            ": Package not "
            "supported for this OS {Name:Debian GNU/Linux 12 (bookworm) Type:linux Version:12}");

  m.UnsupportedOS.clear();
  m.MinimumAgentVersion = "1.0";
  // Throwing from the version reader exercises validate's catch. The returned text and the one
  // logged line both start with the exception's message.
  auto version = agentversion::GetAgentVersion.override(
      [](const std::string&, const std::string&) -> std::pair<std::string, Error> {
        throw std::runtime_error("reader broke");
      });
  Error err = Validate("tx", m);
  EXPECT_TRUE(base::HasPrefix(err.message(), "Error : reader broke, StackTrace : "))
      << err.message();
  ASSERT_EQ(log_->messages().size(), 1u);
  EXPECT_TRUE(base::HasPrefix(
      log_->messages()[0],
      "TQValidateManifestError TQValidateManifestError : Recovered Error : reader broke - "
      "Stack Trace : "));
}

}  // namespace
}  // namespace tovrin::manifest::validator

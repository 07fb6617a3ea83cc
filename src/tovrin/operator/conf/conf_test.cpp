/*
 * Tests the merge operator through GetOperator and directly. A table varies the manifest version,
 * action, checksum, the roll-back flags, package type and configuration. For each row it builds
 * the expected outcome, log lines and final target bytes from the row's wanted result. A second
 * test covers a missing target, a missing delivered file and a checksum that reports a mismatch
 * without an error. The fixture writes the delta into a package folder and resets the global
 * logger and configuration after each test.
 */
#include "src/tovrin/operator/conf/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/base/fmt.h"
#include "common/runtime/logger/recording.h"
#include "src/config/config.h"
#include "src/fileutils/fileutils.h"
#include "src/util/globals.h"
#include "tests/support/tempfolder.h"
#include "tests/support/testfiles.h"

namespace tovrin::operators {
namespace {

using common::base::Sprintf;
using common::runtime::logger::Level;
using common::runtime::logger::RecordingLog;

constexpr const char* kTarget = R"({"a":{"b":1},"keep":true})";
// The target's "b" is an object where the delta has 5, which makes an Add merge fail with
// "TypeMismatch: b:a".
constexpr const char* kClashing = R"({"a":{"b":{}}})";  // the delta's 5 meets an object
constexpr const char* kDelta = R"({"a":{"b":5}})";
// The merged target is written back as tab-indented JSON with a trailing newline, keeping "keep".
constexpr const char* kAdded = "{\n\t\"a\": {\n\t\t\"b\": 5\n\t},\n\t\"keep\": true\n}\n";
// Removing the delta drops "a" entirely, not only "b", and leaves "keep".
constexpr const char* kRemoved = "{\n\t\"keep\": true\n}\n";

class ConfigurationOperator : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    pkg_ = (dir_ / "pkg").string();
    base_ = (dir_ / "base").string();
    delta_ = testfiles::Write(pkg_ + "/delta.json", kDelta);
    target_ = base_ + "/cfg/target.json";
    saved_ = util::processLogger;
    // A default configuration is loaded so that each row can set ConsiderRestoreOnFailure on it;
    // TearDown clears it again.
    config::loadedConfig = model::Config();
  }
  void TearDown() override {
    util::processLogger = saved_;
    config::loadedConfig.reset();
  }

  testfiles::TempFolder tmp_{"conf_test"};
  std::filesystem::path dir_;
  std::string pkg_, base_, delta_, target_;
  std::shared_ptr<common::runtime::logger::Log> saved_;
};

TEST_F(ConfigurationOperator, Table) {
  const std::string good = fileutils::CalculateChecksum("tx", delta_);
  // The computed hash has 32 characters, the same length as the all-zero hash the failing row
  // uses. Rows pass it with an empty hash type and with "MD5".
  ASSERT_EQ(good.size(), 32u);
  enum Want { Added, Removed, ChecksumFailed, Returned, Logged };
  struct Case {
    std::string version, action, hash, hashType;
    bool restoreOnFailure;
    std::string type;  // of the package
    bool consider;     // ConsiderRestoreOnFailure
    const char* target;
    Want want;
    std::string cause;  // of a failed merge
  } cases[] = {
      // Every version but exactly "2.0" (the patch) merges.
      {"1.0", "Add", good, "", false, "", false, kTarget, Added, ""},
      {"2.00", "Add", good, "MD5", false, "", false, kTarget, Added, ""},
      {" 2.0", "Remove", "", "", false, "", false, kTarget, Removed, ""},
      {"1.0", "Remove", good, "", true, "package-vendor", false, kTarget, Removed, ""},
      // A delivered file that fails its check asks for a roll-back whatever else is set.
      {"1.0", "Add", std::string(32, '0'), "", false, "package-vendor", false, kTarget,
       ChecksumFailed, ""},
      // A failed merge asks for a roll-back only when the operation does, and in a vendor
      // package only when the configuration allows it too; otherwise it is only logged.
      {"1.0", "add", "", "", false, "", false, kTarget, Logged,
       "TQConfigOperationError : Unsupported Action : add"},
      {"1.0", "add", "", "", true, "", false, kTarget, Returned,
       "TQConfigOperationError : Unsupported Action : add"},
      {"1.0", "Add", "", "", true, "", false, kClashing, Returned, "TypeMismatch: b:a"},
      {"1.0", "Add", "", "", true, "package-vendor", false, kClashing, Logged, "TypeMismatch: b:a"},
      {"1.0", "Add", "", "", true, "package-vendor", true, kClashing, Returned,
       "TypeMismatch: b:a"},
      {"1.0", "Add", "", "", false, "package-vendor", true, kClashing, Logged, "TypeMismatch: b:a"},
      {"1.0", "Add", "", "", true, "Package-Vendor", false, kClashing, Returned,
       "TypeMismatch: b:a"},
  };
  for (const Case& c : cases) {
    // The row index comes from the pointer difference, since rows differ only in a few fields.
    SCOPED_TRACE(c.version + " " + c.action + " row " + std::to_string(&c - cases));
    testfiles::Write(target_, c.target);
    auto log = std::make_shared<RecordingLog>();
    util::processLogger = log;
    config::loadedConfig->ConsiderRestoreOnFailure = c.consider;
    Operation op;
    op.Type = "Configuration";
    op.Action = c.action;
    op.Name = "delta.json";
    op.InstallationPath = "cfg/target.json";
    op.FileHash = c.hash;
    op.FileHashType = c.hashType;
    op.RestoreOnFailure = c.restoreOnFailure;
    PackageInstallationStatus row;
    row.Type = c.type;

    // GetOperator picks the operator from the manifest version, so rows "2.00" and " 2.0" still
    // merge; only exactly "2.0" does not.
    Outcome out = GetOperator(c.version, "Configuration", pkg_, row, op)->Process("tx", base_);

    const std::string started = Sprintf("Starting processing conf operator: %+v", op);
    const std::string failed = Sprintf(
        "TQConfigOperationError : Config operation failed. Error:- %s Operation: %+v", c.cause, op);
    // The target keeps its bytes unless the row's wanted result is a merge.
    std::string err, bytes = c.target;
    std::vector<std::string> lines{started};
    bool restore = false;
    switch (c.want) {
      case Added:
        bytes = kAdded;
        break;
      case Removed:
        bytes = kRemoved;
        break;
      case ChecksumFailed:
        restore = true;
        err = Sprintf(
            "TQConfigOperationChecksumError : Error while validating Checksum for operation: %+v, "
            "Error : %v",
            op, fileutils::ValidateChecksum(delta_, c.hash, c.hashType).second);
        break;
      case Returned:
        restore = true;
        err = failed;
        break;
      case Logged:
        // A failed merge that is only logged appears as a second line prefixed once more with the
        // code. The outcome then carries no error and no roll-back.
        lines.push_back("TQConfigOperationError " + failed);
        break;
    }
    EXPECT_EQ(out.restore, restore);
    EXPECT_EQ(out.err.message(), err);
    EXPECT_EQ(log->messages(), lines);
    // That second line is logged at error level, not at info.
    if (lines.size() == 2) {
      EXPECT_EQ(log->lines()[1].level, Level::Error);
    }
    if (!lines.empty()) {
      EXPECT_EQ(log->lines()[0].txid, "tx");
    }
    // Checking the bytes shows that a failed checksum or merge leaves the target unchanged.
    EXPECT_EQ(testfiles::Content(target_), bytes);
  }
}

TEST_F(ConfigurationOperator, MissingFiles) {
  util::processLogger = std::make_shared<RecordingLog>();
  Operation op;
  op.Action = "Add";
  op.Name = "delta.json";
  op.InstallationPath = "cfg/absent.json";
  op.RestoreOnFailure = true;
  auto process = [&] {
    // The operator is built directly with no manifest version, so this test does not go through
    // GetOperator's choice.
    return conf::ConfigOperator(OperatorRecord{op, pkg_, {}}).Process("tx", base_);
  };
  // A missing target is a failed merge.
  const std::string target = base_ + "/cfg/absent.json";
  Outcome out = process();
  EXPECT_TRUE(out.restore);
  EXPECT_EQ(out.err.message(),
            Sprintf("TQConfigOperationError : Config operation failed. Error:- "
                    "TQConfigOperationError : Config operation Parse File for %s Failed. Error:- "
                    "open %s: no such file or directory Operation: %+v",
                    target, target, op));
  // The failed parse does not create the missing target.
  EXPECT_FALSE(std::filesystem::exists(target));
  // A delivered file that cannot be checked asks for a roll-back, also without
  // restoreOnFailure.
  op.Name = "absent.json";
  // A non-empty hash makes the operator check the delivered file, which is missing, so the check
  // itself errs.
  op.FileHash = std::string(32, '0');
  op.RestoreOnFailure = false;
  // The check's error asks for a roll-back even though RestoreOnFailure is now false.
  out = process();
  EXPECT_TRUE(out.restore);
  EXPECT_EQ(
      out.err.message(),
      Sprintf("TQConfigOperationChecksumError : Error while validating Checksum for "
              "operation: %+v, Error : %v",
              op, fileutils::ValidateChecksum(pkg_ + "/absent.json", op.FileHash, "").second));
  EXPECT_NE(out.err.message().find("absent.json: no such file"), std::string::npos);
  // A check that answers a mismatch without an error.
  auto mismatch = fileutils::ValidateChecksum.override(
      [](const std::string&, const std::string&, const std::string&) {
        return std::make_pair(false, common::base::Error());
      });
  out = process();
  EXPECT_TRUE(out.restore);
  EXPECT_EQ(
      out.err.message(),
      Sprintf("TQConfigOperationChecksumError : Checksum invalid for config operation: %+v", op));
}

}  // namespace
}  // namespace tovrin::operators

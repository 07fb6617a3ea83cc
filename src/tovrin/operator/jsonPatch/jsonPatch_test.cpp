/*
 * Tests the JSON-patch operator through the factory and through patchJSON, on real files in a
 * temporary folder. The fixture builds a base directory holding conf/ and a package folder, routes
 * the process logger to a recording log, and resets the loaded configuration. The table test
 * rewrites the target and patch file per case and overrides the checksum hook. Each case checks
 * the Outcome's restore flag and error prefix, the ERROR lines, the start line and the target's
 * final bytes.
 */
#include "src/tovrin/operator/jsonPatch/jsonPatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/base/file.h"
#include "common/base/fmt.h"
#include "common/runtime/logger/recording.h"
#include "src/config/config.h"
#include "src/fileutils/fileutils.h"
#include "src/util/globals.h"
#include "tests/support/loggerswap.h"
#include "tests/support/tempfolder.h"
#include "tests/support/testfiles.h"

namespace tovrin::operators::jsonPatch {
namespace {

namespace fs = std::filesystem;
namespace base = common::base;
using common::runtime::logger::Level;
using common::runtime::logger::RecordingLog;

// The unpatched target; every case rewrites it first, and each failing case expects it back byte
// for byte.
constexpr const char* kTarget = R"({"b":1,"a":{"d":1,"c":2}})";
constexpr const char* kAddX = R"([{"op":"add","path":"/x","value":1}])";
// kTarget after adding /x, as patchJSON writes it back: four-space indent and the key order shown.
constexpr const char* kPatchedX = R"({
    "a": {
        "d": 1,
        "c": 2
    },
    "b": 1,
    "x": 1
})";

class JsonPatchOperator : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
    // base_ ends with a slash, so both base_ + "conf" and the operator's join of base_ with the
    // installation path land in base/conf.
    base_ = root_ + "/base/";
    pkg_ = root_ + "/pkg";
    fs::create_directories(base_ + "conf");
    fs::create_directories(pkg_);
    // Routes util::processLogger to log_ until TearDown ends the swap.
    logSwap_.emplace(util::processLogger, log_);
    // A default configuration, so AllowMissingPathOnRemove starts from its default in each test.
    config::loadedConfig = model::Config();
  }
  void TearDown() override {
    logSwap_.reset();
    config::loadedConfig.reset();
  }
  std::string target() const { return base_ + "conf/cfg.json"; }
  // Installs patch.json from the package folder to conf/cfg.json under the base directory.
  Operation op(const std::string& action = "Add", bool restoreOnFailure = false) const {
    Operation o;
    o.Type = "Configuration";
    o.Action = action;
    o.Name = "patch.json";
    o.InstallationPath = "conf/cfg.json";
    o.RestoreOnFailure = restoreOnFailure;
    return o;
  }
  // The ERROR lines written.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& l : log_->lines()) {
      if (l.level == Level::Error) out.push_back(l.message);
    }
    return out;
  }

  testfiles::TempFolder tmp_{"jsonpatch-operator"};
  std::string root_, base_, pkg_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::optional<testlog::LoggerSwap> logSwap_;
};

TEST_F(JsonPatchOperator, Outcomes) {
  struct Case {
    std::string name;
    std::string action;
    std::string patch;  // "" for no patch file
    std::string hash;   // "right" for the patch file's MD5; "invalid": the check says no
    bool restoreOnFailure;
    // Copied into the configuration's AllowMissingPathOnRemove before the run.
    bool allowMissing;
    // True for every checksum problem, and for a failed patch whose restoreOnFailure is set.
    bool wantRestore;
    std::string wantErr;  // the error's start; "" for none
    std::string wantLog;  // the ERROR line's start; "" for none
    // Exact expected content of the target after the run.
    std::string wantTarget;
  } cases[] = {
      {"patched", "Add", kAddX, "right", false, true, false, "", "", kPatchedX},
      {"action plays no part", "Remove", kAddX, "", false, true, false, "", "", kPatchedX},
      {"checksum mismatch", "Add", kAddX, "0123", false, true, true,
       "TQConfigOperationChecksumError : Error while validating Checksum for operation: {", "",
       kTarget},
      {"checksum invalid", "Add", kAddX, "invalid", false, true, true,
       "TQConfigOperationChecksumError : Checksum invalid for config operation: {", "", kTarget},
      {"checksum cannot be read", "Add", "", "0123", false, true, true,
       "TQConfigOperationChecksumError : Error while validating Checksum for operation: {", "",
       kTarget},
      {"tolerant removal", "Add", R"([{"op":"remove","path":"/missing"}])", "", false, true, false,
       "", "", "{\n    \"a\": {\n        \"d\": 1,\n        \"c\": 2\n    },\n    \"b\": 1\n}"},
      {"strict removal, logged", "Add", R"([{"op":"remove","path":"/missing"}])", "", false, false,
       false, "",
       "TQConfigOperationError TQConfigOperationError : Config operation failed. Error:- error "
       R"(while applying patch: [{"op":"remove","path":"/missing"}] with error: error in remove )"
       "for path: '/missing': "
       "Unable to remove nonexistent key: missing: missing value Operation: {",
       kTarget},
      {"strict removal, roll-back", "Add", R"([{"op":"remove","path":"/missing"}])", "", true,
       false, true,
       "TQConfigOperationError : Config operation failed. Error:- error while applying patch: "
       R"([{"op":"remove","path":"/missing"}] with error: error in remove)",
       "", kTarget},
      {"fails halfway", "Add",
       R"([{"op":"add","path":"/x","value":1},{"op":"test","path":"/b","value":2}])", "", true,
       true, true,
       "TQConfigOperationError : Config operation failed. Error:- error while applying patch: "
       R"([{"op":"add","path":"/x","value":1},{"op":"test","path":"/b","value":2}] with error: )"
       "testing value /b failed: test failed Operation: {",
       "", kTarget},
      {"patch not JSON", "Add", "[{", "", true, true, true,
       "TQConfigOperationError : Config operation failed. Error:- error while decoding patch "
       "JSON: " +
           target() + " with error: unexpected end of JSON input Operation: {",
       "", kTarget},
      {"patch file missing", "Add", "", "", false, true, false, "",
       "TQConfigOperationError TQConfigOperationError : Config operation failed. Error:- error "
       "reading file: " +
           pkg_ + "/patch.json with error: open " + pkg_ +
           "/patch.json: no such file or directory Operation: {",
       kTarget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recording log per case, so errors() and the start-line check see only this case's
    // lines.
    log_ = std::make_shared<RecordingLog>();
    util::processLogger = log_;
    ASSERT_FALSE(base::WriteWholeFile(target(), kTarget));
    // The patch file is removed, then rewritten only when the case has a patch, so cases with an
    // empty patch run without a delivered file.
    fs::remove(pkg_ + "/patch.json");
    if (!c.patch.empty()) {
      ASSERT_FALSE(base::WriteWholeFile(pkg_ + "/patch.json", c.patch));
    }
    config::loadedConfig->AllowMissingPathOnRemove = c.allowMissing;
    Operation o = op(c.action, c.restoreOnFailure);
    // For "right", the real checksum of the patch file just written; otherwise the case's text is
    // passed through unchanged.
    o.FileHash =
        c.hash == "right" ? fileutils::CalculateChecksum("tx", pkg_ + "/patch.json") : c.hash;
    // Answers "not valid, no error" for "invalid" and defers to the real check otherwise; the
    // override lasts only for this loop iteration.
    auto check = fileutils::ValidateChecksum.override(
        [&](const std::string& p, const std::string& want, const std::string& kind) {
          if (c.hash == "invalid") return std::pair<bool, Error>{false, Error()};
          return fileutils::validateChecksum(p, want, kind);
        });
    // Version "2.0" with type "Configuration" makes the factory give the JSON-patch operator.
    Outcome out = GetOperator("2.0", "Configuration", pkg_, {}, o)->Process("tx", base_);
    EXPECT_EQ(out.restore, c.wantRestore);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(out.err) << out.err.message();
    } else {
      EXPECT_TRUE(out.err.message().starts_with(c.wantErr)) << out.err.message();
    }
    auto errs = errors();
    if (c.wantLog.empty()) {
      // The message is streamed only when the expectation fails, which is when errs has a line, so
      // front() is only read then.
      EXPECT_TRUE(errs.empty()) << errs.front();
    } else {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_TRUE(errs[0].starts_with(c.wantLog)) << errs[0];
    }
    ASSERT_FALSE(log_->lines().empty());
    // The first line is the fixed prefix followed by the operation formatted with %+v.
    EXPECT_EQ(log_->lines()[0].message,
              base::Sprintf("%s%+v", "Starting processing jsonPatch operator: ", o));
    EXPECT_EQ(testfiles::Content(target()), c.wantTarget);
  }
}

// An Action made of format signs must appear literally, which shows the operation is a %+v value
// and not part of the format.
TEST_F(JsonPatchOperator, StartLineTakesTheOperationAsAValue) {
  ASSERT_FALSE(base::WriteWholeFile(target(), kTarget));
  ASSERT_FALSE(base::WriteWholeFile(pkg_ + "/patch.json", kAddX));
  Operation o = op();
  o.Name = "patch.json";
  o.Action = "%d%s";
  EXPECT_FALSE(Operator(o, pkg_).Process("tx", base_).err);
  const std::string first = log_->lines().at(0).message;
  EXPECT_TRUE(first.starts_with("Starting processing jsonPatch operator: {")) << first;
  EXPECT_NE(first.find("Action:%d%s"), std::string::npos) << first;
  EXPECT_NE(first.find("Name:patch.json"), std::string::npos) << first;
}

TEST_F(JsonPatchOperator, MissingTargetIsNamed) {
  ASSERT_FALSE(base::WriteWholeFile(pkg_ + "/patch.json", kAddX));
  // The target is missing, so readFiles names the target's path and stops before the patch;
  // nothing is created at that path.
  Error err = patchJSON(pkg_ + "/patch.json", base_ + "conf/none.json");
  EXPECT_EQ(err.message(), "error reading file: " + base_ + "conf/none.json with error: open " +
                               base_ + "conf/none.json: no such file or directory");
  EXPECT_FALSE(fs::exists(base_ + "conf/none.json"));
}

TEST_F(JsonPatchOperator, FailedWriteLeavesTheTargetAsItWas) {
  ASSERT_FALSE(base::WriteWholeFile(target(), kTarget, 0640));
  ASSERT_FALSE(base::WriteWholeFile(pkg_ + "/patch.json", kAddX));
  {
    // The disk fills after the first bytes of the new content.
    auto full =
        base::writeTemporary.override([](int fd, std::string_view data, const std::string& name) {
          (void)base::WriteAll(fd, data.substr(0, 3), name);
          return base::PathError("write", name, ENOSPC);
        });
    Error err = patchJSON(pkg_ + "/patch.json", target());
    EXPECT_TRUE(err.message().starts_with("error while writing modified JSON to file: " + target() +
                                          " with error: "))
        << err.message();
  }
  // The old content survives and no other file is left in conf.
  EXPECT_EQ(testfiles::Content(target()), kTarget);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base_ + "conf")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"cfg.json"});
  // A successful patch keeps the target's mode.
  EXPECT_FALSE(patchJSON(pkg_ + "/patch.json", target()));
  EXPECT_EQ(testfiles::Content(target()), kPatchedX);
  struct stat st;
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  // The mode stays 0640 rather than taking kNewFileMode's 0766.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace tovrin::operators::jsonPatch

/*
 * Tests the file operator from end to end in a temporary folder. Each test builds Operations with
 * the fixture's op helper, runs them through Operator::Process with run, and checks the Outcome's
 * restore flag and error text, the files on disk, and the backup lists newFileList and
 * renamedFileList. Hooks such as ValidateChecksum, AddAction, RenameFile, ExecuteAction and
 * DownloadAction are overridden inside a test to count calls, force failures or throw. The fixture
 * sends both loggers to one RecordingLog and resets the configuration and backup records around
 * each test, so no test sees another's state.
 */
#include "src/tovrin/operator/file/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "common/base/file.h"
#include "common/base/path.h"
#include "common/runtime/logger/recording.h"
#include "src/config/config.h"
#include "src/fileutils/fileutils.h"
#include "src/recovery/backup/backup.h"
#include "src/tovrin/operator/file/internal/action/action.h"
#include "src/util/globals.h"
#include "tests/support/loggerswap.h"
#include "tests/support/tempfolder.h"

namespace tovrin::operators::file {
namespace {

namespace fs = std::filesystem;
namespace backup = recovery::backup;
using common::base::Error;
using common::base::Sprintf;
using common::base::path::Clean;
using common::runtime::logger::Level;
using common::runtime::logger::RecordingLog;
using model::BackupFile;

// Digest of the text "hello" that the package files are written with; the tests pass it with no
// hash kind, which the check takes as MD5.
constexpr const char* kMD5OfHello = "5d41402abc4b2a76b9719d911017c592";

// Gives every test a base directory and a package folder under a fresh temporary root, a recording
// log and an empty loaded configuration.
class FileOperator : public ::testing::Test {
 protected:
  // base_ keeps its trailing "/", so paths the operator answers are compared through Clean, while
  // refusal messages echo base_ exactly as it was passed.
  void SetUp() override {
    root_ = tmp_.Path();
    base_ = root_ + "/base/";
    pkg_ = root_ + "/pkg";
    fs::create_directories(base_);
    fs::create_directories(pkg_);
    // Both loggers write to the same log_, so its lines interleave the operator's and fileutils'
    // messages in call order.
    logSwap_[0].emplace(util::processLogger, log_);
    logSwap_[1].emplace(util::fileutilsLogger, log_);
    // Tests change ConsiderRestoreOnFailure through this object, so it must hold a value before
    // any run reads it.
    config::loadedConfig = model::Config();
    // The backup lists are globals that the operator appends to; clearing them here and in
    // TearDown keeps records from leaking between tests.
    backup::ClearRecords();
  }
  // Resetting the swaps puts the original loggers back before the recording log is destroyed with
  // the fixture.
  void TearDown() override {
    logSwap_[0].reset();
    logSwap_[1].reset();
    config::loadedConfig.reset();
    backup::ClearRecords();
  }

  // Makes the parent folders first, so tests can write nested files in one call; a failed write
  // fails the test.
  static std::string write(const std::string& p, const std::string& content) {
    fs::create_directories(fs::path(p).parent_path());
    EXPECT_FALSE(common::base::WriteWholeFile(p, content));
    return p;
  }
  // Answers "<missing>" for an unreadable path, so a comparison fails with a readable value
  // instead of dereferencing an empty result.
  static std::string content(const std::string& p) {
    auto d = common::base::ReadWholeFile(p);
    return d ? *d : "<missing>";
  }
  // The status row's Type is the package type the restore rule reads; pkg_ is the manifest path
  // that "Add" copies from and Execute receives, and every run uses txid "tx" and base_.
  Outcome run(const Operation& op, const std::string& packageType = "regular") {
    common::autoupdate::PackageInstallationStatus row;
    row.Type = packageType;
    return Operator(OperatorRecord{op, pkg_, row}).Process("tx", base_);
  }
  static Operation op(const std::string& action, const std::string& name,
                      const std::string& installationPath = "app") {
    Operation o;
    o.Type = "File";
    o.Action = action;
    o.Name = name;
    o.InstallationPath = installationPath;
    return o;
  }

  // Declared first, so the folder exists before SetUp takes its path into root_.
  testfiles::TempFolder tmp_{"file-operator"};
  std::string root_, base_, pkg_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  // Optional, so SetUp can install the swaps and TearDown can undo them at a known moment.
  std::optional<testlog::LoggerSwap> logSwap_[2];
};

// Checks which path an "Add" leaves behind and that only a target that did not exist before
// reaches newFileList.
TEST_F(FileOperator, AddCopiesAndRecordsWhatItCreated) {
  struct Case {
    std::string label;
    std::string name;
    std::string installationPath;
    bool targetExists;
    std::string created;  // the path that must exist afterwards, relative to the base
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"a new file in a new folder", "bin/tool", "app", false, "app/bin/tool", true},
      {"over an existing target", "bin/tool", "app", true, "app/bin/tool", false},
      {"a name ending in / makes a folder only", "plugins/x/", "app", false, "app/plugins/x", true},
      {"an empty name makes the installation path", "", "app/empty", false, "app/empty", true},
      {"an existing folder is not recorded", "", "app", true, "app", false},
  };
  write(pkg_ + "/bin/tool", "hello");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(base_ + "app");
    backup::ClearRecords();
    // For an empty name the existing target must be a folder, so a file is written inside it;
    // otherwise the target itself is written as a file.
    if (c.targetExists) write(base_ + c.created + (c.name.empty() ? "/keep" : ""), "old");
    Outcome out = run(op("Add", c.name, c.installationPath));
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_FALSE(out.restore);
    EXPECT_TRUE(fs::exists(base_ + c.created));
    // Mirrors the operator's rule: an empty name or one ending in "/" only makes folders. For
    // "plugins/x/" the target cleans to app/plugins/x, a new folder, so it is recorded.
    const bool copies = !c.name.empty() && !c.name.ends_with('/');
    EXPECT_EQ(copies ? content(base_ + c.created) : "", copies ? "hello" : "");
    EXPECT_EQ(fs::is_directory(base_ + c.created), !copies);
    // The operator records the joined, cleaned target, so the expected entry is Clean of base_
    // plus the relative path.
    EXPECT_EQ(backup::newFileList, c.recorded ? std::vector<std::string>{Clean(base_ + c.created)}
                                              : std::vector<std::string>());
  }
  // The first line comes from the first case, whose operation equals op("Add", "bin/tool") with
  // the default "app" path.
  EXPECT_EQ(log_->lines().front().message,
            Sprintf("Starting processing file operator: %+v", op("Add", "bin/tool")));
}

// Checks that an "Add" into a missing folder validates the checksum before copying, and how a
// failed check is answered.
TEST_F(FileOperator, ChecksumRuleOfAdd) {
  write(pkg_ + "/f", "hello");
  std::vector<std::string> checked;
  // Records each call and delegates to the real check, so the test sees both the arguments and the
  // real answer.
  auto spy = fileutils::ValidateChecksum.override(
      [&](const std::string& p, const std::string& sum, const std::string& kind) {
        checked.push_back(p + "|" + sum + "|" + kind);
        return fileutils::validateChecksum(p, sum, kind);
      });

  Operation good = op("Add", "f");
  good.FileHash = kMD5OfHello;  // no kind: MD5
  EXPECT_FALSE(run(good).err);
  // app does not exist yet, so the check runs apart from the copy, exactly once, on the package
  // file with the empty kind.
  EXPECT_EQ(checked, (std::vector<std::string>{pkg_ + "/f|" + kMD5OfHello + "|"}));

  // A wrong checksum asks for a roll-back whatever the operation, the package or the
  // configuration say, and nothing is copied.
  Operation bad = op("Add", "f", "other");
  bad.FileHash = "0123";
  Outcome out = run(bad, "package-vendor");
  EXPECT_TRUE(out.restore);
  EXPECT_TRUE(out.err.message().starts_with(Sprintf(
      "Download | ChecksumValidationFailed | TQFileOperationChecksumError : Error while validating "
      "Checksum for operation: %+v, Error : Download | ChecksumValidationFailed | "
      "TQChecksumValidationError",
      bad)))
      << out.err.message();
  // The check runs before the folder is made, so a refused file leaves no trace of its
  // installation path.
  EXPECT_FALSE(fs::exists(base_ + "other"));

  // While this override lives, the check answers a plain mismatch with no error, which selects the
  // "Checksum invalid" message instead of the error one.
  auto mismatch = fileutils::ValidateChecksum.override(
      [](const std::string&, const std::string&, const std::string&) {
        return std::make_pair(false, Error());
      });
  out = run(bad);
  EXPECT_TRUE(out.restore);
  EXPECT_EQ(out.err.message(), Sprintf("Download | ChecksumValidationFailed | "
                                       "TQFileOperationChecksumError : Checksum invalid for "
                                       "file operation: %+v",
                                       bad));

  // Only "Add" in exact case is checked; "add" is an unsupported action.
  checked.clear();
  // Any call would be recorded, so an empty list proves that lowercase "add" skips the checksum
  // step.
  auto record = fileutils::ValidateChecksum.override(
      [&](const std::string&, const std::string&, const std::string&) {
        checked.push_back("called");
        return std::make_pair(false, Error());
      });
  Operation lower = bad;
  lower.Action = "add";
  out = run(lower);
  EXPECT_TRUE(checked.empty());
  // An unsupported action is an ordinary failure, so restore follows the operation's flag, which
  // is unset here.
  EXPECT_FALSE(out.restore);
  EXPECT_EQ(
      out.err.message(),
      Sprintf("TQFileOperationError : File operation failed. Error:- Internal | Operational | "
              "TQFileOperationError : Unsupported action : add for File Operation Operation: %+v",
              lower));
}

// An "Add" with a checksum into a folder that exists already checks the file while copying it,
// reading it once: it answers what the check before the copy answers, and a file that fails
// the check never reaches the target. Into a folder still to be made, the check runs first.
TEST_F(FileOperator, AddChecksTheFileWhileCopyingItIntoAnExistingFolder) {
  // The source is pkg_/f and the target app/f, cleaned because base_ ends in "/".
  const std::string src = pkg_ + "/f";
  const std::string target = Clean(base_ + "app/f");
  // Common prefix of the check's own errors for a wrong digest and an unreadable file.
  const std::string notVerified =
      "Download | ChecksumValidationFailed | TQChecksumValidationError : Checksum cannot be "
      "verified or Failed to download the checksum with Error : ";
  struct Case {
    std::string label;
    std::string source;  // its content, "<missing>" or "<folder>"
    std::string hash, kind;
    std::string checkError;  // the check's error; empty when it passes
  };
  const std::vector<Case> cases = {
      {"the right checksum", "hello", kMD5OfHello, "", ""},
      {"SHA-256", "hello", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",
       "SHA256", ""},
      {"a wrong checksum", "hello", "0123", "", notVerified + "Checksum validation failed"},
      {"a missing file", "<missing>", kMD5OfHello, "",
       "FileSystem | FileNotFound | TQChecksumValidationError : UnableToReadFile : Error Occurred "
       "while reading the file : " +
           src + " & Error : open " + src + ": no such file or directory"},
      {"a file that cannot be read", "<folder>", kMD5OfHello, "",
       notVerified + "Checksum cannot be Calculated from downloaded component, Err : read " + src +
           ": is a directory"},
  };
  // NoFolder makes the operator check apart from the copy; OldTarget and NewTarget give an
  // existing app folder, so the check happens during the copy.
  enum class Setup { NoFolder, OldTarget, NewTarget };
  for (const Case& c : cases) {
    for (Setup setup : {Setup::NoFolder, Setup::OldTarget, Setup::NewTarget}) {
      SCOPED_TRACE(c.label + (setup == Setup::NoFolder    ? ", no folder"
                              : setup == Setup::OldTarget ? ", over a file"
                                                          : ", a new file"));
      // Rebuilds the package and installation folders for every pair, since a passing case copies
      // into app and a folder case replaces the source file.
      fs::remove_all(pkg_);
      fs::remove_all(base_ + "app");
      backup::ClearRecords();
      fs::create_directories(pkg_);
      if (c.source == "<folder>") {
        fs::create_directories(src);
      } else if (c.source != "<missing>") {
        write(src, c.source);
      }
      if (setup != Setup::NoFolder) fs::create_directories(base_ + "app");
      if (setup == Setup::OldTarget) write(target, "old");
      bool checkedApart = false;
      auto spy = fileutils::ValidateChecksum.override(
          [&](const std::string& p, const std::string& sum, const std::string& kind) {
            checkedApart = true;
            return fileutils::validateChecksum(p, sum, kind);
          });

      Operation o = op("Add", "f");
      o.FileHash = c.hash;
      o.FileHashType = c.kind;
      Outcome out = run(o);
      // The separate ValidateChecksum hook is reached only when the folder is missing; with the
      // folder present the copy performs the check itself.
      EXPECT_EQ(checkedApart, setup == Setup::NoFolder);
      const bool passed = c.checkError.empty();
      // A failed check always asks for a roll-back; a passing one leaves the outcome empty, so the
      // error message is "".
      EXPECT_EQ(out.restore, !passed);
      EXPECT_EQ(out.err.message(),
                passed ? ""
                       : Sprintf("Download | ChecksumValidationFailed | "
                                 "TQFileOperationChecksumError : Error while validating Checksum "
                                 "for operation: %+v, Error : %s",
                                 o, c.checkError));
      // Over an old file nothing is recorded, because the target existed before the copy.
      const bool created = passed && setup != Setup::OldTarget;
      EXPECT_EQ(backup::newFileList,
                created ? std::vector<std::string>{target} : std::vector<std::string>());
      if (passed) {
        EXPECT_EQ(content(target), "hello");
      } else if (setup == Setup::NoFolder) {
        EXPECT_FALSE(fs::exists(base_ + "app"));
      } else {
        // Nothing beside what was there: no temporary file, no new target.
        std::vector<std::string> names;
        // Lists app to prove the checked copy leaves neither a temporary file nor a new target,
        // and keeps an old target's content.
        for (const auto& e : fs::directory_iterator(base_ + "app"))
          names.push_back(e.path().filename());
        EXPECT_EQ(names, setup == Setup::OldTarget ? std::vector<std::string>{"f"}
                                                   : std::vector<std::string>());
        if (setup == Setup::OldTarget) {
          EXPECT_EQ(content(target), "old");
        }
      }
    }
  }
}

// Checks the restore flag of a failed action against the operation flag, the package type and the
// configuration.
TEST_F(FileOperator, RestoreFlagOfAFailedAction) {
  struct Case {
    bool restoreOnFailure;
    std::string packageType;
    bool consider;
    bool want;
  };
  // From the table: for "regular" restore equals RestoreOnFailure and the configuration is
  // ignored; for "package-vendor" both must be true. "Package-Vendor" acts like "regular", so the
  // type is matched by case.
  const std::vector<Case> cases = {
      {false, "regular", true, false},        {true, "regular", false, true},
      {true, "package-vendor", false, false}, {true, "package-vendor", true, true},
      {false, "package-vendor", true, false}, {true, "Package-Vendor", false, true},
  };
  // With no FileHash the check before the copy passes, so this forced failure is what reaches the
  // restore rule.
  auto fails = AddAction.override([](const std::string&, const std::string&, const std::string&,
                                     const Operation&) {
    return std::make_pair(
        std::string(), Error::New("FileSystem | Diskfull | Failed to create directory d; error x"));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packageType + (c.restoreOnFailure ? " restore" : "") +
                 (c.consider ? " consider" : ""));
    config::loadedConfig->ConsiderRestoreOnFailure = c.consider;
    Operation o = op("Add", "f");
    o.RestoreOnFailure = c.restoreOnFailure;
    Outcome out = run(o, c.packageType);
    EXPECT_EQ(out.restore, c.want);
    EXPECT_EQ(out.err.message(),
              Sprintf("TQFileOperationError : File operation failed. Error:- FileSystem | "
                      "Diskfull | Failed to create directory d; error x Operation: %+v",
                      o));
  }
}

// Checks that a failed copy keeps the folder it made and records nothing.
TEST_F(FileOperator, AddFailuresKeepTheFolderAndRecordNothing) {
  // The source pkg_/sub/missing is absent; app/sub is created before the copy fails, and restore
  // stays false because RestoreOnFailure is unset.
  Outcome out = run(op("Add", "sub/missing"));
  EXPECT_FALSE(out.restore);
  std::string src = pkg_ + "/sub/missing", dst = base_ + "app/sub/missing";
  dst = Clean(dst);
  EXPECT_NE(out.err.message().find(
                "Error:- FileSystem | Diskfull | Failed to copy file from " + src + " to " + dst +
                " : Error : FileSystem | FileNotFound | TQFileCopyError : Unable to open source"),
            std::string::npos)
      << out.err.message();
  EXPECT_TRUE(fs::is_directory(base_ + "app/sub"));
  EXPECT_TRUE(backup::newFileList.empty());

  // A file named blocked stands where a folder must be made, so creating blocked/dir fails with a
  // mkdir error.
  write(base_ + "blocked", "a file where a folder should be");
  out = run(op("Add", "x", "blocked/dir"));
  EXPECT_NE(out.err.message().find("Error:- FileSystem | Diskfull | Failed to create directory " +
                                   Clean(base_ + "blocked/dir") + "; error mkdir"),
            std::string::npos)
      << out.err.message();
}

// Checks when Remove and Rename touch the disk, when a rename is recorded for roll-back, and how
// often RenameFile is called.
TEST_F(FileOperator, RemoveAndRename) {
  struct Case {
    std::string label;
    std::string action;
    bool assertSource;
    bool restoreOnFailure;
    std::string packageType;
    bool consider;
    bool sourceExists;
    bool wantError;
    bool wantMoved;
    bool wantRecorded;
  };
  const std::vector<Case> cases = {
      {"remove a file", "Remove", false, false, "regular", false, true, false, false, false},
      {"remove a missing path", "Remove", false, false, "regular", false, false, false, false,
       false},
      {"rename, missing source not asserted", "Rename", false, true, "regular", false, false, false,
       false, false},
      {"rename, missing source asserted", "Rename", true, true, "regular", false, false, true,
       false, false},
      {"rename without restoreOnFailure", "Rename", true, false, "regular", false, true, false,
       true, false},
      {"rename with restoreOnFailure", "Rename", false, true, "regular", false, true, false, true,
       true},
      {"vendor rename, configuration off", "Rename", false, true, "package-vendor", false, true,
       false, true, false},
      {"vendor rename, configuration on", "Rename", false, true, "package-vendor", true, true,
       false, true, true},
  };
  int renames = 0;
  // Counts renames and delegates to the real one, so the expected moves still happen.
  auto count = fileutils::RenameFile.override(
      [&](const std::string& txid, const std::string& a, const std::string& b) {
        ++renames;
        return fileutils::renameFile(txid, a, b);
      });
  const std::string src = Clean(base_ + "app/dir/old.txt");
  const std::string dst = Clean(base_ + "app/dir/sub/new.txt");
  // The destination folder is made once; each case removes both files, so every run starts from
  // the same layout.
  fs::create_directories(base_ + "app/dir/sub");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    backup::ClearRecords();
    fs::remove(src);
    fs::remove(dst);
    renames = 0;
    if (c.sourceExists) write(src, "data");
    config::loadedConfig->ConsiderRestoreOnFailure = c.consider;
    Operation o = op(c.action, "dir/old.txt");
    o.NewFileName = "dir/sub/new.txt";
    o.AssertSrcFileExist = c.assertSource;
    o.RestoreOnFailure = c.restoreOnFailure;
    Outcome out = run(o, c.packageType);
    EXPECT_EQ(static_cast<bool>(out.err), c.wantError) << out.err.message();
    // Afterwards the source never exists: it was removed, moved, or never written.
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(fs::exists(dst), c.wantMoved);
    const std::vector<BackupFile> wantRecords =
        c.wantRecorded ? std::vector<BackupFile>{BackupFile{src, dst}} : std::vector<BackupFile>();
    EXPECT_EQ(backup::renamedFileList, wantRecords);
    // A rename with a missing, unasserted source returns before RenameFile; Remove never calls it.
    const int wantRenames = c.action == "Rename" && (c.sourceExists || c.assertSource) ? 1 : 0;
    EXPECT_EQ(renames, wantRenames);
    // Only an asserted missing source fails, and those cases set RestoreOnFailure on a "regular"
    // package, so restore is true.
    if (c.wantError) {
      EXPECT_TRUE(out.restore);
      EXPECT_NE(out.err.message().find("Error:- rename " + src + " " + dst +
                                       ": no such file or directory"),
                std::string::npos);
    }
  }
}

// Checks that Execute, Download and WebFunction reach their actions with the expected arguments
// and that their errors are wrapped.
TEST_F(FileOperator, OtherActionsAreHandedOn) {
  std::vector<std::string> calls;
  auto execute = action::ExecuteAction.override(
      [&](const std::string& txid, const std::string& manifestPath,
          common::autoupdate::PackageInstallationStatus& row, const Operation& o) {
        // The change the action makes to the row is read back below, to show it reaches the
        // caller's row.
        row.InstallationVariables.ensure()["answer"] = "42";
        calls.push_back("execute " + txid + " " + manifestPath + " " + o.Name);
        return Error::New("Internal | Operational | TQExecuteError : exit status 1");
      });
  auto download = action::DownloadAction.override(
      [&](const std::string& txid, const std::string& endpoint, const Operation& o) {
        calls.push_back(o.Action + " " + txid + " " + endpoint + " " + o.Name);
        return Error();
      });
  // Global endpoint that the operator passes to DownloadAction; cleared at the end of the test.
  util::endpointIDArg = "endpoint-7";

  common::autoupdate::PackageInstallationStatus row;
  row.InstallationVariables =
      common::autoupdate::InstallVariables(common::autoupdate::InstallVariables::Map{});
  Operation exec = op("Execute", "setup.sh");
  // Built through GetOperator, with this row, so the test can inspect the row after the run.
  Outcome out = GetOperator("1.0", "File", pkg_, row, exec)->Process("tx", base_);
  EXPECT_EQ(out.err.message(), Sprintf("TQFileOperationError : File operation failed. Error:- "
                                       "Internal | Operational | TQExecuteError : "
                                       "exit status 1 Operation: %+v",
                                       exec));
  EXPECT_EQ((*row.InstallationVariables.get())["answer"], "42") << "the variables are the caller's";

  EXPECT_FALSE(run(op("Download", "a.zip")).err);
  EXPECT_FALSE(run(op("WebFunction", "wf")).err);
  EXPECT_EQ(calls, (std::vector<std::string>{"execute tx " + pkg_ + " setup.sh",
                                             "Download tx endpoint-7 a.zip",
                                             "WebFunction tx endpoint-7 wf"}));
  util::endpointIDArg.clear();
}

// Checks that exceptions become errors, with different restore answers depending on where they are
// thrown.
TEST_F(FileOperator, ExceptionsBecomeErrors) {
  auto throws = AddAction.override([](const std::string&, const std::string&, const std::string&,
                                      const Operation&) -> std::pair<std::string, Error> {
    throw std::runtime_error("index out of range");
  });
  // Inside the action: the operator's own error wraps it, and the restore flag follows the rule.
  Operation o = op("Add", "f");
  o.RestoreOnFailure = true;
  Outcome out = run(o);
  // The throw happens inside the action guard, so the operator wraps the recovered error as an
  // ordinary failure and the restore flag follows RestoreOnFailure.
  EXPECT_TRUE(out.restore);
  EXPECT_TRUE(
      out.err.message().starts_with("TQFileOperationError : File operation failed. Error:- Error : "
                                    "index out of range, StackTrace : "))
      << out.err.message();
  auto lines = log_->lines();
  // Expected lines: the starting Info line and the Error line that logs the recovered failure with
  // its stack.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, Level::Error);
  EXPECT_TRUE(
      lines[1].message.starts_with("TQProcessPackageError TQProcessPackageError : Recovered Error "
                                   ": index out of range - Stack Trace : "));

  // In the operator itself: no roll-back, and the error is the recovered one alone.
  auto checkThrows = fileutils::ValidateChecksum.override(
      [](const std::string&, const std::string&, const std::string&) -> std::pair<bool, Error> {
        // A non-standard exception thrown by the checksum step leaves process itself, so Process's
        // guard answers it, always with restore false and the failure named "unknown failure".
        throw 42;
      });
  out = run(o);
  EXPECT_FALSE(out.restore);
  EXPECT_TRUE(out.err.message().starts_with("Error : unknown failure, StackTrace : "))
      << out.err.message();
  // Shows that a stack trace follows the fixed prefix.
  EXPECT_GT(out.err.message().size(), std::string("Error : unknown failure, StackTrace : ").size());
}

}  // namespace
}  // namespace tovrin::operators::file

namespace tovrin::operators::file {
namespace {

// Each pair spells the base directory or its parent: "" under "" or "app/..", and ".." under "" or
// "..", so every one is refused by its spelling alone.
TEST_F(FileOperator, RemoveNeverTakesTheBaseDirectory) {
  write(base_ + "app/keep.txt", "data");
  for (auto [name, where] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"..", ""}, {"", "app/.."}, {"", ".."}}) {
    Outcome out = run(op("Remove", name, where));
    EXPECT_NE(out.err.message().find("Refusing to remove"), std::string::npos)
        << name << " " << where;
    EXPECT_TRUE(fs::exists(base_ + "app/keep.txt"));
  }
  // Removing app, a folder inside the base, is allowed and takes keep.txt with it.
  EXPECT_FALSE(run(op("Remove", "", "app")).err);
  EXPECT_FALSE(fs::exists(base_ + "app"));
}

TEST_F(FileOperator, RemoveThroughALinkNeverTakesTheBaseDirectory) {
  // Links under app lead to the base directory, to the folder that holds it, and to that
  // folder's parent.
  write(base_ + "app/keep.txt", "data");
  // "..", relative to app, leads to the base directory; the other links lead to root_ and root_'s
  // parent.
  fs::create_directory_symlink("..", base_ + "app/baselnk");
  fs::create_directory_symlink(root_, base_ + "app/rootlnk");
  fs::create_directory_symlink(fs::path(root_).parent_path(), base_ + "app/tmplnk");
  const std::string rootName = fs::path(root_).filename().string();
  // Each target reaches the base directory, or a folder holding it, only through a link in an
  // earlier element, so only the resolved path shows the danger.
  const std::pair<std::string, std::string> refused[] = {
      {"base", "app/rootlnk"},
      {"base/", "app/rootlnk"},
      {"", "app/rootlnk/base"},
      {rootName, "app/tmplnk"},
  };
  for (const auto& [name, where] : refused) {
    Outcome out = run(op("Remove", name, where));
    EXPECT_NE(out.err.message().find("Refusing to remove " + Clean(base_ + where + "/" + name) +
                                     ", which holds the base directory " + base_),
              std::string::npos)
        << out.err.message();
    EXPECT_EQ(content(base_ + "app/keep.txt"), "data");
    // pkg_ lies beside base under root_, so it would vanish if root_ were removed through a link.
    EXPECT_TRUE(fs::exists(pkg_));
  }
  // Removing such a link removes the link alone.
  for (const std::string link : {"baselnk", "rootlnk", "tmplnk"}) {
    EXPECT_FALSE(run(op("Remove", link, "app")).err) << link;
    // symlink_status checks the link entry itself, not what it pointed to, which still exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ + "app/" + link))) << link;
    EXPECT_EQ(content(base_ + "app/keep.txt"), "data");
  }
}

}  // namespace
}  // namespace tovrin::operators::file

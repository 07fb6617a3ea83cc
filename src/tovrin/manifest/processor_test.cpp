/*
 * Tests the manifest processor from outside: each test builds a package folder, replaces what
 * Process calls through hook overrides (status store, operators, backup, restore, restore-point
 * removal, the core-file check, the sync call, sleep, clock, OS and agent version), then calls
 * Process through getManifestService. The table test compares, for each case, the status rows
 * written and their order, the operations run, whether a roll-back or a clean-up happened, the
 * returned error and the row left in the database. The other tests check log lines, that disk
 * flushes precede every status row even on a second filesystem mounted in the tree, and that a
 * process killed at any content write leaves each file whole. Overrides are held as local objects,
 * so each case sets up its own and they end with its loop iteration.
 */
#include "src/tovrin/manifest/processor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>

#include "common/base/file.h"
#include "common/base/path.h"
#include "common/base/strings.h"
#include "common/base/times.h"
#include "common/db/sqlite/testdb_test.h"
#include "common/runtime/logger/recording.h"
#include "src/agentversion/agentversion.h"
#include "src/config/config.h"
#include "src/config/dal/dal.h"
#include "src/recovery/backup/backup.h"
#include "src/recovery/restore/restore.h"
#include "src/tovrin/operator/operator.h"
#include "src/tovrin/utility/utility.h"
#include "src/util/util.h"
#include "tests/support/loggerswap.h"
#include "tests/support/mountns.h"
#include "tests/support/tempfolder.h"
#include "tests/support/testfiles.h"

namespace tovrin::manifest {
namespace {

namespace base = common::base;
namespace dal = config::dal;
namespace sqlite = common::db::sqlite;
using common::runtime::logger::RecordingLog;

// What a scripted operator does when it runs.
struct Script {
  // Whether the operator's outcome asks for the package to be rolled back.
  bool restore = false;
  // A non-empty text becomes the returned Error; empty means the operation succeeded. With throws
  // set, it is instead the message of the exception.
  std::string err;
  // Throw a std::runtime_error instead of returning, to reach the processor's recovery path.
  bool throws = false;
};

// Stands in for every operator the processor asks for: it records that it ran, then acts out its
// Script.
class ScriptedOperator : public operators::Operator {
 public:
  // ran is not owned; it must outlive the operator, which holds only the pointer.
  ScriptedOperator(Script script, Operation op, std::vector<std::string>* ran)
      : script_(std::move(script)), op_(std::move(op)), ran_(ran) {}
  operators::Outcome Process(const std::string&, const std::string&) override {
    // The URL is appended after a space so the template case can see expansion: "tmpl-ok" with url
    // "{{.x}}" and TOVRIN_TEST_DATA set to {"x":"expanded"} is recorded as "tmpl-ok expanded".
    ran_->push_back(op_.Name + (op_.URL.empty() ? "" : " " + op_.URL));
    // The run is recorded before the throw, so a throwing operator still appears in the list, as
    // the "operator that throws" case expects "a","b".
    if (script_.throws) throw std::runtime_error(script_.err);
    // Returns the scripted roll-back flag together with the error, or an empty Error when err is
    // empty.
    return {script_.restore, script_.err.empty() ? Error() : Error::New(script_.err)};
  }

 private:
  // Copied per operator, so each operation gets its own script looked up by name.
  Script script_;
  Operation op_;
  // Points at the list shared by all operators of one run.
  std::vector<std::string>* ran_;
};

// One status write as the store received it.
struct Write {
  // message is compared by prefix only, so a case names just its stable start.
  std::string status, code, sub, message;  // message: the start of the stack trace
};

// Builds a valid manifest whose backup list is always "a.txt"; extra is pasted raw inside the
// object, so it must begin with a comma, e.g. ,"stallInstallation":true.
std::string manifestJson(const char* name, const char* ops, const char* extra = "") {
  return base::Sprintf(
      R"({"manifest_version":"1.0","name":"%s","minimumAgentVersion":"1.0.0.0","backup":["a.txt"],)"
      R"("operations":%s%s})",
      name, ops, extra);
}

// The error a failing scripted operator returns; failure rows quote it in full.
constexpr char kOpErr[] = "Internal | ProcessRunning | TQX : boom";
// The error a failing Restore returns in the "roll-back that fails" case.
constexpr char kRestoreErr[] = "Internal | Operational | TQRestoreError : cannot move back";
// Error codes the status rows are expected to carry.
constexpr char kInternal[] = "Err_Tovrin_Internal";
constexpr char kOperational[] = "Err_Tovrin_Operational";
constexpr char kInstallFailure[] = "Err_Tovrin_InstallFailure";
constexpr char kProcessRunning[] = "Err_Tovrin_ProcessRunning";

// One table entry: what to set up, then everything expected afterwards.
struct Case {
  std::string name{};
  // An empty manifest means no file is written, which yields the deserialize failure.
  std::string manifest{};  // content of manifest.json; empty: no file
  // Written into the row both in the database and in the row handed to Process; "package-vendor"
  // selects the vendor walk.
  std::string type{};      // the row's type
  // Compared as written, so "Uninstall" with a capital is a distinct case from "uninstall".
  std::string operation = "install";
  // Operations not named here get a default Script, which succeeds without a roll-back.
  std::map<std::string, Script> scripts{};  // by operation name; others succeed
  std::string restoreErr{};
  // Makes the Restore override throw, to test a failure inside the recovery.
  bool restoreThrows = false;
  // Non-empty makes Backup fail with this text.
  std::string backupErr{};
  // Makes the core-file check return the error "no store".
  bool coreFileFails = false;
  // Expected status writes, in the order they reach SQLSet.
  std::vector<Write> writes{};
  std::vector<std::string> ran{};
  // Compared as a prefix of the returned error's message.
  std::string returned{};  // start of the returned error; "" for none
  // Expect ErrQuitInstallation as the returned error.
  bool quit = false;
  // Expect Restore to have been called.
  bool restored = false;
  // Expect DestroyRestorePoint to have been called.
  bool destroyed = false;
  // The database row read back as "status|error_code|sub_error_code", NULL for missing codes.
  std::string finalRow{};  // status|error_code|sub_error_code in the database afterwards
  // Expected serviceActionList as "name action", checked only when a manifest exists and nothing
  // is returned.
  std::vector<std::string> services{};
  // Makes every sync of any kind fail with EIO.
  bool syncFails = false;  // every flush of the package's files fails
};

// Fixture: fixes the environment the processor reads so that each case depends only on its table
// entry.
class Processor : public ::testing::Test {
 protected:
  // Routes the process logger into log_ and gives each test a fresh config and temporary folder.
  void SetUp() override {
    logSwap_.emplace(util::processLogger, log_);
    config::loadedConfig = model::Config();
    dir_ = tmp_.Path();
    // The "tmpl" operation names this variable, so it is removed to make sure it is absent;
    // TOVRIN_TEST_DATA supplies the data for the "tmpl-ok" expansion.
    unsetenv("TOVRIN_TEST_UNSET_VARIABLE");
    setenv("TOVRIN_TEST_DATA", R"({"x":"expanded"})", 1);
  }
  void TearDown() override {
    // Sleep is recorded instead of waited; an empty list shows that no path under these stubs
    // paused.
    EXPECT_TRUE(sleeps_.empty()) << "nothing waits";
    // The swap is reset before the config so the logger is restored while the test's state still
    // exists.
    logSwap_.reset();
    config::loadedConfig.reset();
  }

  // Shared so the logger swap and the test can both hold the recording.
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::optional<testlog::LoggerSwap> logSwap_;
  testfiles::TempFolder tmp_{"tovrin-proc"};
  std::string dir_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  base::Hook<void(std::chrono::nanoseconds)>::Override sleep_ =
      base::Sleep.override([this](std::chrono::nanoseconds d) {
        // Zero and negative durations are not recorded, so only a real wait fails TearDown.
        if (d.count() > 0) sleeps_.push_back(d);
      });
  base::Hook<base::Time()>::Override now_ =
      base::Now.override([] { return base::Time::FromUnix(1700000000); });
  // A fixed OS, so the OS filters of the filter case decide the same way on every host: that case
  // expects "skipped-svc" and "only-other" skipped and "svc" run.
  base::Hook<OS()>::Override os_ = util::GetOSInfo.override([] {
    return OS{"Debian GNU/Linux 12 (bookworm)", "linux", "12"};
  });
  base::Hook<std::pair<std::string, Error>(const std::string&, const std::string&)>::Override
      version_ = agentversion::GetAgentVersion.override([](const std::string&, const std::string&) {
        return std::pair<std::string, Error>{"1.0.1064.0", {}};
      });
  // Config log printing is replaced with a no-op.
  base::Hook<void(const std::string&, const std::string&, const std::string&)>::Override
      configLogs_ = utility::printConfigLogs.override(
          [](const std::string&, const std::string&, const std::string&) {});
};

// Table test: each case runs one package against a fresh database and checks every status write,
// the run order, roll-back, clean-up and the final row.
TEST_F(Processor, RowWritesFollowTheCourseOfThePackage) {
  const char* threeOps =
      R"([{"type":"Fake","name":"a","action":"Add"},{"type":"Fake","name":"b","action":"Add"},)"
      R"({"type":"Fake","name":"c","action":"Add"}])";
  // The row a failing operator's step writes; the details after "{Type:Fake " vary and are not
  // compared.
  const Write opFailure{
      "FAILURE", kInternal, kProcessRunning,
      "TQManifestProcessOperatorError : Operation failed: b -> Add . Details: {Type:Fake "};
  // The row written when the walk ends because of an operation's error.
  const Write walkFailure{
      "FAILURE", kInternal, kProcessRunning,
      "TQManifestOperationError : Failed to perform operation for package pkg; Error : " +
          std::string(kOpErr)};
  // The final failure row; it quotes the walk's error after "Error : ".
  const Write processFailure{"INSTALL_FAILURE", kInternal, kInstallFailure,
                             "TQManifestProcessError : Error : " + std::string(kOpErr) + " "};
  // The final success row: empty codes and an empty message, which the check below requires
  // exactly.
  const Write success{"INSTALL_SUCCESS", "", "", ""};

  // Note the pairs: a failure without roll-back still ends in INSTALL_SUCCESS but the codes of the
  // earlier FAILURE row stay in the database; a roll-back requested without an error writes no row
  // at all and leaves DOWNLOAD_SUCCESS; a vendor failure stops the list with no roll-back.
  Case cases[] = {
      {.name = "success",
       .manifest = manifestJson("pkg", threeOps),
       .writes = {success},
       .ran = {"a", "b", "c"},
       .destroyed = true,
       .finalRow = "INSTALL_SUCCESS|NULL|NULL"},
      {.name = "failure without roll-back keeps going and keeps its codes",
       .manifest = manifestJson("pkg", threeOps),
       .scripts = {{"b", {false, kOpErr}}},
       .writes = {opFailure, success},
       .ran = {"a", "b", "c"},
       .destroyed = true,
       .finalRow = "INSTALL_SUCCESS|Err_Tovrin_Internal|Err_Tovrin_ProcessRunning"},
      {.name = "failure with roll-back",
       .manifest = manifestJson("pkg", threeOps),
       .scripts = {{"b", {true, kOpErr}}},
       .writes = {opFailure, walkFailure, processFailure},
       .ran = {"a", "b"},
       .restored = true,
       .finalRow = "INSTALL_FAILURE|Err_Tovrin_Internal|Err_Tovrin_InstallFailure"},
      {.name = "roll-back asked for without an error writes nothing",
       .manifest = manifestJson("pkg", threeOps),
       .scripts = {{"a", {true, ""}}},
       .ran = {"a"},
       .restored = true,
       .finalRow = "DOWNLOAD_SUCCESS|NULL|NULL"},
      {.name = "vendor failure ends the list",
       .manifest = manifestJson("pkg", threeOps),
       .type = "package-vendor",
       .scripts = {{"b", {false, kOpErr}}},
       .writes = {opFailure, walkFailure, processFailure},
       .ran = {"a", "b"},
       .finalRow = "INSTALL_FAILURE|Err_Tovrin_Internal|Err_Tovrin_InstallFailure"},
      {.name = "operator that throws: recovered, no quit for the own package",
       .manifest = manifestJson("platform-tovrin", threeOps, R"(,"stallInstallation":true)"),
       .scripts = {{"b", {false, "bad operator", true}}},
       .writes =
           {{"RESTORE_FAILURE", kInternal, kOperational,
             "TQProcessRecoverError : Restoring last backup platform-tovrin, Error : bad "
             "operator "},
            {"INSTALL_FAILURE", kInternal, kInstallFailure,
             "TQManifestProcessError : Error : Recovered Error : bad operator - Stack Trace : "}},
       .ran = {"a", "b"},
       .restored = true,
       .finalRow = "INSTALL_FAILURE|Err_Tovrin_Internal|Err_Tovrin_InstallFailure"},
      {.name = "roll-back that fails",
       .manifest = manifestJson("pkg", threeOps),
       .scripts = {{"b", {true, kOpErr}}},
       .restoreErr = kRestoreErr,
       .writes = {opFailure,
                  walkFailure,
                  {"RESTORE_FAILURE", kInternal, kProcessRunning,
                   "TQFinalizeRestoreError : " + std::string(kRestoreErr) +
                       ", Recovery Error : " + kOpErr},
                  {"INSTALL_FAILURE", kInternal, kInstallFailure,
                   "TQManifestProcessError : Manifest Error " + std::string(kOpErr) +
                       " : Restore Error : " + kRestoreErr}},
       .ran = {"a", "b"},
       .restored = true,
       .finalRow = "INSTALL_FAILURE|Err_Tovrin_Internal|Err_Tovrin_InstallFailure"},
      {.name = "a failure inside the recovery ends nothing",
       .manifest = manifestJson("pkg", threeOps),
       .scripts = {{"a", {false, "first", true}}},
       .restoreThrows = true,
       .writes = {{"RESTORE_FAILURE", kInternal, kOperational,
                   "TQProcessRecoverError : Restoring last backup pkg, Error : first "}},
       .ran = {"a"},
       .restored = true,
       .finalRow = "RESTORE_FAILURE|Err_Tovrin_Internal|Err_Tovrin_Operational"},
      {.name = "invalid manifest",
       .manifest = R"({"name":"pkg","operations":[{"type":"Fake","name":"a"}]})",
       .writes = {{"INVALID", kInternal, kOperational,
                   "Internal | Operational | TQManifestValidationError : Validation failed for "
                   "package manifest "
                   "manifest.json; Err := TQValidateManifestError : Minimum agent version blank"}},
       .returned = "Internal | Operational | TQManifestValidationError : Validation failed",
       .finalRow = "INVALID|Err_Tovrin_Internal|Err_Tovrin_Operational"},
      {.name = "unreadable manifest",
       .writes = {{"INSTALL_FAILURE", kInternal, kInstallFailure,
                   "FileSystem | FileNotFound | TQManifestDeserializeError : Failed to deserialize "
                   "package manifest "
                   "manifest.json; Err := JSONFileNotFound"}},
       .returned = "FileSystem | FileNotFound | TQManifestDeserializeError",
       .finalRow = "INSTALL_FAILURE|Err_Tovrin_Internal|Err_Tovrin_InstallFailure"},
      {.name = "restore point fails",
       .manifest = manifestJson("pkg", threeOps),
       .backupErr = "FileSystem | AccessDenied | TQBackupError : copy refused",
       .writes = {{"INSTALL_FAILURE", kInternal, kInstallFailure,
                   "TQManifestBackupError : Backup failed for package manifest pkg; Error := "
                   "FileSystem | "
                   "AccessDenied | TQBackupError : copy refused"}},
       .returned = "FileSystem | AccessDenied | TQBackupError : copy refused",
       .finalRow = "INSTALL_FAILURE|Err_Tovrin_Internal|Err_Tovrin_InstallFailure"},
      {.name = "stalled system package quits after a failed operation",
       .manifest = manifestJson("platform-tovrin", threeOps, R"(,"stallInstallation":true)"),
       .scripts = {{"a", {false, kOpErr}}},
       .writes = {{"FAILURE", kInternal, kProcessRunning,
                   "TQManifestProcessOperatorError : Operation failed: a -> Add"},
                  success},
       .ran = {"a", "b", "c"},
       .quit = true,
       .destroyed = true,
       .finalRow = "INSTALL_SUCCESS|Err_Tovrin_Internal|Err_Tovrin_ProcessRunning"},
      {.name = "uninstall runs its own list",
       .manifest =
           manifestJson("pkg", threeOps, R"(,"uninstallOperations":[{"type":"Fake","name":"u"}])"),
       .operation = "uninstall",
       .writes = {{"UNINSTALL_SUCCESS", "", "", ""}},
       .ran = {"u"},
       .destroyed = true,
       .finalRow = "UNINSTALL_SUCCESS|NULL|NULL"},
      {.name = "Uninstall with a capital runs the install list",
       .manifest = manifestJson("pkg", R"([{"type":"Fake","name":"a"}])",
                                R"(,"uninstallOperations":[{"type":"Fake","name":"u"}])"),
       .operation = "Uninstall",
       .writes = {success},
       .ran = {"a"},
       .destroyed = true,
       .finalRow = "INSTALL_SUCCESS|NULL|NULL"},
      {.name = "filters and templates skip operations; services are recorded before they run",
       .manifest = manifestJson(
           "pkg",
           R"([{"type":"Service","name":"skipped-svc","action":"Stop","unsupportedOS":[{"name":"debian","type":"LINUX"}]},)"
           R"({"type":"Fake","name":"only-other","supportedOnlyForOS":[{"name":"","type":"windows"}]},)"
           R"({"type":"Fake","name":"tmpl","url":"{{.x}}","templateFields":{"URL":"TOVRIN_TEST_UNSET_VARIABLE"}},)"
           R"({"type":"Fake","name":"tmpl-ok","url":"{{.x}}","templateFields":{"URL":"TOVRIN_TEST_DATA"}},)"
           R"({"type":"Service","name":"svc","action":"Start","supportedOnlyForOS":[{"name":"GNU","type":"linux"}]}])"),
       .writes = {success},
       .ran = {"tmpl-ok expanded", "svc"},
       .destroyed = true,
       .finalRow = "INSTALL_SUCCESS|NULL|NULL",
       .services = {"svc Start"}},
      {.name = "template failure that asks for a roll-back",
       .manifest = manifestJson(
           "pkg",
           R"([{"type":"Fake","name":"a"},{"type":"Fake","name":"tmpl","restoreOnFailure":true,)"
           R"("templateFields":{"installationPath":"X"}},{"type":"Fake","name":"c"}])"),
       .writes =
           {{"FAILURE", kInternal, kOperational,
             "TQManifestOperationError : Failed to perform operation for package pkg; Error : "
             "ErrTemplateNotSupported installationPath"},
            {"INSTALL_FAILURE", kInternal, kInstallFailure,
             "TQManifestProcessError : Error : ErrTemplateNotSupported installationPath "}},
       .ran = {"a"},
       .restored = true,
       .finalRow = "INSTALL_FAILURE|Err_Tovrin_Internal|Err_Tovrin_InstallFailure"},
      {.name = "failed core-file check is recorded and the operation still runs",
       .manifest = manifestJson("pkg", R"([{"type":"File","name":"a","action":"Add"}])"),
       .coreFileFails = true,
       .writes =
           {{"FAILURE", kInternal, kOperational,
             "TQManifestCoreFileUpdateError : Unable to check core file update, Error - no store"},
            success},
       .ran = {"a"},
       .destroyed = true,
       .finalRow = "INSTALL_SUCCESS|Err_Tovrin_Internal|Err_Tovrin_Operational"},
      {.name = "files that cannot be synced: failure rows stand, the success becomes a failure",
       .manifest = manifestJson("pkg", threeOps),
       .scripts = {{"b", {false, kOpErr}}},
       .writes = {opFailure,
                  {"INSTALL_FAILURE", kInternal, kInstallFailure,
                   "TQManifestProcessError : Error : sync ..: input/output error "}},
       .ran = {"a", "b", "c"},
       .destroyed = true,
       .finalRow = "INSTALL_FAILURE|Err_Tovrin_Internal|Err_Tovrin_InstallFailure",
       .syncFails = true},
  };

  // Gives each case its own package folder under the temporary directory.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database per case; the row starts at DOWNLOAD_SUCCESS, which is what remains when a
    // case writes nothing.
    sqlite::testing::TempDB db;
    // The case's type and operation are placed straight into the SQL text.
    db.exec(
        "INSERT INTO package_installation_statuses (manifest_version, name, type, status, "
        "operation) VALUES "
        "('1.0', 'pkg', '" +
        c.type + "', 'DOWNLOAD_SUCCESS', '" + c.operation + "');");
    const std::string folder = base::path::Join(dir_, "case" + std::to_string(index++));
    std::filesystem::create_directories(folder);
    // Without a manifest the folder stays empty, producing the "JSONFileNotFound" case.
    if (!c.manifest.empty()) {
      ASSERT_FALSE(base::WriteWholeFile(folder + "/manifest.json", c.manifest));
    }

    // Filled by the overrides below and compared after Process returns.
    std::vector<Write> writes;
    std::vector<std::string> ran;
    bool restored = false, destroyed = false;
    // Flushes of the package's files and status writes, in order.
    std::vector<std::string> events;
    // Only filesystem-wide syncs count as flushes for the ordering check; with syncFails every
    // sync returns -1 with errno EIO, which is why the expected messages read "input/output
    // error".
    auto syncs = base::syncCall.override([&](int, base::Sync kind) {
      if (kind == base::Sync::Filesystem) events.push_back("flush");
      if (!c.syncFails) return 0;
      errno = EIO;
      return -1;
    });
    // Every store the processor opens points at this case's temporary database.
    auto newDB = dal::NewDB.override(
        [&] { return sqlite::New(std::make_shared<sqlite::Config>(sqlite::Config{db.path()})); });
    // Records each row as it is written, then passes it to the real SQLSet so the final database
    // query sees it.
    auto set = dal::SQLSet.override(
        [&, real = dal::SQLSet.current()](const dal::Store& s, sqlite::RecordRef r) {
          // The record is read as the status row, the only record kind this processor writes.
          const auto* row = static_cast<const PackageInstallationStatus*>(r.get());
          events.push_back("set");
          writes.push_back({row->Status.str(), row->ErrorCode, row->SubErrorCode, row->StackTrace});
          EXPECT_EQ(row->TimestampUTC, base::Time::FromUnix(1700000000));
          return real(s, r);
        });
    // Checks what the processor passes in: the row's manifest version, the operation's own type,
    // the package folder and the row's name, then hands back a scripted operator.
    auto getOperator = operators::GetOperator.override(
        [&](const std::string& version, const std::string& type, const std::string& path,
            const PackageInstallationStatus& row,
            const Operation& op) -> std::unique_ptr<operators::Operator> {
          EXPECT_EQ(version, "1.0");
          EXPECT_EQ(type, op.Type);
          EXPECT_EQ(path, folder);
          EXPECT_EQ(row.Name, "pkg");
          auto it = c.scripts.find(op.Name);
          return std::make_unique<ScriptedOperator>(it == c.scripts.end() ? Script{} : it->second,
                                                    op, &ran);
        });
    // Process is called with "../" as its base, and the manifest's backup list is exactly
    // {"a.txt"}.
    auto backup = recovery::backup::Backup.override(
        [&](const std::string&, const std::string& baseDir, const std::vector<std::string>& paths) {
          EXPECT_EQ(baseDir, "../");
          EXPECT_EQ(paths, std::vector<std::string>{"a.txt"});
          return c.backupErr.empty() ? Error() : Error::New(c.backupErr);
        });
    // Records that a roll-back happened and checks it targets the package folder; can throw or
    // fail per the case.
    auto restore = recovery::restore::Restore.override(
        [&](const std::string&, const std::string&, const PackageManifest&, const std::string& path,
            const PackageInstallationStatus&) {
          restored = true;
          EXPECT_EQ(path, folder);
          if (c.restoreThrows) throw std::runtime_error("restore broke");
          return c.restoreErr.empty() ? Error() : Error::New(c.restoreErr);
        });
    // Records that the restore point was removed, which the success cases expect.
    auto destroy = recovery::backup::DestroyRestorePoint.override(
        [&](const std::string&, const PackageManifest&, const std::string&) {
          destroyed = true;
          return Error();
        });
    // Only the case with a "File" operation and coreFileFails expects a row from this error.
    auto coreFile =
        util::markTovrinInProgressIfCoreFile.override([&](std::string_view, util::OperationFiles) {
          return c.coreFileFails ? Error::New("no store") : Error();
        });
    // Records of an earlier package, which this one clears.
    recovery::backup::serviceActionList = {{"earlier", "Stop"}};

    PackageInstallationStatus row;
    row.ManifestVersion = "1.0";
    row.Name = "pkg";
    row.Type = c.type;
    row.Operation = c.operation;
    // The row handed in mirrors the inserted database row; kind 0 is used and the file info
    // carries only the name.
    Error err = getManifestService(0, FileInfo{"manifest.json"}, folder, row)->Process("tx", "../");

    // With nothing expected, the message is empty unless the stalled system package asked to quit.
    if (c.returned.empty()) {
      EXPECT_EQ(err.message(), c.quit ? "ErrQuitInstallation" : "");
      EXPECT_EQ(err.Is(ErrQuitInstallation), c.quit);
    } else {
      // Only the start is compared, as the rest quotes stubbed errors.
      EXPECT_TRUE(base::HasPrefix(err.message(), c.returned)) << err.message();
    }
    // Asserted so the index loop below stays in range.
    ASSERT_EQ(writes.size(), c.writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(writes[i].status, c.writes[i].status);
      EXPECT_EQ(writes[i].code, c.writes[i].code);
      EXPECT_EQ(writes[i].sub, c.writes[i].sub);
      EXPECT_TRUE(base::HasPrefix(writes[i].message, c.writes[i].message)) << writes[i].message;
      // A prefix check with an empty expected message matches anything, so an empty expectation is
      // checked exactly.
      if (c.writes[i].message.empty()) {
        EXPECT_EQ(writes[i].message, "");
      }
    }
    // Every status write comes right after a flush of what the package wrote.
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i] == "set") {
        EXPECT_TRUE(i > 0 && events[i - 1] == "flush") << i;
      }
    }
    // A failed flush must also be logged with the processor's code and the sync error text.
    if (c.syncFails) {
      bool logged = false;
      for (const auto& m : log_->messages()) {
        logged = logged || m.find(
                               "TQManifestProcessError TQManifestProcessError : Package files "
                               "sync failed. sync ..: input/output error\n") != std::string::npos;
      }
      EXPECT_TRUE(logged);
    }
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(restored, c.restored);
    EXPECT_EQ(destroyed, c.destroyed);
    EXPECT_EQ(
        db.query("SELECT status, error_code, sub_error_code FROM package_installation_statuses"),
        c.finalRow);
    // Services are checked only when the package was actually processed.
    if (!c.manifest.empty() && c.returned.empty()) {
      std::vector<std::string> services;
      for (const auto& s : recovery::backup::serviceActionList)
        services.push_back(s.Name + " " + s.Action);
      EXPECT_EQ(services, c.services);
    }
  }
}

// Checks log lines when nothing can be stored: the database cannot open and every row write fails,
// while the package still returns no error.
TEST_F(Processor, LogLinesOfAVendorFailureAndOfTheRecovery) {
  std::filesystem::create_directories(dir_ + "/p");
  ASSERT_FALSE(base::WriteWholeFile(
      dir_ + "/p/manifest.json",
      manifestJson("pkg",
                   R"([{"type":"Fake","name":"a","action":"Run"},{"type":"Fake","name":"b"}])")));
  // A default store, an init that fails with "no database" and a set that fails with "no table";
  // both failures must appear in the log.
  auto newDB = dal::NewDB.override([] { return dal::Store(); });
  auto init = dal::SQLInit.override([](const dal::Store&) { return Error::New("no database"); });
  auto set = dal::SQLSet.override(
      [](const dal::Store&, sqlite::RecordRef) { return Error::New("no table"); });
  auto close = dal::SQLClose.override([](const dal::Store&) { return Error(); });
  auto destroy = recovery::backup::DestroyRestorePoint.override(
      [](const std::string&, const PackageManifest&, const std::string&) { return Error(); });
  auto backup =
      recovery::backup::Backup.override([](const std::string&, const std::string&,
                                           const std::vector<std::string>&) { return Error(); });
  auto restore = recovery::restore::Restore.override(
      [](const std::string&, const std::string&, const PackageManifest&, const std::string&,
         const PackageInstallationStatus&) -> Error { throw std::runtime_error("restore broke"); });
  auto getOperator = operators::GetOperator.override(
      [](const std::string&, const std::string&, const std::string&,
         const PackageInstallationStatus& row,
         const Operation& op) -> std::unique_ptr<operators::Operator> {
        // Vendor rows get an operator that returns "broken"; any other type gets one that throws
        // it.
        Script s{false, "broken"};
        if (row.Type != "package-vendor") s.throws = true;
        // Static because the lambda captures nothing and the vector must outlive the operators;
        // the run list is not checked here.
        static std::vector<std::string> ran;
        return std::make_unique<ScriptedOperator>(s, op, &ran);
      });

  PackageInstallationStatus row;
  row.Name = "pkg";
  row.Type = "package-vendor";
  // A false Error means none was returned: the operation failure shows only in the row and the
  // log.
  EXPECT_FALSE(
      getManifestService(0, FileInfo{"manifest.json"}, dir_ + "/p", row)->Process("tx", "../"));
  auto has = [&](const std::string& text) {
    for (const auto& m : log_->messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(
      has("TQManifestProcessOperatorError Operation error : a -> Run. Details: {Type:Fake "));
  // The count covers both operations, but only "a" is logged as run, since the vendor failure ends
  // the list before "b".
  EXPECT_TRUE(has("TQOperationsCount : 2 for package pkg"));
  EXPECT_TRUE(has("TQOperation: a -> Run"));
  EXPECT_FALSE(has("TQOperation: b"));
  EXPECT_TRUE(
      has("TQManifestProcessOperatorError TQManifestProcessOperatorError : Connection to sqlite "
          "failed. "
          "no database\n"));
  EXPECT_TRUE(
      has("TQManifestProcessOperatorError TQManifestProcessOperatorError : Package status updation "
          "failed. no table\n"));

  // Second run with an empty type, so the operator throws and the recovery path is taken.
  row.Type = "";
  // has reads log_ by reference, so replacing it limits the checks below to the second run's
  // messages.
  log_ = std::make_shared<RecordingLog>();
  util::processLogger = log_;
  EXPECT_FALSE(
      getManifestService(0, FileInfo{"manifest.json"}, dir_ + "/p", row)->Process("tx", "../"));
  EXPECT_TRUE(
      has("TQProcessRecoverError TQProcessRecoverError : Manifest Process Panic : pkg : Error : "
          "broken"));
  EXPECT_TRUE(has("Invoking Recovery For : pkg"));
  EXPECT_TRUE(
      has("TQProcessRecoverError TQProcessRecoverError : Recovery failed for : pkg : Error : "
          "restore broke"));
}

// A package of "File" operations run by the real operators, over an installation under
// dir/base: each name of `replaced` holds "old <name>" there before the package, each name of
// `added` is new. The manifest lists `backedUp` for backup. `second`, when given, is the
// package's second operation.
struct FilePackage {
  // base ends with "/" and is passed to Process; folder holds the package files and its manifest.
  std::string base, folder;
  std::vector<std::string> replaced, added;

  // second is pasted after the first file operation, so it runs as the second one.
  FilePackage(const std::string& dir, std::vector<std::string> replacedNames,
              std::vector<std::string> addedNames, const std::vector<std::string>& backedUp,
              const std::string& second = "")
      : base(dir + "/base/"),
        folder(dir + "/pkg"),
        replaced(std::move(replacedNames)),
        added(std::move(addedNames)) {
    // ops and backup are comma-separated JSON fragments placed into the manifest below.
    std::string ops, backup;
    // Replaced and added files take turns, so that a kill falls between both kinds.
    std::vector<std::string> names;
    // Interleaves the two lists: replaced {"kept.txt","other.txt"} and added {"new.txt"} give
    // kept.txt, new.txt, other.txt.
    for (std::size_t i = 0; i < std::max(replaced.size(), added.size()); ++i) {
      if (i < replaced.size()) names.push_back(replaced[i]);
      if (i < added.size()) names.push_back(added[i]);
    }
    for (const std::string& n : names) {
      ops += std::string(ops.empty() ? "" : ",") +
             R"({"type":"File","action":"Add","installationPath":"app","name":")" + n + R"("})";
      // Comparing with names.front() places the extra operation right after the first file.
      if (!second.empty() && n == names.front()) ops += "," + second;
      // The package carries the new content of every file, replaced or added.
      testfiles::Write(folder + "/" + n, newContent(n));
    }
    // Only replaced files exist in the installation beforehand; added ones are missing until the
    // package runs.
    for (const std::string& n : replaced) testfiles::Write(base + "app/" + n, "old " + n);
    // Backup paths are relative to base, e.g. "app/kept.txt".
    for (const std::string& n : backedUp)
      backup += std::string(backup.empty() ? "" : ",") + "\"app/" + n + "\"";
    testfiles::Write(
        folder + "/manifest.json",
        R"({"manifest_version":"1.0","name":"pkg","minimumAgentVersion":"1.0.0.0","backup":[)" +
            backup + R"(],"operations":[)" + ops + "]}");
  }
  // Large enough to take two writes of the copy.
  static std::string newContent(const std::string& name) {
    // Repeats "new <name> " until at least 150000 bytes, so the content differs from "old <name>"
    // in size too.
    std::string text;
    while (text.size() < 150000) text += "new " + name + " ";
    return text;
  }
  // Where a package file lands in the installation.
  std::string target(const std::string& name) const { return base + "app/" + name; }
  // Processes with base as the installation root and a row with no type, so the ordinary walk
  // runs.
  Error process() const {
    PackageInstallationStatus row;
    row.ManifestVersion = "1.0";
    row.Name = "pkg";
    return getManifestService(0, FileInfo{"manifest.json"}, folder, row)->Process("tx", base);
  }
};

// The name of the file whose temporary copy fd is: ".<name>.<16 hex digits>.tmp".
std::string replacedBy(int fd) {
  // Reads the path the descriptor refers to through /proc and keeps its file name.
  std::string p =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).filename().string();
  // The 22 extra characters are the dot in front and ".<16 hex>.tmp" at the end:
  // ".kept.txt.0123456789abcdef.tmp" has 30 characters and gives substr(1, 8) = "kept.txt";
  // shorter names are returned unchanged.
  return p.size() > 22 ? p.substr(1, p.size() - 22) : p;
}

// A package's files are on disk before its status row says so: the copies of the restore
// point before any original is replaced, the new content of a replaced file before its rename
// and before its copy goes, and everything before each status row. A flush that fails once
// fails the package for good, since the kernel reports a write-back error only once: no
// success row follows it, and a restore point that is not durable is a failed one, after which
// nothing is touched.
TEST_F(Processor, FilesReachTheDiskBeforeTheirStatusRow) {
  // Routes the file utilities' log into the recording too.
  testlog::LoggerSwap fileLog(util::fileutilsLogger, log_);
  auto coreFile = util::markTovrinInProgressIfCoreFile.override(
      [](std::string_view, util::OperationFiles) { return Error(); });
  // A rename of a file that does not exist, with the source required, fails without a roll-back,
  // so the package writes a FAILURE row and goes on.
  const std::string failing =
      R"({"type":"File","action":"Rename","installationPath":"app","name":"missing.txt",)"
      R"("newFileName":"x.txt","assertSrcFileExist":true})";
  // Start of the final row's message when a flush fails after the restore point.
  const std::string syncFailed = "TQManifestProcessError : Error : sync ";
  struct Case {
    const char* label;
    // Flushes count in order: 1 the restore point, 2 before the FAILURE row, 3 before the copies
    // go, 4 before the final row.
    int failingFlush;  // the flush whose sync fails, counted from 1; 0 for none
    std::vector<std::string> rows;
    // False only when the restore point fails, after which nothing is touched.
    bool operationsRan;
    // Whether "kept.txt.BK" remains; it goes only once the flush before its removal succeeded, so
    // failures at flush 1 to 3 keep it.
    bool copyKept;
  };
  const std::vector<Case> cases = {
      {"every flush succeeds", 0, {"FAILURE", "INSTALL_SUCCESS"}, true, false},
      {"the restore point's flush fails",
       1,
       {"INSTALL_FAILURE TQManifestBackupError : Backup failed for package manifest pkg; Error "
        ":= sync "},
       false,
       true},
      {"the flush before the failure row fails",
       2,
       {"FAILURE", "INSTALL_FAILURE " + syncFailed},
       true,
       true},
      {"the flush before the copies go fails",
       3,
       {"FAILURE", "INSTALL_FAILURE " + syncFailed},
       true,
       true},
      {"the flush before the final row fails",
       4,
       {"FAILURE", "INSTALL_FAILURE " + syncFailed},
       true,
       false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sqlite::testing::TempDB db;
    db.exec(
        "INSERT INTO package_installation_statuses (manifest_version, name, status, operation) "
        "VALUES ('1.0', 'pkg', 'DOWNLOAD_SUCCESS', 'install');");
    const std::string dir = base::path::Join(dir_, "case" + std::to_string(index++));
    FilePackage pkg(dir, {"kept.txt", "other.txt"}, {"new.txt"}, {"kept.txt"}, failing);

    std::vector<std::string> events;
    int flushes = 0;
    auto syncs =
        base::syncCall.override([&, real = base::syncCall.current()](int fd, base::Sync kind) {
          switch (kind) {
            case base::Sync::Filesystem:
              events.push_back("flush");
              // Only filesystem flushes count toward failingFlush; data, file and folder syncs
              // never fail here.
              if (++flushes == c.failingFlush) {
                errno = EIO;
                return -1;
              }
              break;
            case base::Sync::Data:
              // Data and file syncs are named by the file their temporary copy replaces.
              events.push_back("data " + replacedBy(fd));
              break;
            case base::Sync::File:
              events.push_back("file " + replacedBy(fd));
              break;
            case base::Sync::Folder:
              events.push_back("folder");
              break;
          }
          return real(fd, kind);
        });
    std::vector<std::string> rows;
    auto newDB = dal::NewDB.override(
        [&] { return sqlite::New(std::make_shared<sqlite::Config>(sqlite::Config{db.path()})); });
    auto set = dal::SQLSet.override(
        [&, real = dal::SQLSet.current()](const dal::Store& s, sqlite::RecordRef r) {
          const auto* row = static_cast<const PackageInstallationStatus*>(r.get());
          events.push_back("set " + row->Status.str());
          rows.push_back(row->Status.str() + " " + row->StackTrace);
          return real(s, r);
        });

    (void)pkg.process();
    // Each expected row is matched as a prefix of "status message".
    ASSERT_EQ(rows.size(), c.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_TRUE(base::HasPrefix(rows[i], c.rows[i])) << rows[i];
    }
    // The exact order is checked only when nothing fails: the data of kept.txt is synced and
    // flushed before the FAILURE row, and a separate flush precedes the success row.
    if (c.failingFlush == 0) {
      EXPECT_EQ(events,
                (std::vector<std::string>{"flush",  // the restore point
                                          "data kept.txt", "flush", "set FAILURE", "data other.txt",
                                          "flush",  // before the copies go
                                          "flush", "set INSTALL_SUCCESS"}));
    }
    // Files hold their new content only when the operations ran; otherwise replaced ones keep "old
    // <name>" and new.txt is missing.
    for (const std::string n : {"kept.txt", "other.txt", "new.txt"}) {
      const std::string before = n == "new.txt" ? "<missing>" : "old " + n;
      EXPECT_EQ(testfiles::Content(pkg.target(n)),
                c.operationsRan ? FilePackage::newContent(n) : before)
          << n;
    }
    // The backup copy sits next to the replaced file with ".BK" appended.
    EXPECT_EQ(std::filesystem::exists(pkg.target("kept.txt.BK")), c.copyKept);
  }
}

// A filesystem mounted inside the tree (a partition of its own for the installed programs,
// say) is made durable before the row too, also when nothing was written there but entries
// were removed, made and moved.
TEST_F(Processor, ChangesOnAnotherFilesystemInsideTheTreeAreSyncedBeforeTheRow) {
  // Only the filesystems flushed and the order of the single row matter, so the store is stubbed
  // apart from SQLSet, set inside.
  testlog::LoggerSwap fileLog(util::fileutilsLogger, log_);
  auto newDB = dal::NewDB.override([] { return dal::Store(); });
  auto init = dal::SQLInit.override([](const dal::Store&) { return Error(); });
  auto close = dal::SQLClose.override([](const dal::Store&) { return Error(); });
  auto coreFile = util::markTovrinInProgressIfCoreFile.override(
      [](std::string_view, util::OperationFiles) { return Error(); });
  // apps becomes its own tmpfs below; the operations only remove, make and move entries there,
  // writing no file content.
  const std::string base = dir_ + "/base/", apps = base + "apps", folder = dir_ + "/pkg";
  const std::string eventsFile = dir_ + "/events";
  std::filesystem::create_directories(apps);
  // Removes old.txt, makes the directory made/, and moves staged.txt into it, all under apps.
  testfiles::Write(
      folder + "/manifest.json",
      R"({"manifest_version":"1.0","name":"pkg","minimumAgentVersion":"1.0.0.0","operations":[)"
      R"({"type":"File","action":"Remove","installationPath":"apps","name":"old.txt"},)"
      R"({"type":"File","action":"Add","installationPath":"apps","name":"made/"},)"
      R"({"type":"File","action":"Rename","installationPath":"apps","name":"staged.txt",)"
      R"("newFileName":"made/staged.txt"}]})");

  // Runs the body where mounts are private, returning its status; kNoMountNamespace means that was
  // not possible.
  int status = testfiles::InPrivateMounts([&] {
    // Distinct nonzero returns tell a failed mount (2) or stat (3) apart from a failed Process
    // (1).
    if (::mount("tmpfs", apps.c_str(), "tmpfs", 0, "size=1m") != 0) return 2;
    testfiles::Write(apps + "/old.txt", "old");
    testfiles::Write(apps + "/staged.txt", "staged");
    struct stat st {};
    if (::stat(apps.c_str(), &st) != 0) return 3;
    // The device id of the mounted filesystem, used to tell its flushes apart.
    const dev_t mounted = st.st_dev;
    std::string events;
    // No real sync is made; fstat on the descriptor names the filesystem each flush targets.
    auto syncs = base::syncCall.override([&](int fd, base::Sync kind) {
      struct stat of {};
      if (kind == base::Sync::Filesystem && ::fstat(fd, &of) == 0) {
        events += of.st_dev == mounted ? "flush of apps\n" : "flush\n";
      }
      return 0;
    });
    // Rows are only recorded into the event text, not stored.
    auto set = dal::SQLSet.override([&](const dal::Store&, sqlite::RecordRef r) {
      events +=
          "set " + static_cast<const PackageInstallationStatus*>(r.get())->Status.str() + "\n";
      return Error();
    });
    PackageInstallationStatus row;
    row.ManifestVersion = "1.0";
    row.Name = "pkg";
    Error err = getManifestService(0, FileInfo{"manifest.json"}, folder, row)->Process("tx", base);
    // The final state is appended: old.txt gone and staged.txt moved into made/.
    events += testfiles::Content(apps + "/old.txt") + " " +
              testfiles::Content(apps + "/made/staged.txt") + "\n";
    // The events are passed out through a file and compared after the body returns.
    testfiles::Write(eventsFile, events);
    return err ? 1 : 0;
  });
  // Without a private mount namespace the test cannot mount, so it is skipped.
  if (status == testfiles::kNoMountNamespace) GTEST_SKIP() << "no mount namespace: not root";
  ASSERT_EQ(status, 0);
  // One flush of the base filesystem, one of apps, both before the success row.
  EXPECT_EQ(testfiles::Content(eventsFile),
            "flush\nflush of apps\nset INSTALL_SUCCESS\n<missing> staged\n");
}

// A package killed at any point leaves every file whole: its old content or its new one, and
// a new file either missing or whole. A child process runs the package and kills itself at the
// n-th write of a file's content, before it or half way through it, for every n until the
// package ends; with and without backups of the replaced files.
TEST_F(Processor, AKillHalfWayThroughAPackageLeavesEveryFileOldOrNew) {
  // Runs the same package many times, killing a child process at a different content write each
  // time, and checks every file after each kill.
  testlog::LoggerSwap fileLog(util::fileutilsLogger, log_);
  auto newDB = dal::NewDB.override([] { return dal::Store(); });
  auto init = dal::SQLInit.override([](const dal::Store&) { return Error(); });
  auto set = dal::SQLSet.override([](const dal::Store&, sqlite::RecordRef) { return Error(); });
  auto close = dal::SQLClose.override([](const dal::Store&) { return Error(); });
  auto coreFile = util::markTovrinInProgressIfCoreFile.override(
      [](std::string_view, util::OperationFiles) { return Error(); });
  // What a kill leaves does not depend on the syncs, which only matter at a power cut.
  auto syncs = base::syncCall.override([](int, base::Sync) { return 0; });
  const std::vector<std::string> replaced = {"r1.txt", "r2.txt"};
  const std::vector<std::string> added = {"n1.txt", "n2.txt"};

  // Four passes: with or without backups, killed before a write or after half of it.
  for (bool backedUp : {false, true}) {
    for (bool halfWay : {false, true}) {
      bool finished = false;
      // killAt grows until a run reaches its end without being killed.
      for (int killAt = 1; !finished; ++killAt) {
        SCOPED_TRACE(std::string(backedUp ? "backed up, " : "") +
                     (halfWay ? "half way through write " : "before write ") +
                     std::to_string(killAt));
        // A bound so a package that never ends fails instead of looping forever.
        ASSERT_LT(killAt, 200) << "the package never ended";
        // Each run starts from a fresh tree, so earlier kills leave nothing behind.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        FilePackage pkg(dir_, replaced, added, backedUp ? replaced : std::vector<std::string>());
        // The child runs the package so it can be killed mid-write while the parent inspects the
        // files.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          int writes = 0;
          // Counts each content write of a temporary file; at write killAt it may write half the
          // data first and then kills the process.
          auto kill = base::writeTemporary.override(
              [&](int fd, std::string_view data, const std::string& name) {
                if (++writes == killAt) {
                  if (halfWay) (void)base::WriteAll(fd, data.substr(0, data.size() / 2), name);
                  ::raise(SIGKILL);
                }
                return base::WriteAll(fd, data, name);
              });
          ::_exit(pkg.process() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A normal exit means the run passed every write, which ends the loop after this check.
        finished = WIFEXITED(status);
        if (finished) {
          EXPECT_EQ(WEXITSTATUS(status), 0);
        } else {
          // Any other end must be the kill raised above.
          ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
        // A replaced file holds its old or new content in full, and the new one once the package
        // finished.
        for (const std::string& n : replaced) {
          std::string now = testfiles::Content(pkg.target(n));
          EXPECT_TRUE(now == "old " + n || now == FilePackage::newContent(n))
              << n << " torn: " << now.size() << " bytes";
          if (finished) {
            EXPECT_TRUE(now == FilePackage::newContent(n)) << n;
          }
          // A copy of the restore point is whole too, while it is there.
          std::string copy = testfiles::Content(pkg.target(n) + ".BK");
          // The restore point's copy is either absent or holds the full old content.
          EXPECT_TRUE(copy == "<missing>" || copy == "old " + n) << n << " copy: " << copy.size();
        }
        for (const std::string& n : added) {
          std::string now = testfiles::Content(pkg.target(n));
          // An added file may be missing only when the run was killed; otherwise it must hold its
          // full new content.
          EXPECT_TRUE((now == "<missing>" && !finished) || now == FilePackage::newContent(n))
              << n << " torn: " << now.size() << " bytes";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tovrin::manifest

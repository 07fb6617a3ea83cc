/*
 * Tests how `handle` unpacks a package archive, hands it to the manifest processor and removes
 * what it unpacked, plus the `removableFolder` rule and how `updatePackageStatus` reports database
 * failures. The fixture builds an agent tree in a temporary folder, enters its executable folder
 * and swaps in a recording logger and an `executableDirectory` of ".". Each table case gets its
 * own SQLite database through `dal::NewDB`, and a `getManifestService` override returns a
 * `FakeService` or the real processor. Afterwards the case checks the returned error, the status
 * row, whether the processor ran, whether the folder is left and whether it counts as made by
 * extraction.
 */
#include "src/tovrin/handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "common/base/file.h"
#include "common/base/path.h"
#include "common/base/strings.h"
#include "common/db/sqlite/testdb_test.h"
#include "common/runtime/logger/recording.h"
#include "src/config/dal/dal.h"
#include "src/tovrin/manifest/processor.h"
#include "src/util/globals.h"
#include "tests/support/loggerswap.h"
#include "tests/support/tempfolder.h"
#include "tests/support/workingfolder.h"
#include "tests/support/zipfiles.h"

namespace tovrin {
namespace {

namespace base = common::base;
namespace dal = config::dal;
namespace fs = std::filesystem;
namespace sqlite = common::db::sqlite;
using common::runtime::logger::RecordingLog;

// Stands in for the manifest processor: notes what it was given and answers as told.
class FakeService : public manifest::Service {
 public:
  // `seen` is not owned: the vector must outlive the service, which the test loop ensures by
  // declaring it before `handle` runs.
  FakeService(std::string folder, Error answer, std::vector<std::string>* seen)
      : folder_(std::move(folder)), answer_(std::move(answer)), seen_(seen) {}
  Error Process(const std::string& txid, const std::string& baseDir) override {
    // One line per call: the folder, txid and base directory, plus whether manifest.json exists in
    // the folder at that moment, which proves extraction finished before processing began.
    seen_->push_back(
        folder_ + " " + txid + " " + baseDir +
        (fs::exists(folder_ + "/manifest.json") ? " with manifest" : " without manifest"));
    // The configured answer is returned as is; an empty `Error` stands for success, so the handler
    // carries on to cleanup.
    return answer_;
  }

 private:
  std::string folder_;
  Error answer_;
  std::vector<std::string>* seen_;
};

// An agent tree in a temporary folder: <root>/Nuvarra/tovrin is the executable's folder and
// the working directory, so the base directory "../" is the platform root.
class Handler : public ::testing::Test {
 protected:
  // The lowercase nuvarra, other and x folders lie outside the agent tree and hold archives whose
  // folders must never be removed.
  void SetUp() override {
    root_ = tmp_.Path();
    for (const char* d : {"/Nuvarra/tovrin", "/Nuvarra/packages", "/nuvarra", "/other", "/x"}) {
      fs::create_directories(root_ + d);
    }
    // With the working directory at Nuvarra/tovrin, the base directory "../" resolves to
    // root_/Nuvarra. The ASSERT stops setup if entering the folder fails, so no case runs from the
    // wrong directory.
    ASSERT_TRUE(cwd_.emplace(root_ + "/Nuvarra/tovrin").Entered());
    // From here on, every `processLogger` message lands in `log_`, which the status-write test
    // reads back.
    logSwap_.emplace(util::processLogger, log_);
  }
  // Undoes `SetUp` in reverse order: the logger first, then the working directory, before `tmp_`
  // removes the tree.
  void TearDown() override {
    logSwap_.reset();
    cwd_.reset();
  }

  // Zips the files (relative name -> content) into the archive with the zip program.
  void makeZip(const std::string& archive, const std::map<std::string, std::string>& files) {
    // Each archive gets a fresh source folder (src0, src1, ...), so files zipped for one case
    // never end up in another's archive. An empty string from `MakeZip` means the zip step
    // succeeded.
    ASSERT_EQ(testfiles::MakeZip(root_ + "/src" + std::to_string(sources_++), archive, files), "");
  }

  testfiles::TempFolder tmp_{"tovrin-handler"};
  std::string root_;
  std::optional<testfiles::WorkingFolder> cwd_;
  // Counter behind the distinct source folder names used by `makeZip`.
  int sources_ = 0;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::optional<testlog::LoggerSwap> logSwap_;
  // Lives as long as the fixture, so `handle` and `removableFolder` see "." as the executable's
  // folder, which is Nuvarra/tovrin through the working directory.
  base::Hook<std::string()>::Override exeDir_ =
      executableDirectory.override([] { return std::string("."); });
};

// All cases share one fixture, so the tree and any folders left by earlier cases persist into
// later ones; each case gets only its own database and hooks.
TEST_F(Handler, ExtractsHandsOnAndCleansUpInsideTheAgentTree) {
  const std::string manifestOnly =
      R"({"name":"pkg","minimumAgentVersion":"1.0","operations":[{"type":"Noop"}]})";
  // Expected status|error_code|sub_error_code of a failed install.
  const std::string failed = "INSTALL_FAILURE|Err_Tovrin_Internal|Err_Tovrin_InstallFailure";
  struct {
    std::string name{};
    std::string archive{};  // relative to the temporary root
    std::map<std::string, std::string> files{};
    std::string operation = "install";
    bool fake = true;        // a stand-in processor; false: the real one
    Error answer{};          // of the stand-in
    std::string returned{};  // start of the returned error
    std::string row{};       // status|error_code|sub_error_code afterwards
    std::string trace{};     // start of the stack trace column
    bool processed = false;  // the processor ran
    bool gone = false;       // the extracted folder does not exist afterwards
    bool existing = false;   // the folder exists before, holding "installed"
    bool made = false;       // afterwards the folder counts as made by extraction
  } cases[] = {
      {.name = "no dot in the path",
       .archive = "Nuvarra/packages/agent",
       .files = {{"manifest.json", manifestOnly}},
       .operation = "Uninstall",
       .returned =
           "TQFailedToUnzipError : failed to unzip " + root_ + "/Nuvarra/packages/agent; error ",
       .row = failed,
       .trace = "TQFailedToUnzipError : failed to unzip "},
      {.name = "missing archive of an uninstall",
       .archive = "Nuvarra/packages/gone.zip",
       .operation = "uninstall",
       .returned = "TQFailedToUnzipError : failed to unzip ",
       .row = "UNINSTALL_FAILURE|Err_Tovrin_Internal|Err_Tovrin_InstallFailure",
       .gone = true},
      {.name = "manifest only in a subfolder",
       .archive = "Nuvarra/packages/agent-1.2.zip",
       .files = {{"sub/manifest.json", manifestOnly}},
       .returned =
           "FileSystem | FileNotFound |TQManifestFileNotFoundError : manifest.json file not found "
           "under " +
           root_ + "/Nuvarra/packages/agent-1.2 : Error : stat " + root_ +
           "/Nuvarra/packages/agent-1.2/manifest.json: no such file or directory for ext: .zip",
       .row = failed,
       .trace = "FileSystem | FileNotFound |TQManifestFileNotFoundError",
       .gone = true},
      {.name = "quit passes through after the removal",
       .archive = "Nuvarra/packages/agent-1.2.zip",
       .files = {{"manifest.json", manifestOnly}},
       .answer = manifest::ErrQuitInstallation,
       .returned = "ErrQuitInstallation",
       .row = "DOWNLOAD_SUCCESS|NULL|NULL",
       .processed = true,
       .gone = true},
      {.name = "the real processor",
       .archive = "Nuvarra/packages/agent-1.2.zip",
       .files = {{"manifest.json", manifestOnly}, {"bin/tool", "x"}},
       .fake = false,
       .row = "INSTALL_SUCCESS|NULL|NULL",
       .gone = true},
      {.name = "an archive named after the platform root",
       .archive = "Nuvarra.zip",
       .files = {{"manifest.json", manifestOnly}},
       .row = "DOWNLOAD_SUCCESS|NULL|NULL",
       .processed = true},
      {.name = "an archive named after the executable's folder",
       .archive = "Nuvarra/tovrin.zip",
       .files = {{"manifest.json", manifestOnly}},
       .row = "DOWNLOAD_SUCCESS|NULL|NULL",
       .processed = true},
      {.name = "an archive named only by its extension",
       .archive = "Nuvarra/packages/.zip",
       .files = {{"manifest.json", manifestOnly}},
       .row = "DOWNLOAD_SUCCESS|NULL|NULL",
       .processed = true},
      {.name = "a nuvarra folder outside the agent tree",
       .archive = "nuvarra/pkg.zip",
       .files = {{"manifest.json", manifestOnly}},
       .row = "DOWNLOAD_SUCCESS|NULL|NULL",
       .processed = true,
       .made = true},
      {.name = "the name in a path outside the tree",
       .archive = "Nuvarra/packages/../../x/Nuvarra-pkg.zip",
       .files = {{"manifest.json", manifestOnly}},
       .row = "DOWNLOAD_SUCCESS|NULL|NULL",
       .processed = true,
       .made = true},
      {.name = "a folder without the name is left alone",
       .archive = "other/pkg.zip",
       .files = {{"manifest.json", manifestOnly}},
       .row = "DOWNLOAD_SUCCESS|NULL|NULL",
       .processed = true,
       .made = true},
      {.name = "an existing folder is extracted into and does not count as made",
       .archive = "other/pre.zip",
       .files = {{"manifest.json", manifestOnly}},
       .row = "DOWNLOAD_SUCCESS|NULL|NULL",
       .processed = true,
       .existing = true},
  };
  // `SCOPED_TRACE` tags every failure with the case name, since all cases run inside one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = root_ + "/" + c.archive;
    if (!c.files.empty()) makeZip(archive, c.files);
    // The folder is the archive path minus its extension. For example,
    // root/Nuvarra/packages/agent-1.2.zip has Ext ".zip", so the folder is
    // root/Nuvarra/packages/agent-1.2.
    const std::string ext = base::path::Ext(archive);
    const std::string folder = archive.substr(0, archive.size() - ext.size());
    // A folder that already exists gets an "installed" file, so the case can check extraction
    // leaves earlier contents in place.
    if (c.existing) {
      fs::create_directories(folder);
      ASSERT_FALSE(base::WriteWholeFile(folder + "/installed", "kept"));
    }

    // A fresh database per case, seeded with one DOWNLOAD_SUCCESS row pointing at the archive,
    // gives the handler exactly one row to update.
    sqlite::testing::TempDB db;
    db.exec(
        "INSERT INTO package_installation_statuses (manifest_version, name, status, "
        "installer_path, operation) "
        "VALUES ('1.0', 'pkg', 'DOWNLOAD_SUCCESS', '" +
        archive + "', '" + c.operation + "');");
    // Every database the handler opens during this case is the case's own temporary file.
    auto newDB = dal::NewDB.override(
        [&] { return sqlite::New(std::make_shared<sqlite::Config>(sqlite::Config{db.path()})); });
    std::vector<std::string> seen;
    // The real factory is captured before the override replaces it, so the "real processor" case
    // can delegate to it. Every call must ask for kind 0 with manifest.json for package pkg.
    auto service = manifest::getManifestService.override(
        [&, real = manifest::getManifestService.current()](
            int kind, const manifest::FileInfo& info, const std::string& f,
            const PackageInstallationStatus& row) -> std::unique_ptr<manifest::Service> {
          EXPECT_EQ(kind, 0);
          EXPECT_EQ(info.Name, "manifest.json");
          EXPECT_EQ(row.Name, "pkg");
          if (!c.fake) return real(kind, info, f, row);
          return std::make_unique<FakeService>(f, c.answer, &seen);
        });

    // Mirrors the inserted row, so the handler's update matches it by name and version.
    PackageInstallationStatus row;
    row.ManifestVersion = "1.0";
    row.Name = "pkg";
    row.InstallerPath = archive;
    row.Operation = c.operation;
    // Called with txid "tx" and base directory "../", which the `FakeService` record and the
    // folder checks below both rely on.
    Error err = handle("tx", "../", row);

    // An empty `returned` means success is expected. Otherwise only the prefix is compared,
    // because messages can end in system error text that varies.
    if (c.returned.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(base::HasPrefix(err.message(), c.returned)) << err.message();
    }
    // Checks that the processor's own error, such as `ErrQuitInstallation`, comes back by identity
    // and not only by message.
    if (c.answer) {
      EXPECT_TRUE(err.Is(c.answer));
    }
    // The query joins columns with "|" and shows NULL for empty columns, as in
    // "DOWNLOAD_SUCCESS|NULL|NULL".
    EXPECT_EQ(
        db.query("SELECT status, error_code, sub_error_code FROM package_installation_statuses"),
        c.row);
    if (!c.trace.empty()) {
      EXPECT_TRUE(base::HasPrefix(db.query("SELECT stack_trace FROM package_installation_statuses"),
                                  c.trace));
    }
    // The real processor records nothing in `seen`, so its case expects zero calls even though it
    // ran.
    EXPECT_EQ(seen.size(), c.processed ? 1u : 0u);
    if (c.processed) {
      // The processor receives the extracted folder itself, with the manifest already present.
      EXPECT_EQ(seen[0], folder + " tx ../ with manifest");
    }
    // `gone` cases expect the handler to remove the folder it unpacked; every other folder must
    // remain.
    EXPECT_EQ(fs::exists(folder), !c.gone);
    EXPECT_EQ(madeByExtraction(folder), c.made);
    if (c.existing) {
      EXPECT_TRUE(fs::exists(folder + "/installed"));
    }
    // Extraction may write under a temporary name first; that name must never survive, whatever
    // the outcome.
    EXPECT_FALSE(fs::exists(extractionTemporary(folder))) << "nothing under the temporary name";
    // Even archives named after Nuvarra or Nuvarra/tovrin must leave the agent's own folder in
    // place.
    EXPECT_TRUE(fs::exists(root_ + "/Nuvarra/tovrin")) << "the agent stays";
  }
}

// Each case names a folder, the archive it comes from and the expected answer. Only the two
// folders below Nuvarra/packages pass; the platform root, the executable's folder, the packages
// folder, the empty folder and folders outside the tree all fail.
TEST_F(Handler, RemovableOnlyStrictlyInsideTheTree) {
  struct {
    std::string folder, archive;
    bool removable;
  } cases[] = {
      {"Nuvarra/packages/a", "Nuvarra/packages/a.zip", true},
      {"Nuvarra/packages/deep/a", "Nuvarra/packages/deep/a.zip", true},
      {"Nuvarra", "Nuvarra.zip", false},
      {"Nuvarra/tovrin", "Nuvarra/tovrin.zip", false},
      {"Nuvarra/packages", "Nuvarra/packages/.zip", false},
      {"", "Nuvarra.zip", false},
      {"nuvarra/a", "nuvarra/a.zip", false},
      {"Nuvarra/packages/../../x/a", "x/a.zip", false},
  };
  for (const auto& c : cases) {
    // The paths are absolute under root_, while the base "../" resolves against the working
    // directory Nuvarra/tovrin.
    EXPECT_EQ(removableFolder(root_ + "/" + c.folder, root_ + "/" + c.archive, "../"), c.removable)
        << c.folder;
  }
  // The base directory and its ancestors are never removed, wherever it lies.
  EXPECT_FALSE(removableFolder(root_ + "/Nuvarra/packages", root_ + "/Nuvarra/packages.zip",
                               "../packages/x"));
  // Without an agent tree nothing is removed.
  auto exe = executableDirectory.override([] { return std::string(); });
  EXPECT_FALSE(
      removableFolder(root_ + "/Nuvarra/packages/a", root_ + "/Nuvarra/packages/a.zip", "../"));
}

// Every DAL step is overridden. A failing init returns its error, a failing set returns its error,
// and a failing close is only logged in both cases, so the returned message is always the first
// failure.
TEST_F(Handler, StatusWriteFailuresAreLoggedAndReturned) {
  PackageInstallationStatus row;
  row.Name = "pkg";
  // An empty Store, so no real database is touched.
  auto newDB = dal::NewDB.override([] { return dal::Store(); });
  auto close = dal::SQLClose.override([](const dal::Store&) { return Error::New("close failed"); });
  auto set = dal::SQLSet.override(
      [](const dal::Store&, sqlite::RecordRef) { return Error::New("no table"); });
  {
    // Scoped so that init fails only for the first call.
    auto init = dal::SQLInit.override([](const dal::Store&) { return Error::New("no database"); });
    EXPECT_EQ(updatePackageStatus("tx", "msg", "INSTALL_FAILURE", row).message(), "no database");
  }
  // Init now succeeds, so the second call reaches `SQLSet` and returns its "no table" error.
  auto init = dal::SQLInit.override([](const dal::Store&) { return Error(); });
  EXPECT_EQ(updatePackageStatus("tx", "msg", "INSTALL_FAILURE", row).message(), "no table");
  // For each call, the failing step is logged first, then the close failure.
  EXPECT_EQ(log_->messages(), (std::vector<std::string>{
                                  "msg msg : Connection to sqlite failed. no database\n",
                                  "msg Failed to close DB connection, Err: close failed",
                                  "msg msg : Package status update failed. no table\n",
                                  "msg Failed to close DB connection, Err: close failed",
                              }));
}

}  // namespace
}  // namespace tovrin

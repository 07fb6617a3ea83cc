/*
 * Runs the profile pass end to end inside a temporary agent tree and checks what it leaves behind.
 * Each test builds package archives, installed files, links and named pipes, inserts profile rows
 * into a temporary SQLite store, and runs one pass through NewProfileInstaller. It then compares
 * file contents, row statuses, stack traces, the writes asked for and the folders left. The
 * fixture overrides the executable directory, the store, sleep, the clock, the core-file marker
 * and the read and write hooks, so each case can also assert that no read or write reached a place
 * outside the tree. Separate tests kill a child mid-pass, bind a mount under a leftover
 * extraction, race a link swap against the pass, and check the name helpers and the file modes of
 * writeConfig.
 */
#include "src/tovrin/profileinstaller/profileinstaller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/base/file.h"
#include "common/base/path.h"
#include "common/base/strings.h"
#include "common/base/times.h"
#include "common/base/tree.h"
#include "common/db/sqlite/testdb_test.h"
#include "common/runtime/logger/recording.h"
#include "src/config/dal/dal.h"
#include "src/fileutils/fileutils.h"
#include "src/tovrin/handler.h"
#include "src/util/globals.h"
#include "src/util/util.h"
#include "tests/support/loggerswap.h"
#include "tests/support/mountns.h"
#include "tests/support/tempfolder.h"
#include "tests/support/testfiles.h"
#include "tests/support/workingfolder.h"
#include "tests/support/zipfiles.h"

namespace tovrin::profileinstaller {
namespace {

namespace base = common::base;
namespace dal = config::dal;
namespace fs = std::filesystem;
namespace sqlite = common::db::sqlite;
using common::runtime::logger::RecordingLog;

// Ids written into the profiles' JSON details. The status rows are keyed by the shorter row id of
// each ProfileRowSpec instead, and the write-failure case shows that a row's outcome follows that
// row id, not this one.
constexpr char kID1[] = "11111111-1111-1111-1111-111111111111";
constexpr char kID2[] = "22222222-2222-2222-2222-222222222222";
constexpr char kID3[] = "33333333-3333-3333-3333-333333333333";
// In the write-failure case this serves as both the row's profile_id and the id inside its
// details, and the expected rows and traces are looked up by this same spelling.
constexpr char kSpelled[] = "ABCDEF00ABCDEF00ABCDEF00ABCDEF00";  // text form abcdef00-abcd-...
// The clock hook answers this time, so every status row that a case writes must carry it as its
// timestamp_utc.
constexpr char kNow[] = "2026-12-15 10:00:00+00:00";

// One change of a profile; an empty patch leaves the member out.
std::string change(const std::string& package, const std::string& file, const std::string& patch) {
  std::string c = R"({"packageName": ")" + package + R"(", "fileName": ")" + file + "\"";
  // With an empty patch the member is left out rather than set to null, and the "no patch is
  // skipped" case depends on that difference.
  if (!patch.empty()) c += R"(, "patch": )" + patch;
  return c + "}";
}

// A global profile modified at hh:mm with the given changes.
std::string profile(const std::string& id, const std::string& modified,
                    const std::vector<std::string>& changes) {
  // Changes are joined with ", ". The modified argument fills only the hh:mm of one fixed day, so
  // profiles in the same test are ordered by those minutes alone.
  std::string c;
  for (const auto& ch : changes) c += (c.empty() ? "" : ", ") + ch;
  return R"({"id": ")" + id + R"(", "modifiedTime": "2026-03-01T)" + modified +
         R"(:00Z", "configurations": [)" + c + "]}";
}

// One add operation; the value goes in raw, so a string value must be passed already quoted.
// add("/a", "1") gives [{"op": "add", "path": "/a", "value": 1}].
std::string add(const std::string& path, const std::string& value) {
  return R"([{"op": "add", "path": ")" + path + R"(", "value": )" + value + "}]";
}

// The written form of a flat object whose members are given in name order.
std::string pretty(const std::vector<std::pair<std::string, std::string>>& members) {
  // Reproduces the written form of patchConfig: four blanks of indentation, one member per line.
  // pretty({{"a","1"},{"b","2"}}) gives "{\n    \"a\": 1,\n    \"b\": 2\n}". The first case's
  // expected result shows that members come out in name order: "keep" from the input ends up after
  // the added "b".
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    // The first member gets no comma, and each later member is preceded by a comma and a newline.
    // Nested objects cannot be written this way.
    out += (i ? ",\n    \"" : "\n    \"") + members[i].first + "\": " + members[i].second;
  }
  return out + "\n}";
}

// A Package with an empty archive map gets a row but no zip, so extracting it fails; the "cannot
// be extracted" case uses this.
struct Package {
  std::map<std::string, std::string> archive{};  // files of its archive; none: no archive
  // An empty path falls back to the default form, built by installerPathOf.
  std::string installerPath{};                   // default ../packages/<name>.zip
};

// The path is relative to the working directory tree_/tovrin, so "../packages/app.zip" lands in
// tree_/packages.
std::string installerPathOf(const std::string& name, const Package& p) {
  return p.installerPath.empty() ? "../packages/" + name + ".zip" : p.installerPath;
}

// The id goes to profile_id and details go into the SQL text unchanged. An empty operation is
// stored as "install".
struct ProfileRowSpec {
  std::string id, operation, details;
};

// An agent tree in a temporary folder: <root>/top/Nuvarra/tovrin is the executable's folder
// and the working directory, so the base directory "../" is the platform root and "../../.."
// is <root>, still inside the temporary folder.
class ProfilePass : public ::testing::Test {
 protected:
  // Every case of the table test calls TearDown and then SetUp again, so each case starts from a
  // new temporary tree while the hooks and the store stay in place.
  void SetUp() override {
    root_ = tmp_.emplace("tovrin-profiles").Path();
    tree_ = root_ + "/top/Nuvarra";
    for (const char* d : {"/tovrin", "/packages", "/config", "/apps"}) {
      fs::create_directories(tree_ + d);
    }
    // The pass is given the base directory "../", so it resolves against this working directory.
    // The assertion stops the test if the directory cannot be entered, because every relative path
    // below would then point elsewhere.
    ASSERT_TRUE(cwd_.emplace(tree_ + "/tovrin").Entered());
    log_ = std::make_shared<RecordingLog>();
    // The process logger is replaced with a recorder, so tests can compare the exact messages the
    // pass logged.
    logSwap_.emplace(util::processLogger, log_);
  }
  // Undone in reverse order. The working directory is left before the temporary folder is removed,
  // so the folder being deleted is not the current directory.
  void TearDown() override {
    logSwap_.reset();
    cwd_.reset();
    tmp_.reset();
  }

  // Each archive is zipped from a new source folder root_/srcN, so files given for one archive
  // never show up in another.
  void makeZip(const std::string& archive, const std::map<std::string, std::string>& files) {
    ASSERT_EQ(testfiles::MakeZip(root_ + "/src" + std::to_string(sources_++), archive, files), "");
  }

  // Makes the archives of the packages (where the working directory puts their installer
  // paths) and answers their rows.
  PackageRecordMap makePackages(const std::map<std::string, Package>& packages) {
    // Rows are keyed by package name and carry manifest version "1.0", the same version that run
    // passes to the installer.
    PackageRecordMap records;
    for (const auto& [name, p] : packages) {
      PackageInstallationStatus row;
      row.ManifestVersion = "1.0";
      row.Name = name;
      row.InstallerPath = installerPathOf(name, p);
      // A zip is made only when there are archive files. Its path is joined with tree_/tovrin,
      // just as the pass resolves the row's relative installer path.
      if (!p.archive.empty())
        makeZip(base::path::Join(tree_, "tovrin", row.InstallerPath), p.archive);
      records[name] = row;
    }
    return records;
  }

  // Makes the packages and the rows, runs one pass and answers its installer.
  std::unique_ptr<ProfileInstaller> run(const std::map<std::string, Package>& packages,
                                        const std::vector<ProfileRowSpec>& profiles) {
    // Details are pasted between single quotes, so they must hold no single quote; every profile
    // in this file uses only double quotes.
    PackageRecordMap records = makePackages(packages);
    for (const auto& r : profiles) {
      db_.exec(
          "INSERT INTO profile_installation_statuses (manifest_version, profile_id, "
          "profile_details, operation) VALUES ('1.0', '" +
          r.id + "', '" + r.details + "', '" + (r.operation.empty() ? "install" : r.operation) +
          "');");
    }
    // The base directory "../" is tree_ as seen from the working directory.
    auto installer = NewProfileInstaller("1.0", "../", records);
    // ProcessProfile returns an error only when the rows cannot be read. Every case therefore
    // expects none, even when some of its profiles fail.
    EXPECT_FALSE(installer->ProcessProfile("tx"));
    return installer;
  }

  // The rows come back in rowid order, which is insertion order, not the pass's time order. That
  // is why the first case lists p1 (09:00) before p2 (08:00).
  std::string rows() const {
    return db_.query(
        "SELECT profile_id, status, error_code, sub_error_code FROM profile_installation_statuses "
        "ORDER BY rowid");
  }
  // Where the path leads now, links resolved.
  static std::string reached(const std::string& path) {
    std::error_code ec;
    std::string p = fs::weakly_canonical(path, ec).string();
    return ec ? "<" + path + " leads nowhere>" : p;
  }
  std::string trace(const std::string& id) const {
    return db_.query("SELECT stack_trace FROM profile_installation_statuses WHERE profile_id = '" +
                     id + "'");
  }

  // Held as optionals so that TearDown can drop the folder, the working directory and the logger
  // swap, and SetUp can make them again.
  std::optional<testfiles::TempFolder> tmp_;
  std::string root_, tree_;
  std::optional<testfiles::WorkingFolder> cwd_;
  int sources_ = 0;
  // The store outlives the cases of the table test, so the loop empties its table before each
  // case.
  sqlite::testing::TempDB db_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::optional<testlog::LoggerSwap> logSwap_;
  // These hold the folder path joined with the name for every read, write or marking asked for,
  // whether or not it succeeded.
  std::vector<std::string> reads_, writes_, marked_;  // every read and write asked for
  std::vector<std::string> opened_;  // what each one that succeeded reached, links resolved
  // The write hook fails this exact joined path with "disk full" and writes nothing for it.
  std::string failWrite_;

  // Answering "." makes paths that the pass builds from the executable directory resolve against
  // the working directory inside the tree.
  base::Hook<std::string()>::Override exeDir_ =
      executableDirectory.override([] { return std::string("."); });
  // Every store the pass opens is the temporary database, so the test's queries see what the pass
  // wrote.
  base::Hook<dal::Store()>::Override newDB_ = dal::NewDB.override(
      [this] { return sqlite::New(std::make_shared<sqlite::Config>(sqlite::Config{db_.path()})); });
  // The store's retries wait through the sleep hook.
  decltype(base::Sleep)::Override sleep_ = base::Sleep.override([](std::chrono::nanoseconds) {});
  base::Hook<base::Time()>::Override now_ =
      base::Now.override([] { return *base::ParseDBTime(kNow); });
  // Records only the operation's name and never really marks anything. The first case expects two
  // entries for one file that is written once, so there is one mark per change, not one per write.
  decltype(util::markTovrinInProgressIfCoreFile)::Override mark_ =
      util::markTovrinInProgressIfCoreFile.override(
          [this](std::string_view, util::OperationFiles op) {
            marked_.emplace_back(op.Name);
            return Error();
          });
  // Records the joined path before calling the real reader. Where the path led is added only after
  // a successful read, so opened_ lists only places that were actually reached.
  decltype(readConfigFile)::Override read_ = readConfigFile.override(
      [this, real = readConfigFile.current()](const base::Tree& folder, const std::string& name) {
        const std::string path = base::path::Join(folder.Path(), name);
        reads_.push_back(path);
        auto data = real(folder, name);
        if (data) opened_.push_back(reached(path));
        return data;
      });
  // Records the write in the same way; the failing path returns before the real writer runs.
  decltype(writeConfigFile)::Override write_ = writeConfigFile.override(
      [this, real = writeConfigFile.current()](const base::Tree& folder, const std::string& name,
                                               const std::string& data) {
        const std::string path = base::path::Join(folder.Path(), name);
        writes_.push_back(path);
        if (path == failWrite_) return Error::New("disk full");
        Error err = real(folder, name, data);
        if (!err) opened_.push_back(reached(path));
        return err;
      });
};

// With no rows, only the start message is logged and nothing is read or written. The table cases,
// which all have rows, expect exactly one end message each.
TEST_F(ProfilePass, NoRowsLogsOnlyTheStart) {
  testfiles::Write(tree_ + "/apps/x.json", R"({"a":1})");
  run({}, {});
  EXPECT_EQ(log_->messages(), std::vector<std::string>{"Processing profiles started"});
  EXPECT_TRUE(reads_.empty());
  EXPECT_TRUE(writes_.empty());
}

// Table test: each case sets up a tree, runs one pass, and checks files, rows, traces, writes,
// folders and markings. In the rows text, each line is
// profile_id|status|error_code|sub_error_code, and a missing code shows as NULL.
TEST_F(ProfilePass, Cases) {
  // The generic failure outcome, used where a change failed while reading or patching rather than
  // on a refused path or a failed extraction.
  const std::string failed = "|FAILURE|Err_Tovrin_Internal|Err_Tovrin_Operational";
  struct Case {
    std::string name;
    // Example: in "a core program's file of any package", foo's archive holds the file too, yet
    // the installed copy is patched because the name begins with "config". The zip stays, and no
    // extraction is made.
    std::map<std::string, Package> packages{};
    // Written relative to tree_ before the pass. In "files of one base name share the first one's
    // entry", both names give the key foo:settings.json. The second change therefore lands on
    // apps/a's document, and apps/b stays as it was.
    std::map<std::string, std::string> files{};  // under the base directory before the pass
    std::vector<ProfileRowSpec> profiles{};
    // The file contents expected afterwards. In the uninstall case, the uninstalled profile's
    // changes are dropped: settings.json is rebuilt from the archive's {"a":"zip"} plus profile
    // i's change, so the stale "patched" and "u" members are gone.
    std::map<std::string, std::string> want{};    // files afterwards; "<missing>" for none
    // In "a failing change does not stop the next one", the missing file and the failing test
    // operation each fail, but the third change still adds b. The row is marked failed with the
    // generic codes.
    std::string rows{};                           // profile_id|status|error_code|sub_error_code
    // Compared as prefixes, because the traces end in system text that varies from one machine to
    // the next.
    std::map<std::string, std::string> traces{};  // row id -> start of its stack trace
    // Compared as an exact sequence. In the null-and-[] case both files are rewritten, while the
    // change with no patch causes no write at all.
    std::vector<std::string> writes{};            // every write, in order
    // Relative to tree_. The extraction folder packages/<name> must be gone after the pass, and
    // the zip itself must be kept.
    std::vector<std::string> gone{}, kept{};      // folders afterwards
    // In the write-failure case, x.json fails, so p1 and the kSpelled row both fail because both
    // changed it. The same-id row succeeds even though its JSON id equals p1's, and y.json keeps
    // kSpelled's b and the same-id row's d.
    std::string failWrite{};
    // Left unset, the markings are not checked at all; an empty vector asserts that nothing was
    // marked.
    std::optional<std::vector<std::string>> marked{};
    // These are extracted before the pass, as the handler would leave them. In "a folder the
    // handler left is used and removed", the case's file then overwrites the extracted copy, so
    // the expected result shows "left", not "zip".
    std::vector<std::string> handled{};  // packages whose folder the handler extracted and left
    // Relative to tree_. A target starting with "<root>" is made absolute under the temporary
    // root; any other target is used as written, relative to the link's folder.
    std::map<std::string, std::string> links{};  // made after files; "<root>" is the temp root
    std::vector<std::string> fifos{};            // named pipes, made after files
  };
  // Example from the first case: p2 (08:00) runs before p1 (09:00). p2 replaces a with 2 and adds
  // b "x"; p1 then adds a, setting it to 1. The result is a 1, b "x", keep true, written once. The
  // "bad" row holds "{", which cannot be decoded, so it fails on its own with the generic codes.
  const Case cases[] = {
      {.name = "two profiles on one file: by time, written once; an undecodable row",
       .files = {{"apps/x.json", R"({"a":0,"keep":true})"}},
       .profiles = {{"p1", "",
                     profile(kID1, "09:00", {change("foo", "apps/x.json", add("/a", "1"))})},
                    {"bad", "", "{"},
                    {"p2", "",
                     profile(kID2, "08:00",
                             {change("foo", "apps/x.json",
                                     R"([{"op":"replace","path":"/a","value":2},)"
                                     R"({"op":"add","path":"/b","value":"x"}])")})}},
       .want = {{"apps/x.json", pretty({{"a", "1"}, {"b", "\"x\""}, {"keep", "true"}})}},
       .rows = "p1|SUCCESS|NULL|NULL\nbad" + failed + "\np2|SUCCESS|NULL|NULL",
       .traces = {{"bad", "ErrUnmarshling, reason : "}},
       .writes = {"../apps/x.json"},
       .marked = std::vector<std::string>{"x.json", "x.json"}},
      {.name = "a core program's file of any package: the installed copy",
       .packages = {{"foo", {{{"config/platform_kestrum_cfg.json", R"({"EndpointID":"foo"})"}}}}},
       .files = {{"config/platform_kestrum_cfg.json", R"({"EndpointID":"installed"})"}},
       .profiles = {{"p1", "",
                     profile(kID1, "08:00",
                             {change("foo", "config/platform_kestrum_cfg.json", add("/X", "1"))})}},
       .want = {{"config/platform_kestrum_cfg.json",
                 pretty({{"EndpointID", "\"installed\""}, {"X", "1"}})}},
       .rows = "p1|SUCCESS|NULL|NULL",
       .writes = {"../config/platform_kestrum_cfg.json"},
       .kept = {"packages/foo.zip"},
       .marked = std::vector<std::string>{"platform_kestrum_cfg.json"}},
      {.name = "a core program's file from the core program's archive, in a new folder",
       .packages = {{"platform-kestrum",
                     {{{"config/platform_kestrum_cfg.json", R"({"EndpointID":"zip"})"},
                       {"config/new/a.json", R"({"n":1})"}}}}},
       .files = {{"config/platform_kestrum_cfg.json", R"({"EndpointID":"installed"})"}},
       .profiles = {{"p1", "",
                     profile(kID1, "08:00",
                             {change("foo", "/config/platform_kestrum_cfg.json", add("/X", "1")),
                              change("app", "configuration/new/a.json", add("/m", "2"))})}},
       .want = {{"config/platform_kestrum_cfg.json",
                 pretty({{"EndpointID", "\"zip\""}, {"X", "1"}})},
                {"configuration/new/a.json", "<missing>"}},
       .rows = "p1" + failed,
       .traces = {{"p1",
                   "fail to patch profile profileId: p1, err: error reading configs from file: "
                   "../packages/.platform-kestrum.extracting/configuration/new/a.json with error: "
                   "error reading configs from file: ../packages/.platform-kestrum.extracting/"
                   "configuration/new/a.json with error: open "}},
       .writes = {"../config/platform_kestrum_cfg.json"},
       .gone = {"packages/platform-kestrum"}},
      {.name = "a new folder is made for a file of an archive",
       .packages = {{"app", {{{"apps/new/deep/a.json", R"({"n":1})"}}}}},
       .profiles = {{"p1", "",
                     profile(kID1, "08:00",
                             {change("app", "apps/new/deep/a.json", add("/m", "2"))})}},
       .want = {{"apps/new/deep/a.json", pretty({{"m", "2"}, {"n", "1"}})}},
       .rows = "p1|SUCCESS|NULL|NULL",
       .writes = {"../apps/new/deep/a.json"},
       .gone = {"packages/app"}},
      {.name = "files of one base name share the first one's entry",
       .files = {{"apps/a/settings.json", R"({"n":"a"})"},
                 {"apps/b/settings.json", R"({"n":"b"})"}},
       .profiles = {{"p1", "",
                     profile(kID1, "08:00",
                             {change("foo", "apps/a/settings.json", add("/x", "1")),
                              change("FOO", "apps/b/Settings.JSON", add("/y", "2"))})}},
       .want = {{"apps/a/settings.json", pretty({{"n", "\"a\""}, {"x", "1"}, {"y", "2"}})},
                {"apps/b/settings.json", R"({"n":"b"})"}},
       .rows = "p1|SUCCESS|NULL|NULL",
       .writes = {"../apps/a/settings.json"}},
      {.name = "a reinstall of packages outside the installation changes nothing",
       .packages = {{"app", {{{"apps/app.json", R"({"z":1})"}}}}},
       .files = {{"apps/x.json", R"({"a":1})"}},
       .profiles = {{"p1", "reinstall",
                     profile(kID1, "08:00", {change("foo", "apps/x.json", add("/a", "2"))})}},
       .want = {{"apps/x.json", R"({"a":1})"}},
       .rows = "p1|SUCCESS|NULL|NULL",
       .gone = {"packages/app"},
       .kept = {"packages/app.zip"}},
      {.name = "a reinstall patches the packages of the installation",
       .packages = {{"app", {{{"apps/app.json", R"({"z":1})"}}}}},
       .files = {{"apps/x.json", R"({"a":1})"}},
       .profiles = {{"p1", "reinstall",
                     profile(kID1, "08:00",
                             {change("foo", "apps/x.json", add("/a", "2")),
                              change("app", "apps/app.json", add("/y", "2"))})}},
       .want = {{"apps/x.json", R"({"a":1})"}, {"apps/app.json", pretty({{"y", "2"}, {"z", "1"}})}},
       .rows = "p1|SUCCESS|NULL|NULL",
       .writes = {"../apps/app.json"},
       .gone = {"packages/app"}},
      {.name = "an uninstall rebuilds from the archive with the other profiles only",
       .packages = {{"app", {{{"apps/app/settings.json", R"({"a":"zip"})"}}}}},
       .files = {{"apps/app/settings.json", R"({"a":"patched","u":1})"},
                 {"apps/other.json", R"({"z":1, "y":2})"}},
       .profiles = {{"u", "uninstall",
                     profile(kID1, "08:00",
                             {change("app", "apps/app/settings.json", add("/u", "1")),
                              change("foo", "apps/other.json", add("/u", "1"))})},
                    {"i", "",
                     profile(kID2, "09:00",
                             {change("app", "apps/app/settings.json", add("/i", "1"))})}},
       .want = {{"apps/app/settings.json", pretty({{"a", "\"zip\""}, {"i", "1"}})},
                {"apps/other.json", R"({"z":1, "y":2})"}},
       .rows = "u|SUCCESS|NULL|NULL\ni|SUCCESS|NULL|NULL",
       .writes = {"../apps/app/settings.json", "../apps/other.json"},
       .gone = {"packages/app"}},
      {.name = "no patch is skipped; null and [] rewrite the file",
       .files = {{"apps/none.json", R"({"b":1,"a":2})"},
                 {"apps/null.json", R"({"b":1,"a":2})"},
                 {"apps/empty.json", R"({"b":1,"a":2})"}},
       .profiles = {{"p1", "",
                     profile(kID1, "08:00",
                             {change("foo", "apps/none.json", ""),
                              change("foo", "apps/null.json", "null"),
                              change("foo", "apps/empty.json", "[]")})}},
       .want = {{"apps/none.json", R"({"b":1,"a":2})"},
                {"apps/null.json", pretty({{"a", "2"}, {"b", "1"}})},
                {"apps/empty.json", pretty({{"a", "2"}, {"b", "1"}})}},
       .rows = "p1|SUCCESS|NULL|NULL",
       .writes = {"../apps/empty.json", "../apps/null.json"},
       .marked = std::vector<std::string>{"null.json", "empty.json"}},
      {.name = "a failing change does not stop the next one",
       .files = {{"apps/x.json", R"({"a":1})"}},
       .profiles = {{"p1", "",
                     profile(
                         kID1, "08:00",
                         {change("foo", "apps/missing.json", add("/a", "2")),
                          change("foo", "apps/x.json", R"([{"op":"test","path":"/a","value":9}])"),
                          change("foo", "apps/x.json", add("/b", "2"))})}},
       .want = {{"apps/x.json", pretty({{"a", "1"}, {"b", "2"}})},
                {"apps/missing.json", "<missing>"}},
       .rows = "p1" + failed,
       .traces = {{"p1", "fail to patch profile profileId: p1, err: patchConfig: applying patch "}},
       .writes = {"../apps/x.json"}},
      {.name = "a folder the handler left is used and removed",
       .packages = {{"app", {{{"apps/app/settings.json", R"({"src":"zip"})"}}}}},
       .files = {{"packages/app/apps/app/settings.json", R"({"src":"left"})"}},
       .profiles = {{"p1", "",
                     profile(kID1, "08:00",
                             {change("app", "apps/app/settings.json", add("/x", "1"))})}},
       .want = {{"apps/app/settings.json", pretty({{"src", "\"left\""}, {"x", "1"}})}},
       .rows = "p1|SUCCESS|NULL|NULL",
       .writes = {"../apps/app/settings.json"},
       .gone = {"packages/app"},
       .kept = {"packages/app.zip"},
       .handled = {"app"}},
      {.name = "an existing folder that extraction did not make is neither read nor removed",
       .packages = {{"plug",
                     {.archive = {{"settings.json", R"({"src":"zip"})"}},
                      .installerPath = "../plugin/plug.zip"}}},
       .files = {{"plugin/plug/settings.json", R"({"src":"installed"})"},
                 {"plugin/plug/bin/tool", "x"}},
       .profiles = {{"p1", "",
                     profile(kID1, "08:00",
                             {change("plug", "plugin/settings.json", add("/x", "1"))})}},
       .want = {{"plugin/settings.json", pretty({{"src", "\"zip\""}, {"x", "1"}})},
                {"plugin/plug/settings.json", R"({"src":"installed"})"},
                {"plugin/plug/bin/tool", "x"}},
       .rows = "p1|SUCCESS|NULL|NULL",
       .writes = {"../plugin/settings.json"},
       .kept = {"plugin/plug.zip"}},
      {.name = "an archive that cannot be extracted fails the change",
       .packages = {{"app", {}}},
       .profiles = {{"p1", "",
                     profile(kID1, "08:00",
                             {change("app", "apps/app/settings.json", add("/x", "1"))})}},
       .want = {{"apps/app/settings.json", "<missing>"}},
       .rows = "p1|FAILURE|Err_Tovrin_FileSystem|Err_Tovrin_FileNotFound",
       .traces = {{"p1",
                   "fail to patch profile profileId: p1, err: TQFailedToUnzipError : failed to "
                   "unzip ../packages/app.zip; error "}}},
      {.name = "a write failure fails every profile of the file, under its row id",
       .files = {{"apps/x.json", R"({"a":1})"}, {"apps/y.json", R"({"a":1})"}},
       .profiles =
           {{"p1", "", profile(kID1, "08:00", {change("foo", "apps/x.json", add("/b", "1"))})},
            {kSpelled, "",
             profile(kSpelled, "09:00",
                     {change("foo", "apps/y.json", add("/b", "1")),
                      change("foo", "apps/x.json", add("/c", "1"))})},
            // The same "id" as p1, but this row never names the file that fails.
            {"same-id", "",
             profile(kID1, "10:00", {change("foo", "apps/y.json", add("/d", "1"))})}},
       .want = {{"apps/x.json", R"({"a":1})"},
                {"apps/y.json", pretty({{"a", "1"}, {"b", "1"}, {"d", "1"}})}},
       .rows = "p1" + failed + "\n" + kSpelled + failed + "\nsame-id|SUCCESS|NULL|NULL",
       .traces = {{"p1",
                   "error while writing modified JSON to file: ../apps/x.json with error: "
                   "disk full"},
                  {kSpelled, "error while writing modified JSON to file: ../apps/x.json"}},
       .writes = {"../apps/x.json", "../apps/y.json"},
       .failWrite = "../apps/x.json"},
      {.name = "changes outside the tree or the archive are refused before anything is read",
       .packages = {{"app", {{{"x.json", R"({"in":"zip"})"}}}}},
       .files = {{"../../etc/x.json", R"({"a":1})"},
                 {"../x.json", R"({"a":1})"},
                 {"packages/x.json", R"({"a":1})"},
                 {"apps/x.json", R"({"a":1})"}},
       .profiles = {{"etc", "",
                     profile(kID1, "08:00", {change("foo", "../../etc/x.json", add("/b", "1"))})},
                    {"up", "",
                     profile(kID2,
                             "08:00", {change("app", "plugin/../../x.json", add("/b", "1"))})},
                    {"zip", "",
                     profile(kID3, "08:00", {change("app", "plugin/../x.json", add("/b", "1"))})},
                    {"ok", "",
                     profile("44444444-4444-4444-4444-444444444444",
                             "08:00", {change("foo", "apps/x.json", add("/b", "1"))})}},
       .want = {{"../../etc/x.json", R"({"a":1})"},
                {"../x.json", R"({"a":1})"},
                {"packages/x.json", R"({"a":1})"},
                {"x.json", "<missing>"},
                {"apps/x.json", pretty({{"a", "1"}, {"b", "1"}})}},
       .rows = "etc|FAILURE|Err_Tovrin_FileSystem|Err_Tovrin_AccessDenied\n"
               "up|FAILURE|Err_Tovrin_FileSystem|Err_Tovrin_AccessDenied\n"
               "zip|FAILURE|Err_Tovrin_FileSystem|Err_Tovrin_AccessDenied\n"
               "ok|SUCCESS|NULL|NULL",
       .traces = {{"etc",
                   "fail to patch profile profileId: etc, err: FileSystem | AccessDenied | "
                   "TQProfilePatchError : configuration file ../../etc/x.json lies outside ../"},
                  {"up",
                   "fail to patch profile profileId: up, err: FileSystem | AccessDenied | "
                   "TQProfilePatchError : configuration file plugin/../../x.json lies "
                   "outside ../"},
                  {"zip",
                   "fail to patch profile profileId: zip, err: FileSystem | AccessDenied | "
                   "TQProfilePatchError : configuration file plugin/../x.json lies outside "
                   "../packages/app"}},
       .writes = {"../apps/x.json"},
       .gone = {"packages/app"},
       .kept = {"packages/app.zip"},
       .marked = std::vector<std::string>{"x.json"}},
      {.name = "an archive named after the platform root neither reads nor removes the agent",
       .packages = {{"agent", {.installerPath = "../../Nuvarra.zip"}}},
       .files = {{"apps/x.json", R"({"a":1})"}},
       .profiles = {{"p1", "",
                     profile(kID1, "08:00", {change("agent", "apps/x.json", add("/b", "1"))})}},
       .want = {{"apps/x.json", R"({"a":1})"}},
       .rows = "p1|FAILURE|Err_Tovrin_FileSystem|Err_Tovrin_FileNotFound",
       .traces = {{"p1",
                   "fail to patch profile profileId: p1, err: TQFailedToUnzipError : failed to "
                   "unzip ../../Nuvarra.zip; error "}},
       .kept = {"tovrin", "apps"}},
      {.name = "links that lead out of the tree are refused; one that stays inside is followed",
       .packages = {{"app", {{{"apps/out/a.json", R"({"src":"zip"})"}}}}},
       .files = {{"../../etc/x.json", R"({"a":1})"},
                 {"../../etc/f.json", R"({"a":1})"},
                 {"apps/real.json", R"({"a":1})"}},
       .profiles =
           {{"dir", "",
             profile(kID1, "08:00", {change("foo", "apps/dirlink/x.json", add("/b", "1"))})},
            {"file", "", profile(kID2, "08:00", {change("foo", "apps/f.json", add("/b", "1"))})},
            {"new", "",
             profile(kID3, "08:00", {change("foo", "apps/dirlink/deep/n.json", add("/b", "1"))})},
            {"write", "",
             profile("44444444-4444-4444-4444-444444444444", "08:00",
                     {change("app", "apps/out/a.json", add("/b", "1"))})},
            {"inside", "",
             profile("55555555-5555-5555-5555-555555555555", "08:00",
                     {change("foo", "apps/in.json", add("/b", "1"))})}},
       .want = {{"../../etc/x.json", R"({"a":1})"},
                {"../../etc/f.json", R"({"a":1})"},
                {"../../etc/deep/n.json", "<missing>"},
                {"../../etc/a.json", "<missing>"},
                {"apps/real.json", pretty({{"a", "1"}, {"b", "1"}})}},
       .rows = "dir|FAILURE|Err_Tovrin_FileSystem|Err_Tovrin_AccessDenied\n"
               "file|FAILURE|Err_Tovrin_FileSystem|Err_Tovrin_AccessDenied\n"
               "new|FAILURE|Err_Tovrin_FileSystem|Err_Tovrin_AccessDenied\n"
               "write|FAILURE|Err_Tovrin_FileSystem|Err_Tovrin_AccessDenied\n"
               "inside|SUCCESS|NULL|NULL",
       .traces = {{"dir",
                   "fail to patch profile profileId: dir, err: FileSystem | AccessDenied | "
                   "TQProfilePatchError : configuration file apps/dirlink/x.json lies outside ../"},
                  {"file",
                   "fail to patch profile profileId: file, err: FileSystem | AccessDenied | "
                   "TQProfilePatchError : configuration file apps/f.json lies outside ../"},
                  {"new",
                   "fail to patch profile profileId: new, err: FileSystem | AccessDenied | "
                   "TQProfilePatchError : configuration file apps/dirlink/deep/n.json lies "
                   "outside ../"},
                  {"write",
                   "FileSystem | AccessDenied | TQProfilePatchError : configuration file "
                   "apps/out/a.json lies outside ../"}},
       .writes = {"../apps/out/a.json", "../apps/in.json"},
       .gone = {"packages/app", "../../etc/deep"},
       .links = {{"apps/dirlink", "<root>/etc"},
                 {"apps/out", "../../../etc"},
                 {"apps/f.json", "<root>/etc/f.json"},
                 {"apps/in.json", "real.json"}}},
      {.name = "a link in a folder the handler left is refused",
       .packages = {{"app", {{{"apps/app/settings.json", R"({"src":"zip"})"}}}}},
       .files = {{"../../etc/s.json", R"({"src":"outside"})"}},
       .profiles = {{"p1", "",
                     profile(kID1, "08:00",
                             {change("app", "apps/app/settings.json", add("/x", "1"))})}},
       .want = {{"../../etc/s.json", R"({"src":"outside"})"},
                {"apps/app/settings.json", "<missing>"}},
       .rows = "p1|FAILURE|Err_Tovrin_FileSystem|Err_Tovrin_AccessDenied",
       .traces = {{"p1",
                   "fail to patch profile profileId: p1, err: FileSystem | AccessDenied | "
                   "TQProfilePatchError : configuration file apps/app/settings.json lies "
                   "outside ../packages/app"}},
       .kept = {"packages/app"},
       .handled = {"app"},
       .links = {{"packages/app/apps/app/settings.json", "<root>/etc/s.json"}}},
      {.name = "one file named under two cache keys gets one document, written once",
       .files = {{"apps/s/s.json", R"({"a":0})"}},
       .profiles = {{"p1", "",
                     profile(kID1, "08:00",
                             {change("foo", "apps/s/s.json", add("/x", "1")),
                              change("foo", "apps/s/s.json/", add("/y", "2"))})},
                    {"p2", "",
                     profile(kID2, "09:00", {change("bar", "apps//s/./s.json", add("/z", "3"))})}},
       .want = {{"apps/s/s.json", pretty({{"a", "0"}, {"x", "1"}, {"y", "2"}, {"z", "3"}})}},
       .rows = "p1|SUCCESS|NULL|NULL\np2|SUCCESS|NULL|NULL",
       .writes = {"../apps/s/s.json"}},
      {.name = "a file name that holds a NUL byte is refused",
       .files = {{"apps/g.json", R"({"a":1})"}},
       .profiles = {{"nul", "",
                     profile(kID1, "08:00",
                             {change("foo", "apps/g.json\\u0000.evil", add("/b", "1"))})}},
       .want = {{"apps/g.json", R"({"a":1})"}},
       .rows = "nul|FAILURE|Err_Tovrin_FileSystem|Err_Tovrin_AccessDenied",
       .traces = {{"nul",
                   "fail to patch profile profileId: nul, err: FileSystem | AccessDenied | "
                   "TQProfilePatchError : configuration file name apps/g.json\\u0000.evil holds "
                   "a NUL byte"}},
       .marked = std::vector<std::string>{}},
      {.name = "a named pipe or a folder under a file's name fails its change, the others go on",
       .files = {{"apps/x.json", R"({"a":1})"}, {"apps/dir.json/inner", "x"}},
       .profiles = {{"pipe", "",
                     profile(kID1, "08:00",
                             {change("foo", "apps/fifo.json", add("/b", "1")),
                              change("foo", "apps/x.json", add("/b", "1"))})},
                    {"dir", "",
                     profile(kID2, "09:00", {change("bar", "apps/dir.json", add("/b", "1"))})}},
       .want = {{"apps/x.json", pretty({{"a", "1"}, {"b", "1"}})}},
       .rows = "pipe" + failed + "\ndir" + failed,
       .traces = {{"pipe",
                   "fail to patch profile profileId: pipe, err: error reading configs from file: "
                   "../apps/fifo.json with error: open ../apps/fifo.json: not a regular file"},
                  {"dir",
                   "fail to patch profile profileId: dir, err: error reading configs from file: "
                   "../apps/dir.json with error: open ../apps/dir.json: not a regular file"}},
       .writes = {"../apps/x.json"},
       .fifos = {"apps/fifo.json"}},
      {.name = "one file through names that links inside the tree give gets one document",
       .files = {{"apps/real/s.json", R"({"a":0})"}},
       .profiles = {{"p1", "",
                     profile(kID1, "08:00", {change("foo", "apps/real/s.json", add("/x", "1"))})},
                    {"p2", "",
                     profile(kID2, "09:00", {change("bar", "apps/alias/s.json", add("/y", "2"))})},
                    {"p3", "",
                     profile(kID3, "10:00", {change("baz", "apps/abs/s.json", add("/z", "3"))})}},
       .want = {{"apps/real/s.json", pretty({{"a", "0"}, {"x", "1"}, {"y", "2"}, {"z", "3"}})}},
       .rows = "p1|SUCCESS|NULL|NULL\np2|SUCCESS|NULL|NULL\np3|SUCCESS|NULL|NULL",
       .writes = {"../apps/real/s.json"},
       .links = {{"apps/alias", "real"}, {"apps/abs", "<root>/top/Nuvarra/apps/real"}}},
      {.name = "a link left at the temporary name of an extraction is removed, never followed",
       .packages = {{"app", {{{"apps/app/settings.json", R"({"src":"zip"})"}}}},
                    {"lib", {{{"apps/lib.json", R"({"src":"zip"})"}}}}},
       .files = {{"../../etc/kept/f", "x"}},
       .profiles = {{"p1", "",
                     profile(kID1, "08:00",
                             {change("app", "apps/app/settings.json", add("/x", "1")),
                              change("lib", "apps/lib.json", add("/x", "1"))})}},
       .want = {{"apps/app/settings.json", pretty({{"src", "\"zip\""}, {"x", "1"}})},
                {"apps/lib.json", pretty({{"src", "\"zip\""}, {"x", "1"}})},
                {"../../etc/kept/f", "x"}},
       .rows = "p1|SUCCESS|NULL|NULL",
       .writes = {"../apps/app/settings.json", "../apps/lib.json"},
       .links = {{"packages/.app.extracting", "nowhere"},
                 {"packages/.lib.extracting", "<root>/etc/kept"}}},
      {.name = "a file where a folder would be fails as a folder that cannot be made",
       .packages = {{"app", {{{"apps/blocker/y.json", R"({"n":1})"}}}}},
       .files = {{"apps/blocker", "x"}},
       .profiles =
           {{"p1", "",
             profile(kID1, "08:00", {change("app", "apps/blocker/y.json", add("/m", "2"))})},
            {"p2", "",
             profile(kID2, "09:00", {change("foo", "apps/blocker/z.json", add("/m", "2"))})}},
       .want = {{"apps/blocker", "x"}},
       .rows = "p1|FAILURE|Err_Tovrin_FileSystem|Err_Tovrin_Diskfull\np2" + failed,
       .traces = {{"p1",
                   "FileSystem | Diskfull | Failed to create directory ../apps/blocker/; error "
                   "mkdir ../apps/blocker: not a directory"},
                  {"p2",
                   "fail to patch profile profileId: p2, err: error reading configs from file: "
                   "../apps/blocker/z.json with error: open ../apps/blocker/z.json: not a "
                   "directory"}}},
  };
  // Each case shares the hooks and the store with the others, but gets its own tree, recorders and
  // rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp also makes a new recording log, so the end-message count at the bottom covers only
    // this case.
    TearDown();
    SetUp();
    // The recorders belong to the fixture and would otherwise carry paths over from earlier cases.
    reads_.clear();
    writes_.clear();
    opened_.clear();
    marked_.clear();
    // The temporary database is shared by all cases, so earlier rows must go before this case
    // inserts its own.
    db_.exec("DELETE FROM profile_installation_statuses;");
    failWrite_ = c.failWrite;
    // Extraction runs before the case's files are written, so a file given under packages/<name>
    // replaces the extracted copy with the content the case expects.
    for (const auto& name : c.handled) {
      const std::string archive = installerPathOf(name, c.packages.at(name));
      makePackages({{name, c.packages.at(name)}});
      // Extracted into the folder that extractionFolder names for this archive, so the pass finds
      // it as a folder that extraction made.
      ASSERT_FALSE(extractArchive("tx", archive, extractionFolder(archive)));
    }
    // Paths with "../../" land under the temporary root, outside tree_ but still inside the folder
    // that TearDown removes.
    for (const auto& [rel, content] : c.files) testfiles::Write(tree_ + "/" + rel, content);
    // Links are made after the files, so a link can replace a file the case just wrote; the remove
    // clears any entry already there.
    for (const auto& [rel, target] : c.links) {
      const fs::path link = tree_ + "/" + rel;
      fs::create_directories(link.parent_path());
      fs::remove(link);
      // substr(6) drops the six characters of "<root>". For example, "<root>/etc" becomes root_ +
      // "/etc".
      fs::create_symlink(base::HasPrefix(target, "<root>") ? root_ + target.substr(6) : target,
                         link);
    }
    // Named pipes are made last, in folders that already exist, and the case fails if mkfifo
    // fails.
    for (const auto& rel : c.fifos) ASSERT_EQ(::mkfifo((tree_ + "/" + rel).c_str(), 0644), 0);

    run(c.packages, c.profiles);

    // Content of a missing file compares equal to the "<missing>" marker that the cases use.
    for (const auto& [rel, content] : c.want) {
      EXPECT_EQ(testfiles::Content(base::path::Join(tree_, rel)), content) << rel;
    }
    EXPECT_EQ(rows(), c.rows);
    // DISTINCT collapses every row to one value, so this holds only if each row written carries
    // the clock hook's time.
    EXPECT_EQ(db_.query("SELECT DISTINCT timestamp_utc FROM profile_installation_statuses"), kNow);
    for (const auto& [id, prefix] : c.traces) {
      EXPECT_TRUE(base::HasPrefix(trace(id), prefix)) << id << ": " << trace(id);
    }
    // An exact comparison, so an extra write, a missing one or a change of order all fail the
    // case.
    EXPECT_EQ(writes_, c.writes);
    for (const auto& rel : c.gone) EXPECT_FALSE(fs::exists(tree_ + "/" + rel)) << rel;
    for (const auto& rel : c.kept) EXPECT_TRUE(fs::exists(tree_ + "/" + rel)) << rel;
    if (c.marked) {
      EXPECT_EQ(marked_, *c.marked);
    }
    // Nothing outside the agent's tree is ever read or written, by name or through a link.
    for (const auto& p : reads_) EXPECT_TRUE(base::path::Within(tree_, p)) << p;
    for (const auto& p : writes_) EXPECT_TRUE(base::path::Within(tree_, p)) << p;
    for (const auto& p : opened_)
      EXPECT_TRUE(base::path::Within(fs::canonical(tree_).string(), p)) << p;
    // No torn or private extraction stays under a temporary name.
    for (const auto& e : fs::recursive_directory_iterator(tree_)) {
      // The name of every entry under the tree is checked, including entries in the packages
      // folder.
      EXPECT_FALSE(base::HasSuffix(e.path().string(), ".extracting")) << e.path();
    }
    auto lines = log_->messages();
    // Exactly one end message per pass, whether its profiles succeeded or not.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Processing profiles ended"), 1);
  }
}

// A pass killed while it extracts an archive, while it reads from the whole extraction, or
// while it removes the extraction folder leaves no folder under the archive's own name, and
// the next pass removes what was left and rebuilds the file from the whole archive. The child
// stops at the chosen point through a hook that raises SIGKILL, after the hook has written
// part of the archive or removed part of the folder.
TEST_F(ProfilePass, AKillDuringThePassLeavesNothingTrusted) {
  // The archive holds two files, while part.zip below holds only other.json, so an extraction torn
  // in the middle lacks settings.json.
  const std::map<std::string, Package> packages = {
      {"app", {{{"apps/app/settings.json", R"({"src":"zip"})"}, {"apps/app/other.json", "{}"}}}}};
  const std::string details =
      profile(kID1, "08:00", {change("app", "apps/app/settings.json", add("/x", "1"))});
  // The three points at which the child is killed.
  enum Point { Extracting, Reading, Removing };
  const struct {
    const char* name;
    Point at;
  } cases[] = {{"killed extracting", Extracting},
               {"killed reading", Reading},
               {"killed removing", Removing}};
  // Each point gets a new tree and empty rows, as in the table test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    db_.exec("DELETE FROM profile_installation_statuses;");
    // The partial archive lies outside tree_, so only the overridden unzip in the child ever reads
    // it.
    const std::string part = root_ + "/part.zip";
    makeZip(part, {{"apps/app/other.json", "{}"}});
    // Made before the fork, so the child and the later pass in the parent use the same archive and
    // records.
    PackageRecordMap records = makePackages(packages);

    // The pass runs in a child so that SIGKILL ends only that process; the parent then checks what
    // the killed pass left on disk.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // At the Extracting point, the partial archive is extracted into the real target and the
      // child is killed before returning, leaving torn content under the target name.
      auto unzip = util::Unzip.override(
          [&, real = util::Unzip.current()](const std::string& txid, const std::string& archive,
                                            const std::string& target) {
            if (c.at != Extracting) return real(txid, archive, target);
            (void)real(txid, part, target);
            ::raise(SIGKILL);
            return Error();
          });
      // At the Reading point, the child dies at the first read, after a whole extraction has been
      // made.
      auto read = readConfigFile.override(
          [&, real = readConfigFile.current()](const base::Tree& folder, const std::string& name) {
            if (c.at == Reading) ::raise(SIGKILL);
            return real(folder, name);
          });
      // At the Removing point, one file is deleted from the folder being removed before the kill,
      // leaving a folder that is whole in name but missing content.
      auto remove =
          fileutils::RemovePath.override([&, real = fileutils::RemovePath.current()](
                                             const std::string& txid, const std::string& path) {
            if (c.at != Removing) return real(txid, path);
            fs::remove(path + "/apps/app/settings.json");
            ::raise(SIGKILL);
            return Error();
          });
      // The row is built by hand and the two steps are called directly, so the child never reads
      // or writes status rows.
      ProfileRow row;
      row.ManifestVersion = "1.0";
      row.ProfileID = "p1";
      row.ProfileDetails = details;
      row.Operation = "install";
      auto installer = NewProfileInstaller("1.0", "../", records);
      installer->ApplyPatches("tx", {row});
      installer->UpdatePackageConfigFiles("tx");
      ::_exit(0);  // reached only when the pass did not stop at the chosen point
    }
    // A child that exited normally never reached its chosen point, and the assertion reports that.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // At every kill point, neither torn nor whole content appears under the archive's own name.
    EXPECT_FALSE(fs::exists(tree_ + "/packages/app")) << "a folder under the archive's own name";

    // Here the second pass inserts the row and must remove what the child left. It then rebuilds
    // settings.json from the whole archive, giving src "zip" plus x.
    run(packages, {{"p1", "", details}});
    EXPECT_EQ(rows(), "p1|SUCCESS|NULL|NULL");
    EXPECT_EQ(testfiles::Content(tree_ + "/apps/app/settings.json"),
              pretty({{"src", "\"zip\""}, {"x", "1"}}));
    EXPECT_FALSE(fs::exists(tree_ + "/packages/app"));
    // The temporary name is gone too, so nothing left by the killed pass survives the second one.
    EXPECT_FALSE(fs::exists(tree_ + "/packages/.app.extracting"));
  }
}

// What an earlier run left under an extraction's temporary name may hold a mount: its removal
// stops at the other filesystem, so what is mounted there stays whole, and the change that
// needed the extraction fails. The mount is made in a child with a mount namespace of its own.
TEST_F(ProfilePass, ALeftoverExtractionHoldingAMountKeepsWhatIsMounted) {
  // One archive file; the mount is placed under the extraction's temporary name before the pass
  // runs.
  const std::map<std::string, Package> packages = {
      {"app", {{{"apps/app/settings.json", R"({"src":"zip"})"}}}}};
  // The mount point sits inside the leftover folder that the pass will try to remove before
  // extracting.
  const std::string mount = tree_ + "/packages/.app.extracting/m", report = root_ + "/report";
  fs::create_directories(mount);
  // The folder to be mounted lies outside tree_, and its file must still hold "kept" after the
  // pass.
  testfiles::Write(root_ + "/kept/secret", "kept");
  // Runs in a child with its own mount namespace, so the bind mount never appears outside it.
  int status = testfiles::InPrivateMounts([&] {
    // Status 2 reports a failed bind mount, distinct from the report's failure code 3.
    if (::mount((root_ + "/kept").c_str(), mount.c_str(), nullptr, MS_BIND, nullptr) != 0) return 2;
    run(packages,
        {{"p1", "",
          profile(kID1, "08:00", {change("app", "apps/app/settings.json", add("/x", "1"))})}});
    // The results are written to a file that the parent reads, since the parent cannot see the
    // child's view of the mount.
    const std::string out = rows() + "\n" + trace("p1") + "\n" +
                            testfiles::Content(mount + "/secret") + "\n" +
                            testfiles::Content(tree_ + "/apps/app/settings.json");
    // WriteWholeFile answers an error when it fails; status 3 reports that failure.
    return base::WriteWholeFile(report, out) ? 3 : 0;
  });
  // InPrivateMounts answers kNoMountNamespace when no namespace can be made, and the test is
  // skipped then.
  if (status == testfiles::kNoMountNamespace) GTEST_SKIP() << "no mount namespace: not root";
  ASSERT_EQ(status, 0);
  // Expected: the change fails, and the trace shows that the removal stopped at the mount. The
  // mounted file still reads "kept", and settings.json was never made.
  EXPECT_EQ(testfiles::Content(report),
            "p1|FAILURE|Err_Tovrin_Internal|Err_Tovrin_Operational\n"
            "fail to patch profile profileId: p1, err: TQFailedToUnzipError : failed to unzip "
            "../packages/app.zip; error remove ../packages/.app.extracting: "
            "../packages/.app.extracting/m lies on another filesystem and is left in place\n"
            "kept\n<missing>");
  EXPECT_EQ(testfiles::Content(root_ + "/kept/secret"), "kept");
}

// A user who may write a folder inside the tree swaps it with a link to a folder outside, over
// and over, while a pass changes many files in it (and makes a folder there), and swaps the
// pass's extraction folder with a link outside while the pass reads from it. Nothing outside
// changes, and no outside content reaches a file, a row or the log: each file is reached
// through the folder that was opened, or its change is refused.
TEST_F(ProfilePass, AFolderSwappedWithALinkDuringThePassChangesNothingOutside) {
  // Each index gives two changes, so the single profile carries 120 changes.
  constexpr int kFiles = 60;
  constexpr long kMaxSwaps = 2'000'000;  // bounds the swapping thread however long the pass takes
  const std::string inside = R"({"src":"inside"})", secret = R"({"src":"secret"})";
  std::map<std::string, std::string> archive;
  std::vector<std::string> changes;
  // Every inside file has a secret twin at the same relative path outside the tree, so any read or
  // write through a swapped link would show up as "secret" or as a change outside.
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    testfiles::Write(tree_ + "/apps/sw/f" + n + ".json", inside);
    testfiles::Write(root_ + "/etc/f" + n + ".json", secret);
    archive["apps/sw/new/z" + n + ".json"] = inside;
    testfiles::Write(root_ + "/etc2/apps/sw/new/z" + n + ".json", secret);
    changes.push_back(change("foo", "apps/sw/f" + n + ".json", add("/x", "1")));
    changes.push_back(change("app", "apps/sw/new/z" + n + ".json", add("/x", "1")));
  }
  // Only app has an archive, holding the sixty apps/sw/new files.
  const std::map<std::string, Package> packages = {{"app", {archive}}};
  // The pairs that the thread exchanges; the first while the pass runs, the second from when
  // an extraction is whole until the pass writes, but never while it extracts: the archive is
  // written by its path.
  const std::string pairs[2][2] = {
      {tree_ + "/apps/sw", tree_ + "/apps/swlink"},
      {tree_ + "/packages/.app.extracting", tree_ + "/packages/applink"}};
  // The links exist before the thread starts, so each exchange swaps two names that both exist.
  fs::create_directory_symlink(root_ + "/etc", pairs[0][1]);
  fs::create_directory_symlink(root_ + "/etc2", pairs[1][1]);
  // Maps regular files to their content and everything else to "<folder>", so both a changed file
  // and a new entry show up as a difference.
  auto snapshot = [](const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      files[e.path().string()] = e.is_regular_file() ? testfiles::Content(e.path()) : "<folder>";
    }
    return files;
  };
  const auto outsideBefore = snapshot(root_ + "/etc"), outside2Before = snapshot(root_ + "/etc2");

  // running stops the thread, extracted opens the window for the second pair, and started makes
  // sure the thread is running before the pass begins.
  std::atomic<bool> running{true}, extracted{false}, started{false};
  std::atomic<long> swaps{0};
  // Held for the whole extraction, so the second pair is never swapped while the archive is being
  // extracted.
  std::mutex extracting;
  auto unzip = util::Unzip.override([&, real = util::Unzip.current()](const std::string& txid,
                                                                      const std::string& archive,
                                                                      const std::string& target) {
    std::lock_guard<std::mutex> lock(extracting);
    Error err = real(txid, archive, target);
    // Set after the extraction finishes, whether it succeeded or not, which opens the window for
    // swapping the extraction folder.
    extracted = true;
    return err;
  });
  auto write = writeConfigFile.override(
      [&, real = writeConfigFile.current()](const base::Tree& folder, const std::string& name,
                                            const std::string& data) {
        // The first write closes the window again, so the extraction folder is swapped only
        // between the end of extraction and the writes.
        extracted = false;
        return real(folder, name, data);
      });
  std::thread swapper([&] {
    started = true;
    // Bounded by kMaxSwaps as well as by running, so the thread ends even if the pass never
    // returns.
    for (long i = 0; i < kMaxSwaps && running; ++i) {
      for (int k = 0; k < 2; ++k) {
        std::unique_lock<std::mutex> lock(extracting, std::defer_lock);
        // try_lock means the thread skips the second pair instead of waiting while an extraction
        // holds the mutex.
        if (k == 1 && (!extracted || !lock.try_lock())) continue;
        // RENAME_EXCHANGE swaps the two names in one step; a failure, for instance while the
        // extraction folder does not exist, is ignored and retried on the next turn.
        if (::renameat2(AT_FDCWD, pairs[k][0].c_str(), AT_FDCWD, pairs[k][1].c_str(),
                        RENAME_EXCHANGE) == 0) {
          ++swaps;
        }
      }
    }
  });
  while (!started) std::this_thread::yield();
  run(packages, {{"p1", "", profile(kID1, "08:00", changes)}});
  running = false;
  swapper.join();
  // At least one swap must have happened, or the test would prove nothing about the race.
  EXPECT_GT(swaps, 0);
  // Whichever of the two names each folder has now, it is looked at where it stands.
  EXPECT_EQ(snapshot(root_ + "/etc"), outsideBefore);
  EXPECT_EQ(snapshot(root_ + "/etc2"), outside2Before);
  for (const auto& e : fs::recursive_directory_iterator(tree_)) {
    // symlink_status does not follow links, so only real files inside the tree are checked, not
    // the outside files reached through a link.
    if (fs::is_regular_file(e.symlink_status())) {
      EXPECT_FALSE(base::Contains(testfiles::Content(e.path()), "secret")) << e.path();
    }
  }
  EXPECT_FALSE(base::Contains(trace("p1"), "secret"));
  for (const auto& line : log_->messages()) EXPECT_FALSE(base::Contains(line, "secret")) << line;
}

// Three groups of failures. The overrides in each block end with the block, and the logged lines
// are checked together at the end.
TEST_F(ProfilePass, FailuresOfThePass) {
  {
    // The rows cannot be read, so ProcessProfile returns that same error, and the manifest version
    // passed to the reader is checked along the way.
    auto rows = getProfileStatuses.override([](const std::string& mv, const std::string&) {
      EXPECT_EQ(mv, "1.0");
      return std::make_pair(std::vector<ProfileRow>{}, Error::New("TQReadRecordsError : boom"));
    });
    EXPECT_EQ(NewProfileInstaller("1.0", "../", {})->ProcessProfile("tx").message(),
              "TQReadRecordsError : boom");
  }
  {
    // One row whose details are an empty object, so decoding is actually reached.
    db_.exec(
        "INSERT INTO profile_installation_statuses (manifest_version, profile_id, "
        "profile_details) VALUES ('1.0', 'p1', '{}');");
    // Decoding throws. The pass logs the exception and still returns no error, and the row's
    // status stays NULL.
    auto decode = decodeProfile.override(
        [](const ProfileRow&, model::Profile&) -> Error { throw std::runtime_error("broken"); });
    EXPECT_FALSE(NewProfileInstaller("1.0", "../", {})->ProcessProfile("tx"));
  }
  {
    // A row that is gone by the time its status is written, and a store that fails.
    auto installer = NewProfileInstaller("1.0", "../", {});
    // Updating a row that does not exist logs "record not found" and changes nothing.
    installer->updateProfileInstalltionStatusRecords("tx", "gone", {"gone", "SUCCESS", ""});
    // From here on every set fails, so the next update logs the failure together with the status
    // it tried to write.
    auto set = dal::SQLSet.override(
        [](const dal::Store&, sqlite::RecordRef) { return Error::New("read-only"); });
    installer->updateProfileInstalltionStatusRecords("tx", "p1", {"p1", "SUCCESS", ""});
    // The failing init and close stay in force for both the third update and the final
    // ProcessProfile. That final pass cannot connect, so it returns an error.
    auto init = dal::SQLInit.override([](const dal::Store&) { return Error::New("no database"); });
    auto close = dal::SQLClose.override([](const dal::Store&) { return Error::New("stuck"); });
    installer->updateProfileInstalltionStatusRecords("tx", "p1", {"p1", "SUCCESS", ""});
    EXPECT_EQ(NewProfileInstaller("1.0", "../", {})->ProcessProfile("tx").message(),
              "TQReadRecordsError : Connection to sqlite failed. no database");
  }
  // No status ever reached the p1 row: it was read but decoding threw, the set failed, and the
  // final pass could not connect.
  EXPECT_EQ(db_.query("SELECT status FROM profile_installation_statuses"), "NULL");
  auto lines = log_->messages();
  std::vector<std::string> errors;
  // Only lines starting with "TQ" are kept, each cut before ", trace" so that the varying trace
  // text is left out of the comparison.
  for (const auto& l : lines) {
    if (base::HasPrefix(l, "TQ")) errors.push_back(l.substr(0, l.find(", trace")));
  }
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "TQReadRecordsError unable to fetch profiles for the manifest_version : 1.0, "
                "error : TQReadRecordsError : boom",
                "TQProcessProfileError panic occured while proceesing profiles panic : broken",
                "TQReadRecordsError Unable to read profileStatus data , profile_id : gone, err : "
                "record not found ",
                "TQReadRecordsError TQReadRecordsError : Profile status update failed. "
                "profile_status : {ManifestVersion:1.0 ProfileID:p1 ProfileDetails:{} "
                "Status:SUCCESS ErrorCode: SubErrorCode: StackTrace: TimestampUTC:2026-12-15 "
                "10:00:00 +0000 UTC Operation:install ModifiedTime:0001-01-01 00:00:00 +0000 UTC} "
                ", err : read-only\n",
                "TQReadRecordsError TQReadRecordsError : Unable to connect to sqlite . no "
                "database\n",
                "TQReadRecordsError TQReadRecordsError : Failure to close DB connection. stuck\n",
                "TQReadRecordsError TQReadRecordsError : Failed to close DB connection. stuck\n",
                "TQReadRecordsError unable to fetch profiles for the manifest_version : 1.0, "
                "error : TQReadRecordsError : Connection to sqlite failed. no database",
            }));
}

TEST(ProfileNames, KeysCoreFilesAndArchivePaths) {
  // Keys are lower case and keep only the base name: "Foo" with "a/B/Settings.JSON" gives
  // "foo:settings.json".
  EXPECT_EQ(generatePackageConfigKey("Foo", "a/B/Settings.JSON"), "foo:settings.json");
  EXPECT_EQ(generatePackageConfigKey("foo", "x.json"), "foo:x.json");
  // The check strips every leading "/" and then tests the prefix with case sensitivity, so
  // "configuration/" and "config_bkp/" count as core files but "Config/" and "./config/" do not.
  for (const char* name : {"config/a.json", "//config/a.json", "configuration/a.json",
                           "config_bkp/a.json", "config"}) {
    EXPECT_TRUE(isKestrumConfig(name)) << name;
  }
  for (const char* name : {"Config/a.json", "a/config/x.json", "./config/a.json", ""}) {
    EXPECT_FALSE(isKestrumConfig(name)) << name;
  }
  // All leading slashes go first, then exactly one "plugin/". "plugin/plugin/y.json" keeps the
  // second one, and "plugins/" is not a match.
  EXPECT_EQ(trimPluginPrefixFromFilePath("//plugin/x/y.json"), "x/y.json");
  EXPECT_EQ(trimPluginPrefixFromFilePath("plugin/plugin/y.json"), "plugin/y.json");
  EXPECT_EQ(trimPluginPrefixFromFilePath("plugins/y.json"), "plugins/y.json");
}

TEST(ProfileFiles, WritesKeepModeAndOwnerAndCreateWith0766) {
  testfiles::TempFolder tmp("tovrin-profile-write");
  const std::string dir = tmp.Path();
  auto folder = base::Tree::Open(dir);
  ASSERT_TRUE(folder);
  // With a mask of 022, a new file created with 0766 ends up as 0744.
  const mode_t mask = ::umask(022);
  EXPECT_FALSE(writeConfigFile(*folder, "new.json", "{}"));
  EXPECT_EQ(testfiles::Mode(dir + "/new.json"), 0744u);
  // The old content is longer than the new one and the mode is 0600, so the checks below show that
  // the file is replaced whole and keeps its mode.
  testfiles::Write(dir + "/old.json", "old old old", 0600);
  EXPECT_FALSE(writeConfigFile(*folder, "old.json", "new"));
  EXPECT_EQ(testfiles::Content(dir + "/old.json"), "new");
  EXPECT_EQ(testfiles::Mode(dir + "/old.json"), 0600u);
  ::umask(mask);
  // The message joins the folder's path with the name, both where it names the file and in the
  // system error that follows.
  auto missing = readConfigFile(*folder, "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "error reading configs from file: " + dir +
                                           "/none.json with error: open " + dir +
                                           "/none.json: no such file or directory");
}

}  // namespace
}  // namespace tovrin::profileinstaller

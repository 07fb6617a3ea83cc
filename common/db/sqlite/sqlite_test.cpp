/*
 * Tests the SQLite store through its Service interface and checks each outcome against a separate
 * view of the database file, read and written with TempDB's query and exec. The naming and schema
 * tests use only the table mappings; the other tests drive a live store. The SqliteStore fixture
 * opens a store on its own TempDB before each test and expects Close to succeed afterwards. Tests
 * seed rows with raw SQL, run one store operation and compare query text, in which columns are
 * joined by "|" and rows by newlines. Error texts are compared exactly, so any change to a message
 * format must be made here too.
 */
#include "common/db/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/autoupdate/autoupdate.h"
#include "common/db/sqlite/testdb_test.h"

namespace common::db::sqlite {
namespace {

using autoupdate::InstallationStatus;
using autoupdate::InstallVariables;
using autoupdate::PackageInstallationStatus;
using autoupdate::ProfileInstallationStatuses;
using autoupdate::TovrinStatus;
using testing::TempDB;

// Every time case falls on one fixed civil day, so expectations differ only in clock time; At(12,
// 0, 0, 500000000) is half a second past noon.
base::Time At(int h, int m, int s, int nanos = 0) {
  return base::FromCivil(base::Civil{2026, 4, 9, h, m, s, nanos, 0});
}

// Sets only the two key fields, manifest_version and name; pkg("1.0") leaves Name empty, which is
// how the tests build an incomplete key.
PackageInstallationStatus pkg(std::string version, std::string name = "") {
  PackageInstallationStatus p;
  p.ManifestVersion = std::move(version);
  p.Name = std::move(name);
  return p;
}

// The store is not yet open; callers must Init it. The path is kept in the Config, so an empty
// path appears as "&{DBName:}" in error texts.
std::shared_ptr<Service> storeOn(const std::string& path) {
  return New(std::make_shared<Config>(Config{path}));
}

TEST(SqliteNaming, ColumnAndTableNames) {
  struct Case {
    std::string_view name;
    std::string column;
  } cases[] = {
      {"ProfileID", "profile_id"},
      {"SourceURL", "source_url"},
      {"AvailableURLs", "available_urls"},
      {"TimestampUTC", "timestamp_utc"},
      {"AgentTimestampUTC", "agent_timestamp_utc"},
      {"InProgress", "in_progress"},
      {"MessageID", "message_id"},
      {"Name", "name"},
      {"IDCard", "id_card"},
  };
  // Each failure carries the field name, so the failing case is visible; "IDCard" gives "id_card"
  // because ID is a word of its own, and "AvailableURLs" keeps "URLs" whole.
  for (const auto& c : cases) EXPECT_EQ(ColumnName(c.name), c.column) << c.name;

  // A name whose last word is already plural stays unchanged, as "ProfileInstallationStatuses"
  // shows; "Category" takes "ies" and "Box" takes "es".
  EXPECT_EQ(TableName("InstallationStatus"), "installation_statuses");
  EXPECT_EQ(TableName("ProfileInstallationStatuses"), "profile_installation_statuses");
  EXPECT_EQ(TableName("Category"), "categories");
  EXPECT_EQ(TableName("Box"), "boxes");
}

// The mapping of each record matches the agent's tables column for column.
TEST(SqliteNaming, RecordsMatchTheSchema) {
  TempDB db;
  auto check = [&](const Table& table, const std::string& keys) {
    std::string columns;
    std::string keyColumns;
    for (const Column& c : table.columns) {
      // The names are joined with commas, as group_concat does, so one string comparison checks
      // both the column names and that field order equals the schema's column order.
      columns += (columns.empty() ? "" : ",") + c.name;
      if (c.key) keyColumns += (keyColumns.empty() ? "" : ",") + c.name;
    }
    std::string expected =
        db.query("SELECT group_concat(name, ',') FROM pragma_table_info('" + table.name + "')");
    EXPECT_EQ(columns, expected) << table.name;
    EXPECT_EQ(keyColumns, keys) << table.name;
  };
  // Key columns are listed in field order; a record with two keys gives both names, comma-joined.
  check(TableOf<InstallationStatus>(), "version");
  check(TableOf<PackageInstallationStatus>(), "manifest_version,name");
  check(TableOf<ProfileInstallationStatuses>(), "manifest_version,profile_id");
  check(TableOf<TovrinStatus>(), "application_name");
}

TEST(SqliteInit, OpenCloseAndTheirErrors) {
  TempDB db;
  auto store = storeOn(db.path());
  // Close succeeds on a store that was never opened, and again on one already closed.
  EXPECT_FALSE(store->Close()) << "close before any open";
  ASSERT_FALSE(store->Init());
  ASSERT_FALSE(store->Init()) << "a second open closes the first";
  // Count gives 0 both for an empty open table and for a closed store, so a count alone cannot
  // tell the two apart.
  EXPECT_EQ(store->Count("tovrin_statuses"), 0);
  EXPECT_FALSE(store->Close());
  EXPECT_FALSE(store->Close());
  EXPECT_EQ(store->Count("tovrin_statuses"), 0) << "closed";

  // An empty path and a null config are refused, and the message shows the config formatted as
  // "&{...}" or "<nil>".
  EXPECT_EQ(storeOn("")->Init().message(),
            "database connection to config : &{DBName:} is not available");
  EXPECT_EQ(New(nullptr)->Init().message(),
            "database connection to config : <nil> is not available");

  // The folders in this path do not exist, so SQLite cannot open the file; Close still succeeds on
  // the store that failed to open.
  std::string missing = db.dir() + "/no/such/folder/x.db";
  auto bad = storeOn(missing);
  EXPECT_EQ(bad->Init().message(),
            "failed to initilaize database connection for config : "
            "&{DBName:" +
                missing +
                "} with error : unable to open "
                "database file");
  EXPECT_FALSE(bad->Close());
}

TEST(SqliteInit, MissingFileIsCreatedEmptyWithIncrementalVacuum) {
  TempDB db(false);
  auto store = storeOn(db.path());
  ASSERT_FALSE(store->Init());
  EXPECT_TRUE(std::filesystem::exists(db.path()));
  std::vector<InstallationStatus> rows;
  // A newly created file has no tables, so the read fails with SQLite's own text.
  EXPECT_EQ(store->GetWhere(-1, "status IN (?)", "INPROGRESS", &rows).message(),
            "no such table: installation_statuses");
  // CreateTable with a null record of the right type returns an error instead of creating
  // anything.
  EXPECT_TRUE(store->CreateTable(static_cast<const TovrinStatus*>(nullptr))) << "no record";
  TovrinStatus row{"Tovrin", 1};
  ASSERT_FALSE(store->CreateTable(&row));
  ASSERT_FALSE(store->Add(&row));
  EXPECT_FALSE(store->Close());
  // SQLite reports auto_vacuum 2 for incremental mode. The query runs after Close, so it checks
  // what reached the file.
  EXPECT_EQ(db.query("PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(db.query("SELECT * FROM tovrin_statuses"), "Tovrin|1");
}

class SqliteStore : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test, so no test body runs against a store that did not open.
  void SetUp() override {
    store = storeOn(db.path());
    ASSERT_FALSE(store->Init());
  }
  // Every statement is finalized, so closing always works.
  void TearDown() override { EXPECT_FALSE(store->Close()); }

  // Names are inserted as b, a, c, so rowid order differs from key order. Two rows are
  // DOWNLOAD_SUCCESS (1.0/b and 2.0/a), and two have type 'x'.
  void addPackages() {
    db.exec(
        "INSERT INTO package_installation_statuses (manifest_version, name, type, status, "
        "version) VALUES "
        "('1.0', 'b', 'LRP', 'DOWNLOAD_SUCCESS', '1'),"
        "('1.0', 'a', 'SRP', 'INSTALL_FAILURE', '2'),"
        "('1.0', 'c', 'x', 'INSTALL_SUCCESS', '3'),"
        "('2.0', 'a', 'x', 'DOWNLOAD_SUCCESS', '4');");
  }
  // A snapshot of the whole table in rowid order, used to prove that a write changed nothing.
  std::string packages() const {
    return db.query("SELECT * FROM package_installation_statuses ORDER BY rowid");
  }

  TempDB db;
  std::shared_ptr<Service> store;
};

// Joins each record's key fields as "version/name" for compact comparisons.
std::vector<std::string> names(const std::vector<PackageInstallationStatus>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ManifestVersion + "/" + r.Name);
  return out;
}

TEST_F(SqliteStore, ReadsWithLimitsListsAndOrder) {
  addPackages();
  using V = std::vector<std::string>;
  std::vector<PackageInstallationStatus> rows(3);  // a list target is emptied first
  // Only 1.0/b and 1.0/a have a type other than 'x'. The three records placed in the list
  // beforehand are dropped.
  ASSERT_FALSE(store->GetWhere(-1, "type <> ?", "x", &rows));
  EXPECT_EQ(names(rows), (V{"1.0/b", "1.0/a"})) << "in the table's own order";
  ASSERT_FALSE(store->GetWhere(-1, "manifest_version = ?", "1.0", &rows));
  EXPECT_EQ(rows.size(), 3u);
  // A limit of 2 cuts the three 1.0 rows to two, while Get with limit 0 still returns all four
  // rows.
  ASSERT_FALSE(store->GetWhere(2, "manifest_version = ?", "1.0", &rows));
  EXPECT_EQ(rows.size(), 2u);
  ASSERT_FALSE(store->Get(0, &rows));
  EXPECT_EQ(rows.size(), 4u);

  std::vector<std::string> two = {"DOWNLOAD_SUCCESS", "INSTALL_FAILURE"};
  // The two-element list expands to two placeholders, so the condition takes three values in all;
  // "name DESC" puts b before a.
  ASSERT_FALSE(store->GetWhereOrderByWithMultipleArgs(
      -1, "name DESC", &rows, "manifest_version = ? AND status IN (?)", {"1.0", two}));
  EXPECT_EQ(names(rows), (V{"1.0/b", "1.0/a"}));
  // Each Status in the list is converted through its own SQLValue; ordering by rowid gives 1.0/b
  // before 2.0/a.
  ASSERT_FALSE(store->GetWhereOrderBy(-1, "rowid", "status IN (?)",
                                      std::vector<autoupdate::Status>{"DOWNLOAD_SUCCESS"}, &rows));
  EXPECT_EQ(names(rows), (V{"1.0/b", "2.0/a"}));
  // An empty list binds a single NULL, and "IN (NULL)" matches no row, so the list ends up empty.
  ASSERT_FALSE(store->GetWhere(-1, "status IN (?)", std::vector<std::string>{}, &rows));
  EXPECT_TRUE(rows.empty()) << "an empty list stands for NULL";

  // Only Name is set, so the record condition matches name 'a' in both versions; the empty braces
  // pass no argument.
  PackageInstallationStatus match;
  match.Name = "a";
  ASSERT_FALSE(store->GetWhere(-1, &match, {}, &rows));
  EXPECT_EQ(names(rows), (V{"1.0/a", "2.0/a"}));
  PackageInstallationStatus one;
  // Both rows match, and key order puts manifest version 1.0 before 2.0.
  ASSERT_FALSE(store->GetWhereObject(&match, &one));
  EXPECT_EQ(one.ManifestVersion, "1.0") << "first in key order";
  // The target still holds 1.0/a, and reading the 2.0 row replaces both key fields.
  store->First(&one, "manifest_version = ?", {"2.0"});
  EXPECT_EQ(one.ManifestVersion + one.Name, "2.0a");
}

TEST_F(SqliteStore, SingleRecordTargetTakesTheLastRow) {
  db.exec(
      "INSERT INTO package_installation_statuses (manifest_version, name, type, version) VALUES "
      "('1.0', 'a', 'LRP', '7'), ('1.0', 'b', NULL, '8');");
  // The single record receives each row in turn, so it ends with the last row's values. Row a sets
  // Type to LRP, and row b then changes Name and Version to b and 8.
  PackageInstallationStatus row;
  ASSERT_FALSE(store->GetWhere(-1, "manifest_version = ?", "1.0", &row));
  EXPECT_EQ(row.Name, "b");
  EXPECT_EQ(row.Version, "8");
  // A NULL column is never scanned, so row b's NULL type leaves "LRP" from row a in place.
  EXPECT_EQ(row.Type, "LRP") << "NULL in the last row keeps the earlier value";

  PackageInstallationStatus none;
  none.Name = "kept";
  // No row matches, and the single record is left untouched because a batch commits only when the
  // read succeeds.
  Error err = store->GetWhere(-1, "manifest_version = ?", "9.9", &none);
  EXPECT_TRUE(err.Is(ErrRecordNotFound));
  EXPECT_EQ(err.message(), "record not found");
  EXPECT_EQ(none.Name, "kept");
  // For a list target, no rows is not an error; the list is simply left empty.
  std::vector<PackageInstallationStatus> list;
  EXPECT_FALSE(store->GetWhere(-1, "manifest_version = ?", "9.9", &list));
  EXPECT_TRUE(list.empty());
}

TEST_F(SqliteStore, BadConditionsAreRefused) {
  addPackages();
  std::vector<PackageInstallationStatus> rows;
  // The "?" count of the text is checked against the arguments before SQLite sees it, and the
  // message quotes the condition.
  EXPECT_EQ(store->GetWhere(-1, "name = ? AND type = ?", "a", &rows).message(),
            "get where :: condition \"name = ? AND type = ?\" takes 2 arguments, not 1");
  // A "?" inside quotes is literal text, so one argument fits. No row has the name '?', so the
  // result is empty.
  EXPECT_FALSE(store->GetWhere(-1, "name = '?' AND type = ?", "x", &rows))
      << "a quoted ? is no placeholder";
  EXPECT_EQ(names(rows), (std::vector<std::string>{}));
  // SQLite rejects an unknown column, and that surfaces as an error from the read.
  EXPECT_TRUE(store->GetWhere(-1, "no_such_column = ?", "a", &rows));
}

// Each case stores one raw SQL expression in one column of a fresh row and reads it back. Cases
// with an error text expect the read to fail and the list to stay empty.
TEST_F(SqliteStore, ReadConversions) {
  struct Case {
    std::string column, stored;
    std::function<void(const PackageInstallationStatus&)> check;
    std::string error = "";  // the select fails with this text
  } cases[] = {
      {"installation_variables", "CAST('{\"a\":\"x\",\"b\":\"y\"}' AS BLOB)",
       [](auto& r) {
         // Installation variables are read only from a blob: text or an integer fails, a blob
         // "null" gives a present map with no entries, and NULL gives an absent map.
         ASSERT_TRUE(r.InstallationVariables.present());
         EXPECT_EQ(*r.InstallationVariables.get(), (InstallVariables::Map{{"a", "x"}, {"b", "y"}}));
       }},
      {"installation_variables", "CAST('null' AS BLOB)",
       [](auto& r) {
         ASSERT_TRUE(r.InstallationVariables.present());
         EXPECT_TRUE(r.InstallationVariables.get()->empty());
       },
       ""},
      {"installation_variables", "NULL",
       [](auto& r) { EXPECT_FALSE(r.InstallationVariables.present()); }},
      {"installation_variables", "'{\"a\":\"x\"}'", nullptr, "Failed to scan Install Variables"},
      {"installation_variables", "7", nullptr, "Failed to scan Install Variables"},
      {"installation_variables", "CAST('{\"a\":1}' AS BLOB)", nullptr,
       "json: cannot unmarshal number into a value of type string"},
      {"status", "NULL", [](auto& r) { EXPECT_EQ(r.Status.str(), ""); }},
      {"status", "CAST('INVALID' AS BLOB)", [](auto& r) { EXPECT_EQ(r.Status.str(), "INVALID"); }},
      {"skip_restart", "1", [](auto& r) { EXPECT_TRUE(r.SkipRestart); }},
      {"download_retry_count", "'4'", [](auto& r) { EXPECT_EQ(r.DownloadRetryCount, 4); }},
      {"download_retry_count", "'many'", nullptr,
       "column download_retry_count: cannot read many as a whole number"},
      {"timestamp_utc", "'2026-04-09 12:00:00+00:00'",
       [](auto& r) { EXPECT_EQ(r.TimestampUTC, At(12, 0, 0)); }},
      {"timestamp_utc", "'2026-04-09T14:00:00.5+02:00'",
       [](auto& r) { EXPECT_EQ(r.TimestampUTC, At(12, 0, 0, 500000000)); }},
      {"timestamp_utc", "'2026-04-09T12:00:00Z'",
       [](auto& r) { EXPECT_EQ(r.TimestampUTC, At(12, 0, 0)); }},
      {"timestamp_utc", "'2026-04-09 12:30'",
       [](auto& r) { EXPECT_EQ(r.TimestampUTC, At(12, 30, 0)); }},
      {"timestamp_utc", "'2026-04-09'", [](auto& r) { EXPECT_EQ(r.TimestampUTC, At(0, 0, 0)); }},
      {"timestamp_utc", "'yesterday'", [](auto& r) { EXPECT_TRUE(r.TimestampUTC.IsZero()); }},
      {"timestamp_utc", std::to_string(At(12, 0, 0).UnixSeconds()),
       [](auto& r) { EXPECT_EQ(r.TimestampUTC, At(12, 0, 0)); }},
      {"timestamp_utc", std::to_string(At(12, 0, 0).UnixSeconds() * 1000 + 500),
       [](auto& r) { EXPECT_EQ(r.TimestampUTC, At(12, 0, 0, 500000000)); }},
  };
  // SCOPED_TRACE names the column and stored value of a failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + " = " + c.stored);
    // Deleting first leaves exactly one row per case, and columns not named take their table
    // defaults.
    db.exec(
        "DELETE FROM package_installation_statuses;"
        "INSERT INTO package_installation_statuses (manifest_version, name, " +
        c.column + ") VALUES ('1.0', 'a', " + c.stored + ");");
    std::vector<PackageInstallationStatus> rows;
    // The time cases include an offset: 14:00:00.5+02:00 reads as 12:00:00.5 UTC. Unix seconds,
    // and milliseconds with 500 added, both read back as the expected time, while 'yesterday'
    // reads as a zero time without error.
    Error err = store->GetWhere(-1, "manifest_version = ?", "1.0", &rows);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(rows.size(), 1u);
    c.check(rows[0]);
  }

  // Values that the schema's text columns cannot hold, given to the conversions directly.
  autoupdate::Status status;
  // Numbers handed straight to the Status conversion read as their decimal text, 12 and 1.5.
  EXPECT_FALSE(status.SQLScan(Value::Integer(12)));
  EXPECT_EQ(status.str(), "12");
  EXPECT_FALSE(status.SQLScan(Value::Float(1.5)));
  EXPECT_EQ(status.str(), "1.5");
  // NULL passed to SQLScan directly gives "FAILURE", while a NULL column read through the store
  // leaves the status at "" because the store never scans NULL.
  EXPECT_FALSE(status.SQLScan(Value()));
  EXPECT_EQ(status.str(), "FAILURE") << "NULL handed to the conversion itself";
  // The version column's scan accepts an integer and stores its decimal text.
  PackageInstallationStatus r;
  EXPECT_FALSE(
      TableOf<PackageInstallationStatus>().find("version")->scan(&r, Value::Integer(12), false));
  EXPECT_EQ(r.Version, "12");
}

// A time kept in a column that is not declared as a time reads as text, which fails.
struct Probe {
  // Key is flagged kKey in the field table below, so probes has a one-column key.
  std::string Key;
  base::Time When;
};
TOVRIN_RECORD(Probe, field("Key", &Probe::Key, {}, kKey), field("When", &Probe::When));
TOVRIN_TABLE(Probe)

TEST_F(SqliteStore, TimeInAColumnOfAnotherType) {
  // The column is declared text, so scan gets timeColumn false, and scanTime refuses the text
  // form. The name is quoted because WHEN is an SQL keyword.
  db.exec(
      "CREATE TABLE probes (key text PRIMARY KEY, \"when\" text);"
      "INSERT INTO probes VALUES ('k', '2026-04-09 12:00:00+00:00');");
  Probe p;
  EXPECT_EQ(store->GetWhere(-1, "key = ?", "k", &p).message(),
            "column when: cannot read 2026-04-09 12:00:00+00:00 as a time");
}

TEST_F(SqliteStore, WriteRule) {
  db.exec(
      "INSERT INTO package_installation_statuses (manifest_version, name, status, skip_restart, "
      "error_code, sub_error_code, download_retry_count, installation_variables) VALUES "
      "('1.0', 'a', 'FAILURE', 1, 'Err_Tovrin_Internal', 'Err_Tovrin_Operational', 3, "
      "CAST('{\"old\":\"v\"}' AS BLOB)),"
      "('1.0', '', 'DOWNLOAD_SUCCESS', 0, NULL, NULL, 0, NULL);");
  const std::string cols =
      "SELECT status, skip_restart, error_code, sub_error_code, download_retry_count, "
      "typeof(installation_variables), installation_variables, timestamp_utc FROM "
      "package_installation_statuses WHERE name = 'a'";

  // Empty codes, a false flag, a zero count and an absent map leave their columns alone.
  PackageInstallationStatus row = pkg("1.0", "a");
  // Set writes only non-empty fields, so the status and time change while the other columns keep
  // their seeded values.
  row.Status = "INSTALL_SUCCESS";
  row.TimestampUTC = At(12, 0, 0);
  ASSERT_FALSE(store->Set(&row));
  // A time is written as text with a "+00:00" offset, and the half second below is written as
  // ".5".
  EXPECT_EQ(db.query(cols),
            "INSTALL_SUCCESS|1|Err_Tovrin_Internal|Err_Tovrin_Operational|3|blob|{\"old\":\"v\"}|"
            "2026-04-09 12:00:00+00:00");

  // A present map without entries is written as {}.
  row.InstallationVariables = InstallVariables(InstallVariables::Map{});
  row.TimestampUTC = At(12, 0, 0, 500000000);
  ASSERT_FALSE(store->Set(&row));
  EXPECT_EQ(db.query(cols),
            "INSTALL_SUCCESS|1|Err_Tovrin_Internal|Err_Tovrin_Operational|3|blob|{}|"
            "2026-04-09 12:00:00.5+00:00");

  // Members sorted, no blanks, <, > and & escaped.
  row.InstallationVariables.ensure() = {{"b", "<&>"}, {"a", "1"}};
  ASSERT_FALSE(store->Set(&row));
  EXPECT_EQ(db.query("SELECT installation_variables FROM package_installation_statuses WHERE "
                     "name = 'a'"),
            R"({"a":"1","b":"\u003c\u0026\u003e"})");

  // A key that matches no row changes nothing and is no error; an incomplete key is refused.
  std::string before = packages();
  // The full key 1.0/zz matches no row, so nothing changes and no error is returned.
  PackageInstallationStatus unknown = pkg("1.0", "zz");
  unknown.Status = "INVALID";
  EXPECT_FALSE(store->Set(&unknown));
  PackageInstallationStatus noName = pkg("1.0");
  noName.Status = "INVALID";
  // The missing key is caught before any statement runs. The message names the field, Name, and
  // not its column.
  EXPECT_EQ(store->Set(&noName).message(),
            "set :: key field Name of package_installation_statuses is not set");
  // An unchanged snapshot proves that neither of the two Set calls touched the table.
  EXPECT_EQ(packages(), before);

  // application_name is the key, so Set changes only in_progress, from 1 to 2.
  TovrinStatus run{"Tovrin", 2};
  db.exec("INSERT INTO tovrin_statuses VALUES ('Tovrin', 1);");
  ASSERT_FALSE(store->Set(&run));
  EXPECT_EQ(db.query("SELECT * FROM tovrin_statuses"), "Tovrin|2");
}

TEST_F(SqliteStore, InsertsAndTransactions) {
  PackageInstallationStatus a = pkg("1.0", "a");
  // The operation column gets its table default, "install", because the empty Operation field is
  // left out of the insert.
  ASSERT_FALSE(store->Add(&a));
  EXPECT_EQ(db.query("SELECT operation, status FROM package_installation_statuses"), "install|")
      << "an empty field with a table default is left out";

  PackageInstallationStatus b = pkg("1.0", "b");
  std::vector<PackageInstallationStatus> batch = {b, a};  // a exists already
  // b is inserted first, then a fails its unique key; the whole transaction rolls back, so b is
  // gone too.
  Error err = store->AddAll(batch);
  EXPECT_EQ(err.message(),
            "failed to perform operation : UNIQUE constraint failed: "
            "package_installation_statuses.manifest_version, package_installation_statuses.name");
  EXPECT_EQ(store->Count("package_installation_statuses"), 1) << "nothing of the batch stays";
  batch = {b};
  ASSERT_FALSE(store->AddAll(batch));
  EXPECT_EQ(store->Count("package_installation_statuses"), 2);

  // Count returns 0 for a table that does not exist.
  EXPECT_EQ(store->Count("no_such_table"), 0);
  // The quoted text does not run as a second statement; the next line confirms the table still
  // exists.
  EXPECT_EQ(store->Count("tovrin_statuses\"; DROP TABLE \"tovrin_statuses"), 0);
  EXPECT_EQ(db.query("SELECT count(*) FROM sqlite_master WHERE name = 'tovrin_statuses'"), "1");

  // This store was never opened. Each operation prefixes its own name to the message, and
  // CreateTable also shows the config.
  auto closed = storeOn(db.path());
  EXPECT_EQ(closed->Add(&a).message(), "add :: Database connection is not available");
  EXPECT_EQ(closed->CreateTable(&a).message(),
            "create Table :: Database connection to config : &{DBName:" + db.path() +
                "} is not available");
  EXPECT_EQ(closed->Count("package_installation_statuses"), 0);
  PackageInstallationStatus untouched;
  // First reports nothing, so the only sign of failure is that the record stays equal to a default
  // one.
  closed->First(&untouched, {}, {});
  EXPECT_EQ(untouched, PackageInstallationStatus{});
}

TEST_F(SqliteStore, ExecuteRunsInATransaction) {
  db.exec("INSERT INTO tovrin_statuses VALUES ('Tovrin', 1);");
  TovrinStatus one;
  // An UPDATE returns no rows, so a single-record target fails with record not found, and the
  // transaction rolls back the update.
  Error err = store->Execute(&one, "UPDATE tovrin_statuses SET in_progress = ?", {5});
  EXPECT_EQ(err.message(), "failed to perform operation : record not found");
  EXPECT_EQ(db.query("SELECT in_progress FROM tovrin_statuses"), "1") << "rolled back";

  // A list target accepts no rows, so the update is kept and the two records placed in the list
  // are dropped.
  std::vector<TovrinStatus> list(2);
  ASSERT_FALSE(store->Execute(&list, "UPDATE tovrin_statuses SET in_progress = ?", {5}));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(db.query("SELECT in_progress FROM tovrin_statuses"), "5");

  // The vector of two ints expands to two placeholders, and the one matching row fills the record.
  ASSERT_FALSE(store->Execute(&one, "SELECT * FROM tovrin_statuses WHERE in_progress IN (?)",
                              {std::vector<int>{4, 5}}));
  EXPECT_EQ(one, (TovrinStatus{"Tovrin", 5}));
  // Text holding two statements is refused inside the transaction, so DELETE never runs.
  EXPECT_EQ(store->Execute(&list, "SELECT 1; DELETE FROM tovrin_statuses", {}).message(),
            "failed to perform operation : execute :: the text holds more than one statement");
}

TEST_F(SqliteStore, OtherWrites) {
  addPackages();
  // Update writes every field, empty ones included, or inserts.
  PackageInstallationStatus row = pkg("1.0", "a");
  // Update writes empty fields too, so the seeded type and status of 1.0/a read back empty.
  ASSERT_FALSE(store->Update(&row));
  EXPECT_EQ(db.query("SELECT type, status FROM package_installation_statuses WHERE "
                     "manifest_version = '1.0' AND name = 'a'"),
            "|");
  // No row has the key 3.0/n, so Update inserts it, and the count goes from 4 to 5.
  PackageInstallationStatus fresh = pkg("3.0", "n");
  fresh.Operation = "uninstall";
  ASSERT_FALSE(store->Update(&fresh));
  EXPECT_EQ(store->Count("package_installation_statuses"), 5);

  // SetWhere and DeleteWhere touch the matching rows, narrowed by the key fields that are set.
  PackageInstallationStatus patch;
  // With no key field set, every DOWNLOAD_SUCCESS row gets type T: 1.0/b and 2.0/a.
  patch.Type = "T";
  ASSERT_FALSE(store->SetWhere("status = ?", "DOWNLOAD_SUCCESS", &patch));
  // Setting the ManifestVersion key narrows the write to 2.0/a, which becomes U while 1.0/b keeps
  // T.
  patch.ManifestVersion = "2.0";
  patch.Type = "U";
  ASSERT_FALSE(store->SetWhere("status = ?", "DOWNLOAD_SUCCESS", &patch));
  EXPECT_EQ(db.query("SELECT manifest_version, name, type FROM package_installation_statuses "
                     "WHERE status = 'DOWNLOAD_SUCCESS' ORDER BY rowid"),
            "1.0|b|T\n2.0|a|U");
  // The patch's key value 2.0 agrees with the condition, so only 2.0/a is deleted; Delete then
  // removes 1.0/b, leaving a, c and n.
  ASSERT_FALSE(store->DeleteWhere("manifest_version = ?", "2.0", &patch));
  PackageInstallationStatus gone = pkg("1.0", "b");
  ASSERT_FALSE(store->Delete(&gone));
  // A record with only one key field set is refused, and no row is removed.
  PackageInstallationStatus partial = pkg("1.0");
  EXPECT_EQ(store->Delete(&partial).message(),
            "delete :: key field Name of package_installation_statuses is not set");
  EXPECT_EQ(db.query("SELECT name FROM package_installation_statuses ORDER BY rowid"), "a\nc\nn");

  // FirstOrCreate reads an existing row, or inserts one with the condition's values.
  PackageInstallationStatus want = pkg("4.0", "z");
  PackageInstallationStatus got;
  // No row is 4.0/z, so the record condition's values are applied and the row is inserted, which
  // makes four rows.
  ASSERT_FALSE(store->FirstOrCreate(&want, &got));
  EXPECT_EQ(got.ManifestVersion + got.Name, "4.0z");
  got = {};
  // A text condition that matches reads 1.0/c, whose version is "3", and inserts nothing, so the
  // count stays at four.
  ASSERT_FALSE(store->FirstOrCreate("name = 'c'", &got));
  EXPECT_EQ(got.Version, "3");
  EXPECT_EQ(store->Count("package_installation_statuses"), 4);
}

TEST_F(SqliteStore, CreateTableAddsMissingColumns) {
  // The table keeps only its key column, so CreateTable must add in_progress before the insert can
  // store it.
  db.exec("DROP TABLE tovrin_statuses; CREATE TABLE tovrin_statuses (application_name text);");
  TovrinStatus row{"Tovrin", 2};
  ASSERT_FALSE(store->CreateTable(&row));
  ASSERT_FALSE(store->Add(&row));
  TovrinStatus back;
  // The round trip through a record condition proves the added column stores and returns
  // in_progress.
  ASSERT_FALSE(store->GetWhereObject(&row, &back));
  EXPECT_EQ(back, row);
}

}  // namespace
}  // namespace common::db::sqlite

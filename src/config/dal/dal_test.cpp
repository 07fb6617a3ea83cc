/*
 * Tests the dal wrappers against a store that fails on cue, with Sleep replaced to record the
 * waits. It checks three attempts with 0, 7 and 14 second pauses for every wrapper, that arguments
 * reach the store, that an update of a missing row on a real database needs one attempt, and the
 * back-off sequence.
 */
#include "src/config/dal/dal.h"

#include <gtest/gtest.h>

#include <map>

#include "common/autoupdate/autoupdate.h"
#include "common/base/times.h"
#include "common/db/sqlite/testdb_test.h"

namespace config::dal {
namespace {

using common::autoupdate::PackageInstallationStatus;
using std::chrono::seconds;

// A store whose operations fail a given number of times and then succeed.
class FailingStore : public sqlite::Service {
 public:
  explicit FailingStore(int failures) : failures_(failures) {}

  // What the last read received, for ArgumentsReachTheStore to compare.
  int calls = 0;
  int limit = 0;
  std::string condition;
  std::string order;
  std::size_t arguments = 0;

  Error Init() override { return next(); }
  Error Close() override { return next(); }
  Error GetWhere(int l, sqlite::Condition c, sqlite::Arg a, sqlite::Target) override {
    limit = l;
    condition = c.text();
    arguments = a.values().size();
    return next();
  }
  Error GetWhereOrderByWithMultipleArgs(int l, sqlite::SQLText o, sqlite::Target,
                                        sqlite::Condition c, sqlite::Args a) override {
    limit = l;
    order = o.text();
    condition = c.text();
    arguments = a.size();
    return next();
  }
  Error Set(sqlite::RecordRef) override { return next(); }

  // Operations no wrapper calls; reaching one fails the test.
  Error Add(sqlite::RecordRef) override { return unused(); }
  Error AddAll(const sqlite::Records&) override { return unused(); }
  std::int64_t Count(std::string_view) override { return 0; }
  Error CreateTable(sqlite::RecordRef) override { return unused(); }
  Error Delete(sqlite::RecordRef) override { return unused(); }
  Error DeleteWhere(sqlite::Condition, sqlite::Arg, sqlite::RecordRef) override { return unused(); }
  Error Execute(sqlite::Target, sqlite::SQLText, sqlite::Args) override { return unused(); }
  void First(sqlite::Target, sqlite::Condition, sqlite::Args) override {}
  Error FirstOrCreate(sqlite::Condition, sqlite::Target) override { return unused(); }
  Error Get(int, sqlite::Target) override { return unused(); }
  Error GetWhereObject(sqlite::Condition, sqlite::Target) override { return unused(); }
  Error GetWhereOrderBy(int, sqlite::SQLText, sqlite::Condition, sqlite::Arg,
                        sqlite::Target) override {
    return unused();
  }
  Error SetWhere(sqlite::Condition, sqlite::Arg, sqlite::RecordRef) override { return unused(); }
  Error Update(sqlite::RecordRef) override { return unused(); }

 private:
  // Counts every call and fails the first failures_ of them, naming the call number, so the third
  // of three failures reads "failure 3".
  Error next() {
    ++calls;
    if (calls <= failures_) return Error::New("failure " + std::to_string(calls));
    return Error();
  }
  Error unused() {
    ADD_FAILURE() << "not used by the wrappers";
    return Error();
  }
  int failures_;
};

// Every wrapper is run against every failure count with a fresh store.
TEST(DatabaseRetries, EveryWrapperTriesThreeTimes) {
  std::vector<PackageInstallationStatus> rows;
  PackageInstallationStatus row;
  struct Wrapper {
    std::string name;
    std::function<Error(const Store&)> call;
  } wrappers[] = {
      {"SQLInit", [](const Store& db) { return SQLInit(db); }},
      {"SQLClose", [](const Store& db) { return SQLClose(db); }},
      {"SQLGetWhere",
       [&](const Store& db) { return SQLGetWhere(db, -1, "status IN (?)", "INPROGRESS", &rows); }},
      {"SQLGetWhereOrderByWithMultipleArgs",
       [&](const Store& db) {
         // The Args hold a single value and a list, one per placeholder.
         return SQLGetWhereOrderByWithMultipleArgs(db, -1, "id", &rows, "a = ? AND b IN (?)",
                                                   {"1", std::vector<std::string>{"x", "y"}});
       }},
      {"SQLSet", [&](const Store& db) { return SQLSet(db, &row); }},
  };
  struct Case {
    int failures;
    std::vector<seconds> waits;
    std::string error;
  } cases[] = {
      {0, {seconds(0)}, ""},
      {1, {seconds(0), seconds(7)}, ""},
      {2, {seconds(0), seconds(7), seconds(14)}, ""},  // 21 s of waiting, then success
      {3, {seconds(0), seconds(7), seconds(14)}, "failure 3"},
      {5, {seconds(0), seconds(7), seconds(14)}, "failure 3"},
  };
  for (const auto& w : wrappers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(w.name + " failing " + std::to_string(c.failures) + " times");
      std::vector<seconds> waits;
      // Each call to Sleep is recorded in whole seconds, one per attempt including the zero wait
      // before the first.
      auto sleep = common::base::Sleep.override([&](std::chrono::nanoseconds d) {
        waits.push_back(std::chrono::duration_cast<seconds>(d));
      });
      auto store = std::make_shared<FailingStore>(c.failures);
      Error err = w.call(store);
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(waits, c.waits);
      // Calls equal waits because every attempt sleeps first.
      EXPECT_EQ(store->calls, static_cast<int>(c.waits.size()));
    }
  }
}

TEST(DatabaseRetries, ArgumentsReachTheStore) {
  auto sleep = common::base::Sleep.override([](std::chrono::nanoseconds) {});
  auto store = std::make_shared<FailingStore>(0);
  std::vector<PackageInstallationStatus> rows;
  // A list of two values given as the single argument reaches the store as two values.
  ASSERT_FALSE(SQLGetWhere(store, 4, "status IN (?)", std::vector<std::string>{"a", "b"}, &rows));
  EXPECT_EQ(store->limit, 4);
  EXPECT_EQ(store->condition, "status IN (?)");
  EXPECT_EQ(store->arguments, 2u);
  ASSERT_FALSE(
      SQLGetWhereOrderByWithMultipleArgs(store, -1, "rowid", &rows, "a = ? AND b = ?", {"1", "2"}));
  EXPECT_EQ(store->order, "rowid");
  EXPECT_EQ(store->arguments, 2u);
}

// An update of a row that does not exist is no failure, so it is not tried again.
TEST(DatabaseRetries, UpdateOfAMissingRowIsTriedOnce) {
  // A real database in a temporary file, reached through an overridden NewDB, so the wrappers run
  // against the library itself.
  common::db::sqlite::testing::TempDB db;
  std::vector<std::chrono::nanoseconds> waits;
  auto sleep =
      common::base::Sleep.override([&](std::chrono::nanoseconds d) { waits.push_back(d); });
  auto newDB = NewDB.override(
      [&] { return sqlite::New(std::make_shared<sqlite::Config>(sqlite::Config{db.path()})); });
  Store store = NewDB();
  ASSERT_FALSE(SQLInit(store));
  PackageInstallationStatus row;
  row.ManifestVersion = "1.0";
  row.Name = "none";
  row.Status = "INSTALL_SUCCESS";
  // The row was never added; Set still reports no error, so no retry follows.
  EXPECT_FALSE(SQLSet(store, &row));
  EXPECT_FALSE(SQLClose(store));
  EXPECT_EQ(waits.size(), 3u) << "one attempt for each of open, update and close";
}

TEST(Backoff, GrowsThreefoldUpTo900Seconds) {
  Backoff b = NewBackoff();
  std::vector<long> got;
  for (int i = 0; i < 10; ++i)
    got.push_back(std::chrono::duration_cast<seconds>(b.NextBackOff()).count());
  // 729 × 3 = 2187 s passes the 900 s cap, so the eighth delay and every one after it is 900 s.
  EXPECT_EQ(got, (std::vector<long>{1, 3, 9, 27, 81, 243, 729, 900, 900, 900}));
  // Reset returns to the initial one second.
  b.Reset();
  EXPECT_EQ(b.NextBackOff(), seconds(1));
}

TEST(TerminatePlugins, StopsNothing) {
  // TerminatePlugins does nothing here and returns no error.
  EXPECT_FALSE(TerminatePlugins({"a", "b"}, "tx"));
}

}  // namespace
}  // namespace config::dal

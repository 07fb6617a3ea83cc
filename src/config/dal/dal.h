// Access to the shared database: a fresh, unopened store for every group of reads or writes,
// and wrappers that try each store operation up to three times, waiting 0, 7 and 14 seconds
// before the attempts. Every caller goes through these hooks:
//
//   auto db = dal::NewDB();
//   dal::ScopedClose closer(db, [&](const Error& err) { /* log it */ });
//   if (Error err = dal::SQLInit(db)) return err;
//   dal::SQLGetWhere(db, -1, "status IN (?)", "INPROGRESS", &rows);
//
// The layer also makes the back-off of the service actions.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/db/sqlite/sqlite.h"

namespace config::dal {

using common::base::Error;
using common::base::Hook;
namespace sqlite = common::db::sqlite;

using Store = std::shared_ptr<sqlite::Service>;

// The shared database, relative to the working directory.
inline constexpr std::string_view kDatabaseFile = "../db/agent_packages_status.db";

// Every wrapper makes at most this many attempts, waiting attempt × kRetryPause before each.
inline constexpr int kAttempts = 3;
inline constexpr std::chrono::seconds kRetryPause{7};

Store newDB();
Error sqlInit(const Store& db);
Error sqlClose(const Store& db);
Error sqlGetWhere(const Store& db, int limit, sqlite::Condition condition, sqlite::Arg argument,
                  sqlite::Target target);
Error sqlGetWhereOrderByWithMultipleArgs(const Store& db, int limit, sqlite::SQLText order,
                                         sqlite::Target target, sqlite::Condition condition,
                                         sqlite::Args arguments);
Error sqlSet(const Store& db, sqlite::RecordRef record);

// A new, unopened store on the shared database.
inline Hook<Store()> NewDB{newDB};
// Open, close, read and write with retries; the last attempt's error is returned unchanged.
inline Hook<Error(const Store&)> SQLInit{sqlInit};
inline Hook<Error(const Store&)> SQLClose{sqlClose};
inline Hook<Error(const Store&, int, sqlite::Condition, sqlite::Arg, sqlite::Target)> SQLGetWhere{
    sqlGetWhere};
inline Hook<Error(const Store&, int, sqlite::SQLText, sqlite::Target, sqlite::Condition,
                  sqlite::Args)>
    SQLGetWhereOrderByWithMultipleArgs{sqlGetWhereOrderByWithMultipleArgs};
inline Hook<Error(const Store&, sqlite::RecordRef)> SQLSet{sqlSet};

// Closes a store with SQLClose when it goes out of scope; a failed close goes to onError,
// which callers use to log it.
class ScopedClose {
 public:
  ScopedClose(Store db, std::function<void(const Error&)> onError)
      : db_(std::move(db)), onError_(std::move(onError)) {}
  ScopedClose(const ScopedClose&) = delete;
  ScopedClose& operator=(const ScopedClose&) = delete;
  ~ScopedClose() {
    if (Error err = SQLClose(db_); err && onError_) onError_(err);
  }

 private:
  Store db_;
  std::function<void(const Error&)> onError_;
};

// Exponential back-off without jitter: the n-th delay (from 0) is initial × multiplier^n,
// never more than max.
class Backoff {
 public:
  Backoff(std::chrono::nanoseconds initial, std::chrono::nanoseconds max, double multiplier)
      : initial_(initial), max_(max), multiplier_(multiplier), next_(initial) {}

  std::chrono::nanoseconds NextBackOff();
  void Reset() { next_ = initial_; }

 private:
  std::chrono::nanoseconds initial_;
  std::chrono::nanoseconds max_;
  double multiplier_;
  std::chrono::nanoseconds next_;
};

// The back-off of the service actions: 1 s, 3 s, 9 s ... up to 900 s.
Backoff newBackoff();
inline Hook<Backoff()> NewBackoff{newBackoff};

// Stops the named plugins; there is nothing to stop on this platform.
inline Hook<Error(const std::vector<std::string>& plugins, std::string_view txid)> TerminatePlugins{
    [](const std::vector<std::string>&, std::string_view) { return Error(); }};

}  // namespace config::dal

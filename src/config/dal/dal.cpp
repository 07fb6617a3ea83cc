/*
 * Implements the database hooks: each wrapper hands its store call to withRetries, which pauses
 * through common::base::Sleep, and Backoff computes the delays of the service actions.
 */
#include "src/config/dal/dal.h"

#include <functional>

#include "common/base/times.h"

namespace config::dal {

namespace {

// Runs op until it reports no error, at most kAttempts times, pausing attempt × kRetryPause
// before each attempt; the wrappers do not look at the kind of error.
Error withRetries(const std::function<Error()>& op) {
  Error err;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The first attempt waits 0; with kAttempts 3 the waits are 0, 7 and 14 seconds.
    common::base::Sleep(attempt *
                        std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryPause));
    err = op();
    if (!err) return Error();
  }
  // Every attempt failed: the last error goes back unchanged.
  return err;
}

}  // namespace

Store newDB() {
  return sqlite::New(std::make_shared<sqlite::Config>(sqlite::Config{std::string(kDatabaseFile)}));
}

Error sqlInit(const Store& db) {
  // The lambda captures by reference, so every attempt passes the same store and arguments.
  return withRetries([&] { return db->Init(); });
}

Error sqlClose(const Store& db) {
  return withRetries([&] { return db->Close(); });
}

Error sqlGetWhere(const Store& db, int limit, sqlite::Condition condition, sqlite::Arg argument,
                  sqlite::Target target) {
  return withRetries([&] { return db->GetWhere(limit, condition, argument, target); });
}

Error sqlGetWhereOrderByWithMultipleArgs(const Store& db, int limit, sqlite::SQLText order,
                                         sqlite::Target target, sqlite::Condition condition,
                                         sqlite::Args arguments) {
  return withRetries([&] {
    return db->GetWhereOrderByWithMultipleArgs(limit, order, target, condition, arguments);
  });
}

Error sqlSet(const Store& db, sqlite::RecordRef record) {
  return withRetries([&] { return db->Set(record); });
}

// Returns the stored delay and stores the next one. With 1 s and ×3 it returns 1 s, 3 s, 9 s and
// so on; after 729 s the next would be 2187 s, so 900 s is stored and returned from then on.
std::chrono::nanoseconds Backoff::NextBackOff() {
  std::chrono::nanoseconds current = next_;
  if (current >= max_) {
    next_ = max_;
    return max_;
  }
  auto grown = std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(
      static_cast<double>(current.count()) * multiplier_));
  next_ = grown > max_ ? max_ : grown;
  return current;
}

Backoff newBackoff() {
  return Backoff(std::chrono::seconds(1), std::chrono::seconds(900), 3);
}

}  // namespace config::dal

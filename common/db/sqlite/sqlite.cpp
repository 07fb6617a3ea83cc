// The store on the sqlite3 C interface. Statements are finalized on every path, so that a
// close never fails on a statement left open.
#include "common/db/sqlite/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace common::db::sqlite {

namespace {

// Texts of the store's errors.
constexpr std::string_view kInitCloseFailed =
    "failed to close database connection for config : %+v with error : %+v";
constexpr std::string_view kNoConfig = "database connection to config : %+v is not available";
constexpr std::string_view kInitFailed =
    "failed to initilaize database connection for config : %+v with error : %+v";
constexpr std::string_view kCloseFailed = "failed to close connection : %+v";
constexpr std::string_view kAddNotOpen = "add :: Database connection is not available";
constexpr std::string_view kCreateTableNotOpen =
    "create Table :: Database connection to config : %+v is not available";
constexpr std::string_view kBeginFailed = "failed to initialize transaction : %+v";
constexpr std::string_view kRollbackFailed = "failed to rollback : %+v";
constexpr std::string_view kOperationFailed = "failed to perform operation : %+v";
constexpr std::string_view kNotOpen = "%s :: Database connection is not available";
constexpr std::string_view kNoRecord = "%s :: no record given";
constexpr std::string_view kKeyNotSet = "%s :: key field %s of %s is not set";
constexpr std::string_view kNoKey = "%s :: table %s has no key";
constexpr std::string_view kArgumentCount = "%s :: condition \"%s\" takes %d arguments, not %d";
constexpr std::string_view kRecordArguments = "%s :: a record condition takes no arguments";
constexpr std::string_view kNotOneRecord = "%s :: the target must be one record";
constexpr std::string_view kSeveralStatements = "%s :: the text holds more than one statement";

// Run once after each successful open in Init.
constexpr const char* kAutoVacuum = "PRAGMA auto_vacuum = INCREMENTAL;";

// A null handle is reported as out of memory, because there is then no handle to ask for a
// message.
Error dbError(sqlite3* db) {
  return Error::New(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Embedded double quotes are doubled, so a"b becomes "a""b". Only table and column names go
// through this; values always go through bound placeholders.
std::string quote(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // sqlite3_finalize accepts a null statement, so a Statement whose prepare never ran or failed
  // destructs without harm.
  ~Statement() { sqlite3_finalize(stmt_); }

  // Prepares the first statement of sql; tail receives what follows it.
  Error prepare(sqlite3* db, std::string_view sql, std::string_view* tail = nullptr) {
    const char* rest = nullptr;
    // The length is passed explicitly, so sql need not be null-terminated.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &rest) !=
        SQLITE_OK) {
      return dbError(db);
    }
    if (tail != nullptr) {
      *tail = rest != nullptr ? sql.substr(static_cast<std::size_t>(rest - sql.data()))
                              : std::string_view();
    }
    return Error();
  }

  Error bind(sqlite3* db, const std::vector<Value>& values) {
    // Placeholders are numbered from 1, in the order the values were appended to the Query.
    int i = 1;
    for (const Value& v : values) {
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case Value::Kind::Null:
          rc = sqlite3_bind_null(stmt_, i);
          break;
        case Value::Kind::Integer:
          rc = sqlite3_bind_int64(stmt_, i, v.integer());
          break;
        case Value::Kind::Float:
          rc = sqlite3_bind_double(stmt_, i, v.real());
          break;
        case Value::Kind::Text:
          // SQLITE_TRANSIENT makes sqlite copy the bytes, so the Value may be destroyed after
          // binding.
          rc = sqlite3_bind_text64(stmt_, i, v.bytes().data(), v.bytes().size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
          break;
        case Value::Kind::Blob:
          // A blob without bytes must stay a blob, not become NULL.
          rc = v.bytes().empty() ? sqlite3_bind_zeroblob(stmt_, i, 0)
                                 : sqlite3_bind_blob64(stmt_, i, v.bytes().data(), v.bytes().size(),
                                                       SQLITE_TRANSIENT);
          break;
      }
      // Binding stops at the first failure; parameters already bound stay on the statement.
      if (rc != SQLITE_OK) return dbError(db);
      ++i;
    }
    return Error();
  }

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Copies one column of the current row into a Value. Text is copied by byte count, so embedded NUL
// bytes survive. A zero-length blob may come back as a null pointer and gives an empty blob. Null,
// or any other type, gives a default Value.
Value columnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Value::Integer(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return Value::Float(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value::Text(std::string(p != nullptr ? p : "", sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      return Value::Blob(p != nullptr ? std::string(p, n) : std::string());
    }
    default:
      return Value();
  }
}

// True for a column that the table declares with a date or time type.
bool timeColumn(sqlite3_stmt* stmt, int i) {
  // sqlite reports a declared type only for columns taken straight from a table; expressions give
  // null. The whole lowercased type must match, so "DATETIME" counts but "datetime(3)" does not.
  const char* declared = sqlite3_column_decltype(stmt, i);
  if (declared == nullptr) return false;
  std::string type;
  for (const char* p = declared; *p != '\0'; ++p) {
    type += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  return type == "date" || type == "datetime" || type == "timestamp";
}

// An SQL text being built together with the values that its placeholders take.
struct Query {
  std::string sql;
  // Values appear in the order of their "?" marks in sql.
  std::vector<Value> values;
};

// Appends a condition text, each "?" expanded for its argument: one "?" per element of a
// list argument, NULL for an empty list. Placeholders inside quotes are left alone.
Error appendText(Query& q, std::string_view op, std::string_view text, const Args& args) {
  // Absent arguments take no placeholder at all; the first present argument that carries an error
  // ends the call.
  std::vector<const Arg*> present;
  for (const Arg& a : args) {
    if (!a.present()) continue;
    if (a.error()) return a.error();
    present.push_back(&a);
  }
  std::size_t placeholders = 0;
  // Quote tracking keeps a "?" inside '...', "...", `...` or [...] from counting; a doubled quote
  // just closes and reopens the quoted span.
  char quoteChar = 0;
  std::string out;
  for (char c : text) {
    if (quoteChar != 0) {
      if (c == quoteChar) quoteChar = 0;
      out += c;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quoteChar = c;
      out += c;
      continue;
    }
    if (c == '[') {
      quoteChar = ']';
      out += c;
      continue;
    }
    if (c != '?') {
      out += c;
      continue;
    }
    // For example, "id IN (?) AND name = ?" with the list {1,2,3} and "bob" becomes "id IN (?,?,?)
    // AND name = ?" with the values 1, 2, 3, "bob". An empty list gives "id IN (NULL)", which
    // matches no row.
    if (placeholders < present.size()) {
      const Arg& a = *present[placeholders];
      if (a.list() && a.values().empty()) {
        out += "NULL";
      } else {
        for (std::size_t k = 0; k < a.values().size(); ++k) out += k == 0 ? "?" : ",?";
        q.values.insert(q.values.end(), a.values().begin(), a.values().end());
      }
    }
    // Every "?" is counted, even past the arguments, so a mismatch reports both counts. q.sql is
    // only extended once the counts agree.
    ++placeholders;
  }
  if (placeholders != present.size()) {
    return Error::Errorf(kArgumentCount, op, text, placeholders, present.size());
  }
  q.sql += out;
  return Error();
}

// Appends "col" = ? for each non-empty field of a record (every field when all is set),
// joined by sep.
Error appendFields(Query& q, const RecordRef& record, std::string_view sep, bool keysOnly,
                   bool nonEmptyOnly) {
  // keysOnly keeps only key columns, and nonEmptyOnly drops fields that are empty in the record. A
  // field that fails to convert ends the call.
  bool first = true;
  for (const Column& c : record.table().columns) {
    if (keysOnly && !c.key) continue;
    if (nonEmptyOnly && c.empty(record.get())) continue;
    auto v = c.get(record.get());
    if (!v) return v.error();
    if (!first) q.sql += sep;
    first = false;
    q.sql += quote(c.name);
    q.sql += " = ?";
    q.values.push_back(std::move(*v));
  }
  return Error();
}

bool hasNonEmpty(const RecordRef& record, bool keysOnly) {
  for (const Column& c : record.table().columns) {
    if (keysOnly && !c.key) continue;
    if (!c.empty(record.get())) return true;
  }
  return false;
}

std::size_t presentCount(const Args& args) {
  std::size_t n = 0;
  for (const Arg& a : args) n += a.present() ? 1 : 0;
  return n;
}

// Appends " WHERE (condition)" when the condition is not empty; added tells whether it did.
Error appendWhere(Query& q, std::string_view op, const Condition& cond, const Args& args,
                  bool& added) {
  added = false;
  if (cond.empty()) {
    if (std::size_t n = presentCount(args); n > 0) {
      return Error::Errorf(kArgumentCount, op, "", 0, n);
    }
    return Error();
  }
  // A record condition matches on its non-empty fields joined by AND. An all-empty record adds no
  // WHERE and so matches every row.
  if (cond.isRecord()) {
    if (presentCount(args) > 0) return Error::Errorf(kRecordArguments, op);
    if (!hasNonEmpty(cond.record(), false)) return Error();
    q.sql += " WHERE (";
    if (Error err = appendFields(q, cond.record(), " AND ", false, true)) return err;
  } else {
    q.sql += " WHERE (";
    if (Error err = appendText(q, op, cond.text(), args)) return err;
  }
  q.sql += ')';
  added = true;
  return Error();
}

// Key columns in declaration order, joined by commas; a table without keys gives an empty string,
// and callers then add no ORDER BY.
std::string keyOrder(const Table& table) {
  std::string out;
  for (const Column& c : table.columns) {
    if (!c.key) continue;
    if (!out.empty()) out += ',';
    out += quote(c.name);
  }
  return out;
}

// The first key field of the record that is not set, or null.
const Column* missingKey(const RecordRef& record) {
  for (const Column& c : record.table().columns) {
    if (c.key && c.empty(record.get())) return &c;
  }
  return nullptr;
}

bool hasKey(const Table& table) {
  for (const Column& c : table.columns) {
    if (c.key) return true;
  }
  return false;
}

// Reads the rows of a stepped statement into the batch by column name; NULL leaves a field
// as it is.
Error readRows(sqlite3* db, sqlite3_stmt* stmt, const Table& table, Target::Batch& batch,
               bool& any) {
  any = false;
  int n = sqlite3_column_count(stmt);
  std::vector<const Column*> columns(n, nullptr);
  std::vector<bool> times(n, false);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    columns[i] = name != nullptr ? table.find(name) : nullptr;
    times[i] = timeColumn(stmt, i);
  }
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return Error();
    if (rc != SQLITE_ROW) return dbError(db);
    any = true;
    void* record = batch.next();
    for (int i = 0; i < n; ++i) {
      if (columns[i] == nullptr || sqlite3_column_type(stmt, i) == SQLITE_NULL) continue;
      if (Error err = columns[i]->scan(record, columnValue(stmt, i), times[i])) return err;
    }
  }
}

// Rows a statement returns are stepped through and dropped, so a write that yields rows still runs
// to completion.
Error run(sqlite3* db, const Query& q) {
  Statement stmt;
  if (Error err = stmt.prepare(db, q.sql)) return err;
  if (Error err = stmt.bind(db, q.values)) return err;
  int rc = sqlite3_step(stmt.get());
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) return dbError(db);
  return Error();
}

// sqlite3_exec may run several statements; its message is allocated by sqlite and must be released
// with sqlite3_free.
Error exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return Error();
  Error err = Error::New(message != nullptr ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  return err;
}

// Only whitespace and semicolons count as blank, and an empty tail is blank.
bool blank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c)) && c != ';') return false;
  }
  return true;
}

// The store: the open handle (or none), its configuration and the lock of opening and
// closing.
class sqlite final : public Service {
 public:
  // Only stores the configuration; every call reports the store as not open until Init succeeds.
  explicit sqlite(std::shared_ptr<const Config> config) : config(std::move(config)) {}
  ~sqlite() override {
    if (connection != nullptr) sqlite3_close_v2(connection);
  }

  // Calling Init again closes the current handle first; if that close fails, the old handle is
  // kept and an error is returned.
  Error Init() override {
    if (connection != nullptr) {
      if (sqlite3_close(connection) != SQLITE_OK) {
        return Error::Errorf(kInitCloseFailed, config, dbError(connection));
      }
      connection = nullptr;
    }
    if (!config || config->DBName.empty()) return Error::Errorf(kNoConfig, config);
    std::lock_guard<std::mutex> guard(mutex);
    // SQLITE_OPEN_FULLMUTEX makes sqlite serialize the use of the handle. The class mutex is only
    // taken by Init, Close and CreateTable.
    int rc = sqlite3_open_v2(config->DBName.c_str(), &connection,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      // A failed open can still leave a handle that carries the message; without one, the result
      // code's text is used.
      Error cause = connection != nullptr ? dbError(connection) : Error::New(sqlite3_errstr(rc));
      return Error::Errorf(kInitFailed, config, cause);
    }
    // Its outcome does not matter.
    sqlite3_exec(connection, kAutoVacuum, nullptr, nullptr, nullptr);
    return Error();
  }

  // Closing a store that is not open succeeds. A failed close keeps the handle, so Close can be
  // tried again.
  Error Close() override {
    std::lock_guard<std::mutex> guard(mutex);
    if (connection == nullptr) return Error();
    if (sqlite3_close(connection) != SQLITE_OK) {
      return Error::Errorf(kCloseFailed, dbError(connection));
    }
    connection = nullptr;
    return Error();
  }

  // A single insert with no transaction around it.
  Error Add(RecordRef record) override {
    if (connection == nullptr) return Error::New(std::string(kAddNotOpen));
    if (!record.present()) return Error::Errorf(kNoRecord, "add");
    return insert(record);
  }

  // All or nothing: an absent record or a failing insert rolls back every row added before it in
  // this call.
  Error AddAll(const Records& records) override {
    if (connection == nullptr) return Error::Errorf(kNotOpen, "add all");
    return transaction([&]() -> Error {
      for (const RecordRef& r : records.list()) {
        if (!r.present()) return Error::Errorf(kNoRecord, "add all");
        if (Error err = insert(r)) return err;
      }
      return Error();
    });
  }

  // Any failure, including a table that does not exist, returns 0, the same as an empty table.
  std::int64_t Count(std::string_view table) override {
    if (connection == nullptr) return 0;
    Statement stmt;
    if (stmt.prepare(connection, "SELECT count(*) FROM " + quote(table))) return 0;
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return 0;
    return sqlite3_column_int64(stmt.get(), 0);
  }

  // When the table exists, only the columns it lacks are added; existing columns, their types and
  // the key are left as they are. Otherwise the table is created with a PRIMARY KEY made of the
  // key columns. Both paths run in one transaction.
  Error CreateTable(RecordRef record) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (connection == nullptr || !record.present()) {
      return Error::Errorf(kCreateTableNotOpen, config);
    }
    const Table& table = record.table();
    return transaction([&]() -> Error {
      std::vector<std::string> existing;
      {
        Statement stmt;
        Query q{"SELECT name FROM pragma_table_info(?)", {Value::Text(table.name)}};
        if (Error err = stmt.prepare(connection, q.sql)) return err;
        if (Error err = stmt.bind(connection, q.values)) return err;
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
          existing.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
        }
        if (rc != SQLITE_DONE) return dbError(connection);
      }
      if (!existing.empty()) {
        for (const Column& c : table.columns) {
          if (std::find(existing.begin(), existing.end(), c.name) != existing.end()) continue;
          Query q{"ALTER TABLE " + quote(table.name) + " ADD COLUMN " + quote(c.name) + " " +
                      std::string(c.sqlType),
                  {}};
          if (Error err = run(connection, q)) return err;
        }
        return Error();
      }
      Query q{"CREATE TABLE " + quote(table.name) + " (", {}};
      bool first = true;
      for (const Column& c : table.columns) {
        if (!first) q.sql += ", ";
        first = false;
        q.sql += quote(c.name) + " " + std::string(c.sqlType);
      }
      // For example, key columns id and tenant give PRIMARY KEY ("id","tenant").
      if (std::string keys = keyOrder(table); !keys.empty())
        q.sql += ", PRIMARY KEY (" + keys + ")";
      q.sql += ')';
      return run(connection, q);
    });
  }

  // Needs every key field set and deletes the row with that key only; no matching row is not an
  // error.
  Error Delete(RecordRef record) override {
    if (Error err = writable("delete", record)) return err;
    Query q{"DELETE FROM " + quote(record.table().name) + " WHERE ", {}};
    if (Error err = appendFields(q, record, " AND ", true, false)) return err;
    return run(connection, q);
  }

  // The condition and any set key fields of the record are joined with AND. When both are empty,
  // every row of the table is deleted.
  Error DeleteWhere(Condition condition, Arg argument, RecordRef record) override {
    if (connection == nullptr) return Error::Errorf(kNotOpen, "delete where");
    if (!record.present()) return Error::Errorf(kNoRecord, "delete where");
    Query q{"DELETE FROM " + quote(record.table().name), {}};
    if (Error err = appendWhereWithKey(q, "delete where", condition, argument, record)) return err;
    return run(connection, q);
  }

  // The text is expanded and must hold exactly one statement; its rows are read into the target
  // inside a transaction. The batch is only committed after the transaction has succeeded.
  Error Execute(Target target, SQLText statement, Args arguments) override {
    if (connection == nullptr) return Error::Errorf(kNotOpen, "execute");
    if (!target.present()) return Error::Errorf(kNoRecord, "execute");
    auto batch = target.begin();
    Error err = transaction([&]() -> Error {
      Query q;
      if (Error e = appendText(q, "execute", statement.text(), arguments)) return e;
      Statement stmt;
      std::string_view tail;
      if (Error e = stmt.prepare(connection, q.sql, &tail)) return e;
      if (!blank(tail)) return Error::Errorf(kSeveralStatements, "execute");
      if (Error e = stmt.bind(connection, q.values)) return e;
      bool any = false;
      if (Error e = readRows(connection, stmt.get(), target.table(), *batch, any)) return e;
      // A single target that got no row fails; a list target accepts zero rows.
      if (!any && !target.list()) return ErrRecordNotFound;
      return Error();
    });
    if (err) return err;
    batch->commit();
    return Error();
  }

  // Errors are dropped. At most one row is read, ordered by key, and a single target is only
  // committed when a row was found.
  void First(Target record, Condition condition, Args arguments) override {
    if (connection == nullptr || !record.present()) return;
    auto batch = record.begin();
    bool any = false;
    if (select(record, batch.get(), "first", 1, keyOrder(record.table()), condition, arguments,
               any)) {
      return;
    }
    if (any || record.list()) batch->commit();
  }

  // When no row matches, the record's fields are filled from the condition's non-empty fields,
  // matched by column name, and the record is inserted. A text condition contributes nothing.
  // Arguments are never passed, so a text condition with "?" fails on its count.
  Error FirstOrCreate(Condition condition, Target record) override {
    if (connection == nullptr) return Error::Errorf(kNotOpen, "first or create");
    if (!record.present() || record.list()) return Error::Errorf(kNotOneRecord, "first or create");
    auto batch = record.begin();
    bool any = false;
    if (Error err = select(record, batch.get(), "first or create", 1, keyOrder(record.table()),
                           condition, {}, any)) {
      return err;
    }
    if (!any) {
      void* work = batch->single();
      if (condition.isRecord()) {
        const RecordRef& from = condition.record();
        for (const Column& c : from.table().columns) {
          if (c.empty(from.get())) continue;
          const Column* to = record.table().find(c.name);
          if (to == nullptr) continue;
          auto v = c.get(from.get());
          if (!v) return v.error();
          // Passing true lets time fields take their values directly from the condition record.
          if (Error err = to->scan(work, *v, true)) return err;
        }
      }
      if (Error err = insert(RecordRef(record.table(), work))) return err;
    }
    batch->commit();
    return Error();
  }

  // A limit of zero or less adds no LIMIT.
  Error Get(int limit, Target target) override {
    return read("get", limit, {}, target, {}, {}, false);
  }

  Error GetWhere(int limit, Condition condition, Arg argument, Target target) override {
    return read("get where", limit, {}, target, condition, {argument}, false);
  }

  // Reads one row, taking the first by key order.
  Error GetWhereObject(Condition condition, Target record) override {
    if (record.present() && record.list()) {
      return Error::Errorf(kNotOneRecord, "get where object");
    }
    return read("get where object", 1, {}, record, condition, {}, true);
  }

  Error GetWhereOrderBy(int limit, SQLText order, Condition condition, Arg argument,
                        Target target) override {
    return read("get where order by", limit, std::string(order.text()), target, condition,
                {argument}, false);
  }

  Error GetWhereOrderByWithMultipleArgs(int limit, SQLText order, Target target,
                                        Condition condition, Args arguments) override {
    return read("get where order by", limit, std::string(order.text()), target, condition,
                arguments, false);
  }

  // Only the non-empty fields are written, to the row found by the full key. Since writable
  // requires every key field set, the SET list always holds at least the key columns.
  Error Set(RecordRef record) override {
    if (Error err = writable("set", record)) return err;
    Query q{"UPDATE " + quote(record.table().name) + " SET ", {}};
    if (Error err = appendFields(q, record, ", ", false, true)) return err;
    q.sql += " WHERE ";
    if (Error err = appendFields(q, record, " AND ", true, false)) return err;
    return run(connection, q);
  }

  // A record with every field empty returns at once, without touching the database.
  Error SetWhere(Condition condition, Arg argument, RecordRef record) override {
    if (connection == nullptr) return Error::Errorf(kNotOpen, "set where");
    if (!record.present()) return Error::Errorf(kNoRecord, "set where");
    if (!hasNonEmpty(record, false)) return Error();
    Query q{"UPDATE " + quote(record.table().name) + " SET ", {}};
    if (Error err = appendFields(q, record, ", ", false, true)) return err;
    if (Error err = appendWhereWithKey(q, "set where", condition, argument, record)) return err;
    return run(connection, q);
  }

  // Tries an update of all fields, empty ones included, by the full key. When the table has no
  // key, a key field is unset, or sqlite3_changes shows no row changed, the record is inserted
  // instead.
  Error Update(RecordRef record) override {
    if (connection == nullptr) return Error::Errorf(kNotOpen, "update");
    if (!record.present()) return Error::Errorf(kNoRecord, "update");
    if (hasKey(record.table()) && missingKey(record) == nullptr) {
      Query q{"UPDATE " + quote(record.table().name) + " SET ", {}};
      if (Error err = appendFields(q, record, ", ", false, false)) return err;
      q.sql += " WHERE ";
      if (Error err = appendFields(q, record, " AND ", true, false)) return err;
      if (Error err = run(connection, q)) return err;
      if (sqlite3_changes(connection) > 0) return Error();
    }
    return insert(record);
  }

 private:
  // A write names its row by the whole key.
  Error writable(std::string_view op, const RecordRef& record) {
    if (connection == nullptr) return Error::Errorf(kNotOpen, op);
    if (!record.present()) return Error::Errorf(kNoRecord, op);
    if (!hasKey(record.table())) return Error::Errorf(kNoKey, op, record.table().name);
    if (const Column* c = missingKey(record)) {
      return Error::Errorf(kKeyNotSet, op, c->field, record.table().name);
    }
    return Error();
  }

  // Set key fields of the record narrow the condition. For example, "age > ?" with 30 and a record
  // with id 7 gives WHERE (age > ?) AND ("id" = ?).
  Error appendWhereWithKey(Query& q, std::string_view op, const Condition& condition,
                           const Arg& argument, const RecordRef& record) {
    bool added = false;
    if (Error err = appendWhere(q, op, condition, {argument}, added)) return err;
    if (!hasNonEmpty(record, true)) return Error();
    q.sql += added ? " AND (" : " WHERE (";
    if (Error err = appendFields(q, record, " AND ", true, true)) return err;
    q.sql += ')';
    return Error();
  }

  // A column with a default is left out while its field is empty, so the database fills it in;
  // when every column is left out, DEFAULT VALUES is used.
  Error insert(const RecordRef& record) {
    const Table& table = record.table();
    std::string names;
    std::string marks;
    Query q;
    for (const Column& c : table.columns) {
      if (c.hasDefault && c.empty(record.get())) continue;
      auto v = c.get(record.get());
      if (!v) return v.error();
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += quote(c.name);
      marks += '?';
      q.values.push_back(std::move(*v));
    }
    q.sql = "INSERT INTO " + quote(table.name) +
            (names.empty() ? " DEFAULT VALUES" : " (" + names + ") VALUES (" + marks + ")");
    return run(connection, q);
  }

  // Selects the rows of the target's table into the batch.
  Error select(const Target& target, Target::Batch* batch, std::string_view op, int limit,
               const std::string& order, const Condition& condition, const Args& arguments,
               bool& any) {
    // The order text is appended as written, while the limit is bound as a parameter.
    Query q{"SELECT * FROM " + quote(target.table().name), {}};
    bool added = false;
    if (Error err = appendWhere(q, op, condition, arguments, added)) return err;
    if (!order.empty()) q.sql += " ORDER BY " + order;
    if (limit > 0) {
      q.sql += " LIMIT ?";
      q.values.push_back(Value::Integer(limit));
    }
    Statement stmt;
    if (Error err = stmt.prepare(connection, q.sql)) return err;
    if (Error err = stmt.bind(connection, q.values)) return err;
    return readRows(connection, stmt.get(), target.table(), *batch, any);
  }

  // Shared by the Get calls; keyOrdered replaces any given order with the table's key order.
  Error read(std::string_view op, int limit, std::string order, const Target& target,
             const Condition& condition, const Args& arguments, bool keyOrdered) {
    if (connection == nullptr) return Error::Errorf(kNotOpen, op);
    if (!target.present()) return Error::Errorf(kNoRecord, op);
    if (keyOrdered) order = keyOrder(target.table());
    auto batch = target.begin();
    bool any = false;
    if (Error err = select(target, batch.get(), op, limit, order, condition, arguments, any)) {
      return err;
    }
    if (!any && !target.list()) return ErrRecordNotFound;
    batch->commit();
    return Error();
  }

  template <class Fn>
  Error transaction(Fn&& operation) {
    if (Error err = exec(connection, "BEGIN")) return Error::Errorf(kBeginFailed, err);
    Error err = operation();
    if (!err) err = exec(connection, "COMMIT");
    if (!err) return Error();
    if (sqlite3_get_autocommit(connection) == 0) {
      if (Error rollback = exec(connection, "ROLLBACK")) {
        return Error::Errorf(kRollbackFailed, rollback);
      }
    }
    return Error::Errorf(kOperationFailed, err);
  }

  // Null while the store is not open.
  sqlite3* connection = nullptr;
  std::shared_ptr<const Config> config;
  std::mutex mutex;
};

}  // namespace

// Returned when a read into a single target finds no row.
const Error ErrRecordNotFound = Error::New("record not found");

// The store starts unopened; Init must succeed before any other call does work.
std::shared_ptr<Service> New(std::shared_ptr<const Config> config) {
  return std::make_shared<sqlite>(std::move(config));
}

}  // namespace common::db::sqlite

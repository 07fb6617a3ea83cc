// The store over one SQLite database file: it opens and closes the file and runs record reads,
// record writes and raw statements on it.
//
// A record type becomes a table by its field table (TOVRIN_RECORD) and its type name
// (TOVRIN_TABLE): the table is named after the type, each column after its field (see
// TableName and ColumnName), fields flagged kKey form the key and fields flagged kNoColumn are
// not stored.
//
//   auto store = sqlite::New(std::make_shared<sqlite::Config>(sqlite::Config{"my.db"}));
//   store->Init();
//   std::vector<PackageInstallationStatus> rows;
//   store->GetWhere(-1, "manifest_version = ? AND status IN (?)", Args{"1.0", statuses}, &rows);
//
// Condition, order and statement texts are program constants (their constructors accept only
// constant expressions); every value reaches SQLite as a bound parameter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/fmt.h"
#include "common/base/record.h"
#include "common/base/times.h"

namespace common::db::sqlite {

using base::Error;

// Declares the type name of a record stored in a table; use beside TOVRIN_RECORD.
#define TOVRIN_TABLE(Type)                                                  \
  [[maybe_unused]] constexpr std::string_view recordTypeName(const Type*) { \
    return #Type;                                                           \
  }

// The configuration of a store: the path of its database file.
struct Config {
  std::string DBName;
};
TOVRIN_RECORD(Config, field("DBName", &Config::DBName));

// One value as SQLite holds it.
class Value {
 public:
  enum class Kind { Null, Integer, Float, Text, Blob };

  Value() = default;
  static Value Integer(std::int64_t v);
  static Value Float(double v);
  static Value Text(std::string text);
  static Value Blob(std::string bytes);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  std::int64_t integer() const { return integer_; }
  double real() const { return real_; }
  // The content of a text or a blob.
  const std::string& bytes() const { return bytes_; }

  // %v: a number in decimal, a text or blob as its content, NULL as <nil>.
  void Format(std::string& out, base::Placeholder ph) const;
  friend bool operator==(const Value&, const Value&) = default;

 private:
  Kind kind_ = Kind::Null;
  std::int64_t integer_ = 0;
  double real_ = 0;
  std::string bytes_;
};

// A field type with a storage form of its own provides:
//   static constexpr std::string_view kSQLType;  the column type of a new table
//   bool SQLEmpty() const;                        true when a write leaves the column alone
//   base::Result<Value> SQLValue() const;         the value written
//   Error SQLScan(const Value&);                  reads a stored value back
template <class T>
concept Convertible = requires(const T& c, T& m, const Value& v) {
  { T::kSQLType } -> std::convertible_to<std::string_view>;
  { c.SQLEmpty() } -> std::same_as<bool>;
  { c.SQLValue() } -> std::same_as<base::Result<Value>>;
  { m.SQLScan(v) } -> std::same_as<Error>;
};

// A record type that maps to a table.
template <class T>
concept Model = base::Record<T> && requires(const T* p) {
  recordTypeName(p);
};

// The column name of a field: its words in lower case joined by "_" ("SourceURL" gives
// "source_url"). A word starts at a capital that follows a small letter, a run of capitals is
// one word, and ID, URL and URLs are words of their own.
std::string ColumnName(std::string_view field);
// The table name of a type: its words as for a column, the last one in the plural
// ("TovrinStatus" gives "tovrin_statuses").
std::string TableName(std::string_view type);

// One stored column of a table.
struct Column {
  std::string_view field;  // the field's name
  std::string name;        // the column's name
  std::string_view sqlType;
  bool key = false;
  bool hasDefault = false;
  std::function<bool(const void*)> empty;
  std::function<base::Result<Value>(const void*)> get;
  // Reads a value that is not NULL; timeColumn tells whether the table declares the column
  // with a date or time type.
  std::function<Error(void*, const Value&, bool timeColumn)> scan;
};

// The mapping of one record type.
struct Table {
  std::string name;
  std::vector<Column> columns;  // in field order
  const Column* find(std::string_view column) const;
};

namespace detail {

Error scanText(std::string& out, const Value& v, std::string_view column);
Error scanInteger(std::int64_t& out, const Value& v, std::string_view column);
Error scanBool(bool& out, const Value& v, std::string_view column);
Error scanTime(base::Time& out, const Value& v, bool timeColumn, std::string_view column);
[[noreturn]] void unstorableField(std::string_view type, std::string_view field);

template <class T>
constexpr bool kStorable = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                           std::is_integral_v<T> || std::is_same_v<T, base::Time> || Convertible<T>;

template <class T>
void bindColumn(Column& c) {
  if constexpr (std::is_same_v<T, std::string>) {
    c.sqlType = "text";
    c.empty = [](const void* p) { return static_cast<const T*>(p)->empty(); };
    c.get = [](const void* p) -> base::Result<Value> {
      return Value::Text(*static_cast<const T*>(p));
    };
    c.scan = [name = c.name](void* p, const Value& v, bool) {
      return scanText(*static_cast<T*>(p), v, name);
    };
  } else if constexpr (std::is_same_v<T, bool>) {
    c.sqlType = "numeric";
    c.empty = [](const void* p) { return !*static_cast<const T*>(p); };
    c.get = [](const void* p) -> base::Result<Value> {
      return Value::Integer(*static_cast<const T*>(p) ? 1 : 0);
    };
    c.scan = [name = c.name](void* p, const Value& v, bool) {
      return scanBool(*static_cast<T*>(p), v, name);
    };
  } else if constexpr (std::is_integral_v<T>) {
    c.sqlType = "integer";
    c.empty = [](const void* p) { return *static_cast<const T*>(p) == 0; };
    c.get = [](const void* p) -> base::Result<Value> {
      return Value::Integer(static_cast<std::int64_t>(*static_cast<const T*>(p)));
    };
    c.scan = [name = c.name](void* p, const Value& v, bool) -> Error {
      std::int64_t n = 0;
      if (Error err = scanInteger(n, v, name)) return err;
      if (!std::in_range<T>(n)) {
        return Error::Errorf("column %s: %d is out of range for its field", name, n);
      }
      *static_cast<T*>(p) = static_cast<T>(n);
      return Error();
    };
  } else if constexpr (std::is_same_v<T, base::Time>) {
    c.sqlType = "datetime";
    c.empty = [](const void* p) { return static_cast<const T*>(p)->IsZero(); };
    c.get = [](const void* p) -> base::Result<Value> {
      return Value::Text(base::FormatDBTime(*static_cast<const T*>(p)));
    };
    c.scan = [name = c.name](void* p, const Value& v, bool timeColumn) {
      return scanTime(*static_cast<T*>(p), v, timeColumn, name);
    };
  } else {
    c.sqlType = T::kSQLType;
    c.empty = [](const void* p) { return static_cast<const T*>(p)->SQLEmpty(); };
    c.get = [](const void* p) { return static_cast<const T*>(p)->SQLValue(); };
    c.scan = [](void* p, const Value& v, bool) { return static_cast<T*>(p)->SQLScan(v); };
  }
}

template <Model T>
Table makeTable() {
  Table table;
  table.name = TableName(recordTypeName(static_cast<const T*>(nullptr)));
  base::forEachField<T>([&](const auto& f) {
    using F = typename std::decay_t<decltype(f)>::Type;
    if (f.is(base::kNoColumn)) return;
    if constexpr (!kStorable<F>) {
      unstorableField(table.name, f.name);
    } else {
      Column c;
      c.field = f.name;
      c.name = ColumnName(f.name);
      c.key = f.is(base::kKey);
      c.hasDefault = f.is(base::kHasDefault);
      auto member = f.member;
      bindColumn<F>(c);
      // The column functions above work on the field; route the record to it.
      auto empty = std::move(c.empty);
      auto get = std::move(c.get);
      auto scan = std::move(c.scan);
      c.empty = [member, empty](const void* r) {
        return empty(&(static_cast<const T*>(r)->*member));
      };
      c.get = [member, get](const void* r) { return get(&(static_cast<const T*>(r)->*member)); };
      c.scan = [member, scan](void* r, const Value& v, bool timeColumn) {
        return scan(&(static_cast<T*>(r)->*member), v, timeColumn);
      };
      table.columns.push_back(std::move(c));
    }
  });
  return table;
}

}  // namespace detail

// The mapping of a record type, made once.
template <Model T>
const Table& TableOf() {
  static const Table table = detail::makeTable<T>();
  return table;
}

// A text of SQL that the program holds as a constant: a condition, an order or a statement.
class SQLText {
 public:
  constexpr SQLText() = default;
  consteval SQLText(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
  constexpr std::string_view text() const { return text_; }
  constexpr bool empty() const { return text_.empty(); }

 private:
  std::string_view text_;
};

// A record handed to a write; its type names the table.
class RecordRef {
 public:
  RecordRef() = default;
  template <Model T>
  RecordRef(const T* record)  // NOLINT: implicit on purpose
      : table_(&TableOf<T>()), record_(record) {}
  RecordRef(const Table& table, const void* record) : table_(&table), record_(record) {}

  bool present() const { return record_ != nullptr; }
  const Table& table() const { return *table_; }
  const void* get() const { return record_; }

 private:
  const Table* table_ = nullptr;
  const void* record_ = nullptr;
};

// Several records written together.
class Records {
 public:
  template <Model T>
  Records(const std::vector<T>& records) {  // NOLINT: implicit on purpose
    for (const T& r : records) list_.emplace_back(&r);
  }
  Records(std::vector<RecordRef> list) : list_(std::move(list)) {}
  const std::vector<RecordRef>& list() const { return list_; }

 private:
  std::vector<RecordRef> list_;
};

// Where a read puts its rows: a list of records, emptied first and given one record per row,
// or one record, which receives every row in turn. The target changes only when the read
// succeeds.
class Target {
 public:
  // The rows of one read, collected apart from the target until the read succeeds.
  class Batch {
   public:
    virtual ~Batch() = default;
    // The record that the next row fills.
    virtual void* next() = 0;
    // The working record of a single-record target, or null for a list.
    virtual void* single() = 0;
    virtual void commit() = 0;
  };

  Target() = default;
  template <Model T>
  Target(T* record)  // NOLINT: implicit on purpose
      : table_(&TableOf<T>()), present_(record != nullptr), list_(false) {
    begin_ = [record]() -> std::unique_ptr<Batch> { return std::make_unique<One<T>>(record); };
  }
  template <Model T>
  Target(std::vector<T>* records)  // NOLINT: implicit on purpose
      : table_(&TableOf<T>()), present_(records != nullptr), list_(true) {
    begin_ = [records]() -> std::unique_ptr<Batch> { return std::make_unique<Many<T>>(records); };
  }

  bool present() const { return present_; }
  bool list() const { return list_; }
  const Table& table() const { return *table_; }
  std::unique_ptr<Batch> begin() const { return begin_(); }

 private:
  template <class T>
  class One : public Batch {
   public:
    explicit One(T* target) : target_(target), work_(*target) {}
    void* next() override { return &work_; }
    void* single() override { return &work_; }
    void commit() override { *target_ = std::move(work_); }

   private:
    T* target_;
    T work_;
  };
  template <class T>
  class Many : public Batch {
   public:
    explicit Many(std::vector<T>* target) : target_(target) {}
    void* next() override { return &work_.emplace_back(); }
    void* single() override { return nullptr; }
    void commit() override { *target_ = std::move(work_); }

   private:
    std::vector<T>* target_;
    std::vector<T> work_;
  };

  const Table* table_ = nullptr;
  bool present_ = false;
  bool list_ = false;
  std::function<std::unique_ptr<Batch>()> begin_;
};

// The condition of a read or write: a constant SQL text with one "?" per argument, or a
// record whose non-empty fields must all match. An empty condition matches every row.
class Condition {
 public:
  Condition() = default;
  consteval Condition(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
  constexpr Condition(SQLText text) : text_(text) {}      // NOLINT: implicit on purpose
  template <Model T>
  Condition(const T* record) : record_(record) {}  // NOLINT: implicit on purpose

  bool isRecord() const { return record_.present(); }
  bool empty() const { return !isRecord() && text_.empty(); }
  std::string_view text() const { return text_.text(); }
  const RecordRef& record() const { return record_; }

 private:
  SQLText text_;
  RecordRef record_;
};

// One argument of a condition: a value, or a list of values that stands for one "?" per
// element (NULL when the list is empty). A value with a storage form of its own is converted
// first.
class Arg {
 public:
  Arg() = default;  // no argument
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Arg(
      const S& text)  // NOLINT: implicit on purpose
      : present_(true), values_{Value::Text(std::string(std::string_view(text)))} {}
  template <class N>
  requires std::is_integral_v<N> Arg(N n)  // NOLINT: implicit on purpose
      : present_(true), values_{Value::Integer(static_cast<std::int64_t>(n))} {}
  Arg(Value v) : present_(true), values_{std::move(v)} {}  // NOLINT: implicit on purpose
  template <Convertible C>
  Arg(const C& c) : present_(true) {  // NOLINT: implicit on purpose
    add(c.SQLValue());
  }
  template <class E>
  Arg(const std::vector<E>& list) : present_(true), list_(true) {  // NOLINT: implicit on purpose
    for (const E& e : list) {
      Arg one(e);
      if (one.error_ && !error_) error_ = one.error_;
      for (Value& v : one.values_) values_.push_back(std::move(v));
    }
  }

  bool present() const { return present_; }
  bool list() const { return list_; }
  const std::vector<Value>& values() const { return values_; }
  // The failure of a conversion, reported by the operation that uses the argument.
  const Error& error() const { return error_; }

 private:
  void add(base::Result<Value> v) {
    if (v)
      values_.push_back(std::move(*v));
    else
      error_ = v.error();
  }

  bool present_ = false;
  bool list_ = false;
  std::vector<Value> values_;
  Error error_;
};

using Args = std::vector<Arg>;

// A read with a single-record target that found no row.
extern const Error ErrRecordNotFound;

// The store. Every operation other than Init and Close needs an open store.
class Service {
 public:
  virtual ~Service() = default;

  // Inserts the record; an empty field whose column has a table default is left out.
  virtual Error Add(RecordRef record) = 0;
  // Inserts the records in order within one transaction.
  virtual Error AddAll(const Records& records) = 0;
  virtual Error Close() = 0;
  // The number of rows of the table; 0 when the store is not open or the count fails.
  virtual std::int64_t Count(std::string_view table) = 0;
  // Creates the record's table, or adds the columns that an existing one lacks.
  virtual Error CreateTable(RecordRef record) = 0;
  // Deletes the row with the record's key.
  virtual Error Delete(RecordRef record) = 0;
  // Deletes the rows of the record's table that match the condition (and, for each key field
  // that the record sets, have that key value).
  virtual Error DeleteWhere(Condition condition, Arg argument, RecordRef record) = 0;
  // Runs one statement within a transaction and reads the rows that it returns.
  virtual Error Execute(Target target, SQLText statement, Args arguments) = 0;
  // Reads the first matching row in key order; does nothing on any failure.
  virtual void First(Target record, Condition condition, Args arguments) = 0;
  // Reads the first matching row in key order; when there is none, inserts the record with
  // the values of a record condition applied.
  virtual Error FirstOrCreate(Condition condition, Target record) = 0;
  virtual Error Get(int limit, Target target) = 0;
  virtual Error GetWhere(int limit, Condition condition, Arg argument, Target target) = 0;
  // Reads the first matching row in key order; ErrRecordNotFound when there is none.
  virtual Error GetWhereObject(Condition condition, Target record) = 0;
  virtual Error GetWhereOrderBy(int limit, SQLText order, Condition condition, Arg argument,
                                Target target) = 0;
  virtual Error GetWhereOrderByWithMultipleArgs(int limit, SQLText order, Target target,
                                                Condition condition, Args arguments) = 0;
  // Opens the database file, closing a connection that is still held.
  virtual Error Init() = 0;
  // Writes the record's non-empty fields on the row with its key; no such row changes
  // nothing. A record whose key fields are not all set is refused.
  virtual Error Set(RecordRef record) = 0;
  // Writes the record's non-empty fields on the rows that match the condition (and, for each
  // key field that the record sets, have that key value).
  virtual Error SetWhere(Condition condition, Arg argument, RecordRef record) = 0;
  // Writes every field on the row with the record's key, or inserts the record when its key
  // is not complete or no row has it.
  virtual Error Update(RecordRef record) = 0;
};

// A new store, not yet opened, on the configuration's database file.
std::shared_ptr<Service> New(std::shared_ptr<const Config> config);

}  // namespace common::db::sqlite

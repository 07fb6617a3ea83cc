// Field tables of plain records.
//
// A record declares its fields once, next to its definition:
//
//   struct OS { std::string Name, Type, Version; };
//   TOVRIN_RECORD(OS, field("Name", &OS::Name, "name"), field("Type", &OS::Type, "type"),
//                     field("Version", &OS::Version, "version"));
//
// The formatter prints records from this table (`{a b}`, `{Name:a Type:b}`), the JSON binder
// matches object members to the JSON keys, and the database mapping derives column names from
// the field names. The table's order is the record's print order.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace common::base {

enum FieldFlags : std::uint8_t {
  kNoFlags = 0,
  kKey = 1,         // part of the record's database key
  kNoColumn = 2,    // not stored in the database
  kNoJson = 4,      // never read from JSON
  kHasDefault = 8,  // the database table gives the column a value when an insert leaves it out
};

template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  std::string_view name;  // the field's name, as %+v prints it
  T R::*member;
  std::string_view json;  // the JSON key; the field name when empty
  unsigned flags = kNoFlags;

  std::string_view jsonKey() const { return json.empty() ? name : json; }
  bool is(unsigned f) const { return (flags & f) != 0; }
  T& of(R& r) const { return r.*member; }
  const T& of(const R& r) const { return r.*member; }
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member, std::string_view json = {},
                            unsigned flags = kNoFlags) {
  return Field<R, T>{name, member, json, flags};
}

// True for a type whose field table was declared with TOVRIN_RECORD.
template <class T>
concept Record = requires(const T* p) {
  recordFields(p);
};

// The field table of a record, as a tuple of Field values.
template <Record T>
constexpr auto fieldsOf() {
  return recordFields(static_cast<const T*>(nullptr));
}

// Calls fn(field) for each field of the record in table order.
template <Record T, class Fn>
constexpr void forEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, fieldsOf<T>());
}

}  // namespace common::base

// Declares the field table of a record; use at namespace scope beside the record.
#define TOVRIN_RECORD(Type, ...)                              \
  [[maybe_unused]] constexpr auto recordFields(const Type*) { \
    using ::common::base::field;                              \
    using ::common::base::kKey;                               \
    using ::common::base::kNoColumn;                          \
    using ::common::base::kNoJson;                            \
    using ::common::base::kHasDefault;                        \
    return std::make_tuple(__VA_ARGS__);                      \
  }

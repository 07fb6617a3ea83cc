// Fills C++ values from a parsed JSON document.
//
// Records are matched by their field tables: a member fills the field whose JSON key equals
// its name, else the field whose key equals it with letter case ignored; unknown members are
// skipped. Of two members that fill one field the later wins whole, whatever its kind: an
// earlier object is not merged into it. null empties a list, a map or an optional and leaves
// every other field unchanged; a value of the wrong kind is an error (also in an earlier
// duplicate), and the rest of the document is still read so that the target holds everything
// that did fit. A type with a member `Error UnmarshalJSON(std::string_view raw)` reads the
// member's source bytes as they stand in the document, null included. A Value field takes a
// handle on the subtree: nothing is copied.
#pragma once

#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/base/error.h"
#include "common/base/record.h"
#include "common/base/strings.h"
#include "common/json/value.h"

namespace common::json {

using base::Error;

namespace bind_detail {

Error typeError(const Value& v, std::string_view target);

template <class T>
concept ReadsOwnJson = requires(T& t, std::string_view raw) {
  { t.UnmarshalJSON(raw) } -> std::same_as<Error>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace bind_detail

template <class T>
Error Bind(const Value& v, T& out);

namespace bind_detail {

// Keeps the first error and goes on.
inline void keep(Error& first, Error e) {
  if (e && !first) first = std::move(e);
}

// The index in T's field table of the field that a member of that name fills, or -1: the
// exact key first, then the key with letter case ignored.
template <class T>
int fieldFor(std::string_view name) {
  int found = -1;
  int i = 0;
  base::forEachField<T>([&](const auto& f) {
    if (found < 0 && !f.is(base::kNoJson) && f.jsonKey() == name) found = i;
    ++i;
  });
  i = 0;
  base::forEachField<T>([&](const auto& f) {
    if (found < 0 && !f.is(base::kNoJson) && base::EqualFold(f.jsonKey(), name)) found = i;
    ++i;
  });
  return found;
}

template <class T>
Error bindRecord(const Value& v, T& out) {
  if (!v.isObject()) return typeError(v, "object");
  constexpr std::size_t kFields = std::tuple_size_v<decltype(base::fieldsOf<T>())>;
  std::vector<int> fieldOf;                   // per member, in document order
  std::array<std::size_t, kFields> lastOf{};  // per field, 1 + its last member
  for (const auto& m : v.members()) {
    fieldOf.push_back(fieldFor<T>(m.name));
    if (fieldOf.back() >= 0) lastOf[fieldOf.back()] = fieldOf.size();
  }
  Error first;
  std::size_t at = 0;
  for (const auto& m : v.members()) {
    const int index = fieldOf[at++];
    if (index < 0) continue;
    int i = 0;
    base::forEachField<T>([&](const auto& f) {
      if (i++ != index) return;
      if (lastOf[index] == at) {
        keep(first, Bind(m.value, f.of(out)));
      } else {
        // An earlier duplicate: still checked for its kind, then dropped.
        std::remove_cvref_t<decltype(f.of(out))> dropped{};
        keep(first, Bind(m.value, dropped));
      }
    });
  }
  return first;
}

template <class T>
Error bindContainer(const Value& v, T& out) {
  if constexpr (IsVector<T>::value) {
    if (v.kind() != Value::Kind::Array) return typeError(v, "array");
    T items;
    Error first;
    for (const Value& item : v.items()) {
      items.emplace_back();
      keep(first, Bind(item, items.back()));
    }
    out = std::move(items);
    return first;
  } else {
    if (v.kind() != Value::Kind::Object) return typeError(v, "object");
    Error first;
    for (const auto& [name, member] : v.members()) {
      typename T::mapped_type element{};
      keep(first, Bind(member, element));
      out[std::string(name)] = std::move(element);
    }
    return first;
  }
}

}  // namespace bind_detail

template <class T>
Error Bind(const Value& v, T& out) {
  using namespace bind_detail;
  if constexpr (ReadsOwnJson<T>) {
    return out.UnmarshalJSON(v.source());
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return Error();
  } else if constexpr (IsOptional<T>::value) {
    if (v.isNull()) {
      out.reset();
      return Error();
    }
    if (!out) out.emplace();
    return Bind(v, *out);
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    if (v.isNull()) {
      out.clear();
      return Error();
    }
    return bindContainer(v, out);
  } else {
    if (v.isNull()) return Error();
    if constexpr (requires { out.secretText(); }) {
      return Bind(v, out.secretText());
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.kind() != Value::Kind::Bool) return typeError(v, "bool");
      out = v.boolean();
      return Error();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.kind() != Value::Kind::String) return typeError(v, "string");
      out.assign(v.text());
      return Error();
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      std::int64_t n = 0;
      if (v.kind() != Value::Kind::Number || !v.asInt64(n) || n < std::numeric_limits<T>::min() ||
          n > std::numeric_limits<T>::max()) {
        return typeError(v, "int");
      }
      out = static_cast<T>(n);
      return Error();
    } else if constexpr (std::is_integral_v<T>) {
      std::uint64_t n = 0;
      if (v.kind() != Value::Kind::Number || !v.asUint64(n) || n > std::numeric_limits<T>::max()) {
        return typeError(v, "uint");
      }
      out = static_cast<T>(n);
      return Error();
    } else if constexpr (std::is_floating_point_v<T>) {
      if (v.kind() != Value::Kind::Number) return typeError(v, "float64");
      out = static_cast<T>(v.asDouble());
      return Error();
    } else if constexpr (base::Record<T>) {
      return bindRecord(v, out);
    } else {
      static_assert(sizeof(T) == 0, "this type cannot be read from JSON");
    }
  }
}

}  // namespace common::json

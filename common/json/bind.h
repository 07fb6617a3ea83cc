// Fills C++ values from a parsed JSON document.
//
// Records are matched by their field tables: a member fills the field whose JSON key equals
// its name, else the field whose key equals it with letter case ignored; unknown members are
// skipped and the later of two members wins. null empties a list, a map or an optional and
// leaves every other field unchanged; a value of the
// wrong kind is an error, and the rest of the document is still read so that the target holds
// everything that did fit. A type with a member `Error UnmarshalJSON(std::string_view raw)`
// reads its own JSON text, null included.
#pragma once

#include <limits>
#include <map>
#include <optional>
#include <string>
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

template <class T>
Error bindRecord(const Value& v, T& out) {
  if (!v.isObject()) return typeError(v, "object");
  Error first;
  for (const auto& [name, member] : v.members()) {
    bool matched = false;
    // exact key first
    base::forEachField<T>([&](const auto& f) {
      if (matched || f.is(base::kNoJson) || f.jsonKey() != name) return;
      matched = true;
      keep(first, Bind(member, f.of(out)));
    });
    if (matched) continue;
    base::forEachField<T>([&](const auto& f) {
      if (matched || f.is(base::kNoJson) || !base::EqualFold(f.jsonKey(), name)) return;
      matched = true;
      keep(first, Bind(member, f.of(out)));
    });
  }
  return first;
}

template <class T>
Error bindContainer(const Value& v, T& out) {
  if constexpr (IsVector<T>::value) {
    if (v.kind() != Value::Kind::Array) return typeError(v, "array");
    T items;
    items.reserve(v.items().size());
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
      out[name] = std::move(element);
    }
    return first;
  }
}

}  // namespace bind_detail

template <class T>
Error Bind(const Value& v, T& out) {
  using namespace bind_detail;
  if constexpr (ReadsOwnJson<T>) {
    return out.UnmarshalJSON(v.dump());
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
      out = v.text();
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

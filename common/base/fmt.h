// The system's printf-style formatter.
//
// Placeholders: %s (text), %d (whole number), %v (default form), %+v (records with field
// names), %w (like %v; Errorf keeps the value as the cause) and %% (a percent sign).
// Default forms: texts unchanged, numbers in decimal, flags as true/false, errors by their
// text, absent values as <nil>, lists as [a b], maps as map[k:v] with sorted keys, records as
// {a b} or {Name:a Type:b}, references to records as &{...}. A type formats itself with a
// member `void Format(std::string& out, common::base::Placeholder ph) const`.
//
// Any format is safe: a value that does not fit its placeholder prints as %!d(string=x), a
// missing value as %!v(MISSING), extra values are appended as %!(EXTRA type=value, ...), and
// a lone % at the end prints %!(NOVERB).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/base/record.h"

namespace common::base {

struct Placeholder {
  char verb = 'v';    // s, d, v, w or any other letter
  bool plus = false;  // the + flag
  int depth = 0;      // 0 for an argument, more inside lists, maps and records

  Placeholder nested() const { return Placeholder{verb, plus, depth + 1}; }
};

namespace fmt_detail {

void appendBadVerb(std::string& out, Placeholder ph, std::string_view type, std::string_view value);
void appendFloat(std::string& out, double v);
void appendDuration(std::string& out, std::chrono::nanoseconds d);
void appendNil(std::string& out, Placeholder ph);

template <class T>
concept SelfFormatting = requires(const T& v, std::string& out, Placeholder s) {
  v.Format(out, s);
};

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsSortedMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsSortedMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsMap : IsSortedMap<T> {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// The type name shown in bad-verb and extra-value markers.
template <class T>
std::string_view typeName() {
  if constexpr (requires { T::kTypeName; })
    return T::kTypeName;
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    return "int";
  else if constexpr (std::is_integral_v<T>)
    return "uint";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else if constexpr (TextLike<T>)
    return "string";
  else if constexpr (IsVector<T>::value)
    return "slice";
  else if constexpr (IsMap<T>::value)
    return "map";
  else if constexpr (Record<T>)
    return "struct";
  else
    return "value";
}

}  // namespace fmt_detail

template <class T>
void formatValue(std::string& out, const T& v, Placeholder ph);

namespace fmt_detail {

template <class T>
void formatRecord(std::string& out, const T& r, Placeholder ph) {
  out += '{';
  bool first = true;
  forEachField<T>([&](const auto& f) {
    if (!first) out += ' ';
    first = false;
    if (ph.plus) {
      out += f.name;
      out += ':';
    }
    formatValue(out, f.of(r), ph.nested());
  });
  out += '}';
}

template <class T>
void formatPointee(std::string& out, const T& v, Placeholder ph) {
  if constexpr (Record<T> || IsVector<T>::value || IsMap<T>::value) {
    if (ph.depth == 0 || Record<T>) out += '&';
  }
  formatValue(out, v, ph);
}

template <class M>
void formatMap(std::string& out, const M& m, Placeholder ph) {
  out += "map[";
  auto entry = [&](const auto& k, const auto& v, bool first) {
    if (!first) out += ' ';
    formatValue(out, k, ph.nested());
    out += ':';
    formatValue(out, v, ph.nested());
  };
  if constexpr (IsSortedMap<M>::value) {
    bool first = true;
    for (const auto& [k, v] : m) {
      entry(k, v, first);
      first = false;
    }
  } else {
    std::vector<const typename M::value_type*> sorted;
    for (const auto& e : m) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    bool first = true;
    for (auto* e : sorted) {
      entry(e->first, e->second, first);
      first = false;
    }
  }
  out += ']';
}

}  // namespace fmt_detail

// Appends one value in the form that ph asks for.
template <class T>
void formatValue(std::string& out, const T& v, Placeholder ph) {
  using namespace fmt_detail;
  if constexpr (SelfFormatting<T>) {
    v.Format(out, ph);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    appendNil(out, ph);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (ph.verb == 'v' || ph.verb == 'w')
      out += v ? "true" : "false";
    else
      appendBadVerb(out, ph, "bool", v ? "true" : "false");
  } else if constexpr (std::is_pointer_v<T> && !TextLike<T>) {
    if (v == nullptr)
      appendNil(out, ph);
    else
      formatPointee(out, *v, ph);
  } else if constexpr (TextLike<T>) {
    std::string_view s = v;
    if (ph.verb == 's' || ph.verb == 'v' || ph.verb == 'w')
      out += s;
    else
      appendBadVerb(out, ph, "string", s);
  } else if constexpr (std::is_enum_v<T>) {
    formatValue(out, static_cast<std::underlying_type_t<T>>(v), ph);
  } else if constexpr (std::is_integral_v<T>) {
    std::string digits = std::to_string(v);
    if (ph.verb == 'd' || ph.verb == 'v' || ph.verb == 'w')
      out += digits;
    else
      appendBadVerb(out, ph, typeName<T>(), digits);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (ph.verb == 'v' || ph.verb == 'w') {
      appendFloat(out, static_cast<double>(v));
    } else {
      std::string digits;
      appendFloat(digits, static_cast<double>(v));
      appendBadVerb(out, ph, "float64", digits);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!v)
      appendNil(out, ph);
    else
      formatValue(out, *v, ph);
  } else if constexpr (IsSmartPtr<T>::value) {
    if (!v)
      appendNil(out, ph);
    else
      formatPointee(out, *v, ph);
  } else if constexpr (IsDuration<T>::value) {
    std::string text;
    appendDuration(text, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
    if (ph.verb == 's' || ph.verb == 'v' || ph.verb == 'w')
      out += text;
    else
      out += std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      formatValue(out, e, ph.nested());
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    formatMap(out, v, ph);
  } else if constexpr (Record<T>) {
    formatRecord(out, v, ph);
  } else {
    static_assert(sizeof(T) == 0, "this type cannot be formatted");
  }
}

// One argument of Sprintf, referring to a value that outlives the call.
class FormatArg {
 public:
  template <class T>
  FormatArg(const T& v)  // NOLINT: implicit on purpose
      : value_(&v),
        format_([](std::string& out, const void* p, Placeholder s) {
          formatValue(out, *static_cast<const T*>(p), s);
        }),
        type_(&fmt_detail::typeName<T>),
        cause_(causeOf<T>) {}

  void format(std::string& out, Placeholder ph) const { format_(out, value_, ph); }
  std::string_view type() const { return type_(); }
  // The error inside the value, for %w; null when the value is no error.
  const void* cause() const { return cause_(value_); }

 private:
  template <class T>
  static const void* causeOf(const void* p) {
    if constexpr (requires(const T& t) { t.isErrorValue(); })
      return p;
    else
      return nullptr;
  }

  const void* value_;
  void (*format_)(std::string&, const void*, Placeholder);
  std::string_view (*type_)();
  const void* (*cause_)(const void*);
};

// Formats with a list of arguments; `wrapped`, when given, receives the first argument that a
// %w placeholder printed and that is an error value.
std::string formatArgs(std::string_view format, const FormatArg* args, std::size_t count,
                       const void** wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return formatArgs(format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return formatArgs(format, list, sizeof...(A));
  }
}

// The %v form of one value.
template <class T>
std::string ToString(const T& v, bool plus = false) {
  std::string out;
  formatValue(out, v, Placeholder{'v', plus, 0});
  return out;
}

}  // namespace common::base

// A parsed JSON document. Objects keep their members in document order, duplicates included,
// so that readers can let the later of two members win, also across letter-case variants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/fmt.h"

namespace common::json {

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value String(std::string s);
  // A number from its literal text; integers also keep their exact value.
  static Value Integer(std::int64_t v);
  static Value Unsigned(std::uint64_t v);
  static Value Float(double v, std::string literal);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isObject() const { return kind_ == Kind::Object; }

  bool boolean() const { return bool_; }
  const std::string& text() const { return text_; }  // string content, or a number's literal
  // Whole numbers: true with the value when the literal is an integer that fits.
  bool asInt64(std::int64_t& out) const;
  bool asUint64(std::uint64_t& out) const;
  double asDouble() const { return double_; }

  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  // The last member of that exact name, or null.
  const Value* find(std::string_view name) const;

  // Compact JSON text of the value.
  std::string dump() const;
  // The default form: objects as map[k:v] with sorted keys (the later duplicate wins),
  // arrays as [a b], numbers as floating-point values, null as <nil>.
  void Format(std::string& out, base::Placeholder ph) const;
  // The JSON kind as a word: "null", "bool", "number", "string", "array", "object".
  std::string_view kindName() const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  enum class IntForm { None, Signed, Unsigned } intForm_ = IntForm::None;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double double_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Parses the first JSON value of text; whatever follows it is not examined.
base::Result<Value> Parse(std::string_view text);

// Appends s as a JSON string literal; with htmlSafe, <, > and & are written as \u003c, \u003e
// and \u0026.
void AppendQuoted(std::string& out, std::string_view s, bool htmlSafe = false);

}  // namespace common::json

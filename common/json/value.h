// A parsed JSON document. Objects keep their members in document order, duplicates included,
// so that readers can let the later of two members win, also across letter-case variants.
//
// A Value is a handle on one value inside a shared, immutable document: copying it copies the
// handle, never the subtree, and the document lives while any handle on it does. The document
// keeps its JSON text, so every value also gives its source bytes exactly as written. Nothing
// changes a document once it is made, so handles on it may be read from any thread; one handle
// object, like a shared_ptr, is not assigned from two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/fmt.h"

namespace common::json {

namespace detail {
struct Document;
struct Node;
}  // namespace detail

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  struct Member;
  class Items;
  class Members;

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value String(std::string_view s);
  static Value Object();  // an empty object

  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  bool isObject() const { return kind() == Kind::Object; }

  bool boolean() const;
  // The decoded content of a string, or a number's literal.
  std::string_view text() const;
  // Whole numbers: true with the value when the literal is an integer that fits.
  bool asInt64(std::int64_t& out) const;
  bool asUint64(std::uint64_t& out) const;
  double asDouble() const;
  // The value's bytes as they stand in the document, escapes and inner white space included.
  std::string_view source() const;

  // The elements of an array, and the members of an object in document order; empty for
  // other kinds.
  Items items() const;
  Members members() const;
  // The last member of that exact name.
  std::optional<Value> find(std::string_view name) const;

  // Compact JSON text of the value.
  std::string dump() const;
  // The default form: objects as map[k:v] with sorted keys (the later duplicate wins),
  // arrays as [a b], numbers as floating-point values, null as <nil>.
  void Format(std::string& out, base::Placeholder ph) const;
  // The JSON kind as a word: "null", "bool", "number", "string", "array", "object".
  std::string_view kindName() const;

 private:
  friend base::Result<Value> Parse(std::string text);
  Value(std::shared_ptr<const detail::Document> doc, std::uint32_t node)
      : doc_(std::move(doc)), node_(node) {}
  const detail::Node* node() const;

  std::shared_ptr<const detail::Document> doc_;  // absent for null made without a document
  std::uint32_t node_ = 0;
};

struct Value::Member {
  std::string_view name;  // decoded
  Value value;
};

// Iterators hand out a reference to a value they hold, valid until they move on.
class Value::Items {
 public:
  class iterator {
   public:
    const Value& operator*() const { return cur_; }
    const Value* operator->() const { return &cur_; }
    iterator& operator++();
    bool operator==(const iterator& o) const { return cur_.node_ == o.cur_.node_; }

   private:
    friend class Value;
    Value cur_;
  };
  iterator begin() const { return first_; }
  iterator end() const { return last_; }

 private:
  friend class Value;
  iterator first_, last_;
};

class Value::Members {
 public:
  class iterator {
   public:
    const Member& operator*() const { return cur_; }
    const Member* operator->() const { return &cur_; }
    iterator& operator++();
    bool operator==(const iterator& o) const { return cur_.value.node_ == o.cur_.value.node_; }

   private:
    friend class Value;
    void settle();  // names the member whose value cur_ holds, unless at the end
    Member cur_;
    std::uint32_t end_ = 0;
  };
  iterator begin() const { return first_; }
  iterator end() const { return last_; }

 private:
  friend class Value;
  iterator first_, last_;
};

// Parses the first JSON value of text; whatever follows it is not examined. Documents nested
// deeper than 1000 levels are refused.
base::Result<Value> Parse(std::string text);

// How AppendQuoted writes the characters that a JSON string may hold in more than one form.
// By default a quote, a backslash, line feed, carriage return and tab are written as \", \\,
// \n, \r and \t, every other control character as \u00xx with lower-case digits, and
// everything else as it stands.
struct QuoteOptions {
  bool htmlSafe = false;        // <, > and & as \u003c, \u003e and \u0026
  bool shortControls = false;   // backspace and form feed as \b and \f
  bool lineSeparators = false;  // U+2028 and U+2029 as \u2028 and \u2029
};

// Appends s as a JSON string literal.
void AppendQuoted(std::string& out, std::string_view s, QuoteOptions options);
inline void AppendQuoted(std::string& out, std::string_view s, bool htmlSafe = false) {
  AppendQuoted(out, s, QuoteOptions{.htmlSafe = htmlSafe});
}

}  // namespace common::json

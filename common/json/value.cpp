#include "common/json/value.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace common::json {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::Integer(std::int64_t n) {
  Value v;
  v.kind_ = Kind::Number;
  v.intForm_ = IntForm::Signed;
  v.int_ = n;
  v.double_ = static_cast<double>(n);
  v.text_ = std::to_string(n);
  return v;
}

Value Value::Unsigned(std::uint64_t n) {
  Value v;
  v.kind_ = Kind::Number;
  v.intForm_ = IntForm::Unsigned;
  v.uint_ = n;
  v.double_ = static_cast<double>(n);
  v.text_ = std::to_string(n);
  return v;
}

Value Value::Float(double d, std::string literal) {
  Value v;
  v.kind_ = Kind::Number;
  v.double_ = d;
  v.text_ = std::move(literal);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

bool Value::asInt64(std::int64_t& out) const {
  if (intForm_ == IntForm::Signed) {
    out = int_;
    return true;
  }
  if (intForm_ == IntForm::Unsigned && uint_ <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(uint_);
    return true;
  }
  return false;
}

bool Value::asUint64(std::uint64_t& out) const {
  if (intForm_ == IntForm::Unsigned) {
    out = uint_;
    return true;
  }
  if (intForm_ == IntForm::Signed && int_ >= 0) {
    out = static_cast<std::uint64_t>(int_);
    return true;
  }
  return false;
}

const Value* Value::find(std::string_view name) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : members_) {
    if (k == name) found = &v;
  }
  return found;
}

std::string_view Value::kindName() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

void AppendQuoted(std::string& out, std::string_view s, bool htmlSafe) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || (htmlSafe && (c == '<' || c == '>' || c == '&'))) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

namespace {
void dumpTo(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.boolean() ? "true" : "false";
      break;
    case Value::Kind::Number:
      out += v.text();
      break;
    case Value::Kind::String:
      AppendQuoted(out, v.text());
      break;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out += ',';
        first = false;
        dumpTo(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.members()) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, k);
        out += ':';
        dumpTo(out, item);
      }
      out += '}';
      break;
    }
  }
}
}  // namespace

std::string Value::dump() const {
  std::string out;
  dumpTo(out, *this);
  return out;
}

void Value::Format(std::string& out, base::Placeholder ph) const {
  switch (kind_) {
    case Kind::Null:
      base::formatValue(out, nullptr, ph);
      break;
    case Kind::Bool:
      base::formatValue(out, bool_, ph);
      break;
    case Kind::Number:
      base::formatValue(out, double_, ph);
      break;
    case Kind::String:
      base::formatValue(out, text_, ph);
      break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : items_) {
        if (!first) out += ' ';
        first = false;
        item.Format(out, ph.nested());
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      std::map<std::string_view, const Value*> sorted;
      for (const auto& [k, v] : members_) sorted[k] = &v;
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) out += ' ';
        first = false;
        base::formatValue(out, k, ph.nested());
        out += ':';
        v->Format(out, ph.nested());
      }
      out += ']';
      break;
    }
  }
}

}  // namespace common::json

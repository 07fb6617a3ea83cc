// Values, table and column names, and the reading of stored values into fields.
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "common/db/sqlite/sqlite.h"

namespace common::db::sqlite {

Value Value::Integer(std::int64_t v) {
  Value out;
  out.kind_ = Kind::Integer;
  out.integer_ = v;
  return out;
}

Value Value::Float(double v) {
  Value out;
  out.kind_ = Kind::Float;
  out.real_ = v;
  return out;
}

Value Value::Text(std::string text) {
  Value out;
  out.kind_ = Kind::Text;
  out.bytes_ = std::move(text);
  return out;
}

Value Value::Blob(std::string bytes) {
  Value out;
  out.kind_ = Kind::Blob;
  out.bytes_ = std::move(bytes);
  return out;
}

// Null prints as "<nil>"; text and blob both append their raw bytes unchanged, so a blob prints
// exactly as stored.
void Value::Format(std::string& out, base::Placeholder) const {
  switch (kind_) {
    case Kind::Null:
      out += "<nil>";
      break;
    case Kind::Integer:
      out += std::to_string(integer_);
      break;
    case Kind::Float:
      base::fmt_detail::appendFloat(out, real_);
      break;
    case Kind::Text:
    case Kind::Blob:
      out += bytes_;
      break;
  }
}

namespace {

bool upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool lower(char c) {
  return c >= 'a' && c <= 'z';
}

// The words of a field or type name.
std::vector<std::string> words(std::string_view name) {
  // "URLs" is tried before "URL" so that a plural initialism stays one word. An initialism only
  // counts when the next character is not lowercase. For example, "UserID" gives "User" and then
  // "ID" (the name ends there), while in "IDs" the "ID" is followed by "s", so it falls through to
  // the capital-run rule and stays the single word "IDs".
  static constexpr std::string_view kInitialisms[] = {"URLs", "URL", "ID"};
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t start = i;
    bool initialism = false;
    for (std::string_view ini : kInitialisms) {
      std::size_t end = i + ini.size();
      if (name.substr(i).starts_with(ini) && (end == name.size() || !lower(name[end]))) {
        i = end;
        initialism = true;
        break;
      }
    }
    // Otherwise a word is a run of capitals followed by a run of non-capitals. So "HTTPServer"
    // stays one word, and digits join the word before them: "Field2Name" gives "Field2" and
    // "Name". Each pass consumes at least one character, so the loop always ends.
    if (!initialism) {
      while (i < name.size() && upper(name[i])) ++i;
      while (i < name.size() && !upper(name[i])) ++i;
    }
    out.emplace_back(name.substr(start, i - start));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& w : parts) {
    if (!out.empty()) out += '_';
    // Each byte is lowercased through unsigned char, so bytes above 127 never reach tolower as
    // negative values.
    for (char c : w) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string plural(std::string word) {
  // A word already ending in "statuses" is returned as is; "status" itself ends in "s" and becomes
  // "statuses" on the next branch.
  if (word.ends_with("statuses")) return word;
  if (word.ends_with("s") || word.ends_with("x") || word.ends_with("z") || word.ends_with("ch") ||
      word.ends_with("sh")) {
    return word + "es";
  }
  // A consonant before a final "y" gives "ies", as in "category" to "categories"; a vowel keeps
  // the plain "s", as in "day" to "days".
  if (word.size() >= 2 && word.back() == 'y' &&
      std::string_view("aeiou").find(word[word.size() - 2]) == std::string_view::npos) {
    word.pop_back();
    return word + "ies";
  }
  return word + "s";
}

}  // namespace

std::string ColumnName(std::string_view field) {
  return join(words(field));
}

// Only the last word is pluralised. For example, "UserStatus" splits into "User" and "Status" and
// gives "user_statuses". An empty type name has no words and gives an empty string.
std::string TableName(std::string_view type) {
  std::vector<std::string> parts = words(type);
  if (parts.empty()) return {};
  std::string last = join({parts.back()});
  parts.pop_back();
  std::string head = join(parts);
  return head.empty() ? plural(last) : head + "_" + plural(last);
}

// The search is linear and needs an exact, case-sensitive name; the first match wins, and nullptr
// means the table has no such column.
const Column* Table::find(std::string_view column) const {
  for (const Column& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

namespace detail {

// Text and blob bytes are copied as they are; numbers and null are formatted through
// Value::Format. This reading never fails.
Error scanText(std::string& out, const Value& v, std::string_view) {
  switch (v.kind()) {
    case Value::Kind::Text:
    case Value::Kind::Blob:
      out = v.bytes();
      break;
    default:
      out = base::ToString(v);
      break;
  }
  return Error();
}

namespace {

// A whole decimal number with an optional sign, nothing else.
bool parseWhole(std::string_view s, std::int64_t& out) {
  // The magnitude is built in an unsigned 64-bit value so that the magnitude of INT64_MIN fits. An
  // empty string, a lone sign, spaces or any other non-digit make the parse fail.
  bool negative = false;
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  std::uint64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    std::uint64_t digit = static_cast<std::uint64_t>(s[i] - '0');
    // The bound is checked before multiplying, so an overlong digit string fails instead of
    // wrapping around.
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  if (negative) {
    // A negative value may reach 2^63, which is mapped straight to INT64_MIN because negating it
    // as a signed value would overflow.
    if (n > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    out =
        n == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(n);
  } else {
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(n);
  }
  return true;
}

}  // namespace

Error scanInteger(std::int64_t& out, const Value& v, std::string_view column) {
  switch (v.kind()) {
    case Value::Kind::Integer:
      out = v.integer();
      return Error();
    case Value::Kind::Float:
      // A float is taken only when it is finite, whole and below 9.2e18 in magnitude, which keeps
      // the cast inside the int64 range. For example, 3.0 reads as 3, while 3.5 or NaN gives the
      // error below.
      if (std::isfinite(v.real()) && std::trunc(v.real()) == v.real() &&
          std::fabs(v.real()) < 9.2e18) {
        out = static_cast<std::int64_t>(v.real());
        return Error();
      }
      break;
    case Value::Kind::Text:
    case Value::Kind::Blob:
      if (parseWhole(v.bytes(), out)) return Error();
      break;
    // Null, like every rejected value, ends in the error that names the column.
    case Value::Kind::Null:
      break;
  }
  return Error::Errorf("column %s: cannot read %v as a whole number", column, v);
}

Error scanBool(bool& out, const Value& v, std::string_view column) {
  switch (v.kind()) {
    case Value::Kind::Integer:
      out = v.integer() != 0;
      return Error();
    case Value::Kind::Float:
      out = v.real() != 0;
      return Error();
    case Value::Kind::Text:
    case Value::Kind::Blob: {
      // Only these exact spellings are accepted: "yes", " true" or "TrUe" are rejected.
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
      for (std::string_view t : kTrue) {
        if (v.bytes() == t) {
          out = true;
          return Error();
        }
      }
      for (std::string_view f : kFalse) {
        if (v.bytes() == f) {
          out = false;
          return Error();
        }
      }
      break;
    }
    case Value::Kind::Null:
      break;
  }
  return Error::Errorf("column %s: cannot read %v as a flag", column, v);
}

Error scanTime(base::Time& out, const Value& v, bool timeColumn, std::string_view column) {
  // A value is only read as a time when its column is declared with a time type; any other column
  // gives the error below for every value. Floats and nulls fail as well.
  if (timeColumn) {
    switch (v.kind()) {
      case Value::Kind::Text:
      case Value::Kind::Blob:
        // A text that fits no form is no time.
        out = base::ParseDBTime(v.bytes()).value_or(base::Time());
        return Error();
      case Value::Kind::Integer: {
        std::int64_t n = v.integer();
        // An integer beyond ±1e12 is taken as milliseconds, and a smaller one as seconds. Negative
        // milliseconds are floored, so the sub-second part stays non-negative: -1000000000500
        // gives seconds -1000000001 and millis 500.
        if (n > 1000000000000LL || n < -1000000000000LL) {
          std::int64_t seconds = n / 1000;
          std::int64_t millis = n % 1000;
          if (millis < 0) {
            millis += 1000;
            --seconds;
          }
          out = base::Time::FromUnix(seconds, millis * 1000000);
        } else {
          out = base::Time::FromUnix(n);
        }
        return Error();
      }
      default:
        break;
    }
  }
  return Error::Errorf("column %s: cannot read %v as a time", column, v);
}

// Throws instead of returning an Error, for a field whose type has no column mapping.
void unstorableField(std::string_view type, std::string_view field) {
  throw std::logic_error(base::Sprintf("field %s of %s has no column form", field, type));
}

}  // namespace detail

}  // namespace common::db::sqlite

// The JSON parser: one pass over the text that appends the document's nodes, with a stack of
// the open containers of its own so that no depth of document recurses.
#include <cmath>
#include <cstring>
#include <vector>

#include "common/base/strings.h"
#include "common/json/document.h"
#include "common/json/value.h"

namespace common::json {

namespace {

using base::Error;
using detail::Document;
using detail::Node;
using Kind = Value::Kind;

// Deeper documents are refused, so that nothing that walks a document by recursion can exhaust
// the call stack.
constexpr std::size_t kMaxDepth = 1000;
// Nodes hold 32-bit offsets; decoded strings can grow past their source by a quarter.
constexpr std::size_t kMaxText = std::size_t{1} << 31;
// The node array is reserved for the most nodes the text can hold (one per two bytes) so that
// it never grows by copying; pages that no node reaches are never touched. Beyond this it grows.
constexpr std::size_t kMaxReserve = std::size_t{1} << 27;

// Encodes a code point as one to four UTF-8 bytes, chosen by its range; for example U+20AC takes
// the three-byte branch and yields E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at p (at most n bytes), or 0.
std::size_t utf8Length(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // Leads C0 and C1 are refused because they could only begin overlong forms, and leads above F4
  // because they would pass U+10FFFF; ASCII and continuation bytes also fall to the last branch
  // and give 0.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // After E0 a second byte below A0 would spell a code point under U+0800 in three bytes, an
    // overlong form.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // After F0 the second byte starts at 90 to refuse overlong forms, and after F4 it stops at 8F
    // so nothing passes U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first, so p[1] is read only when the bytes are there; C3 A9, for
  // example, passes with a length of 2.
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return len;
}

// Reads the text from pos_ onward and appends nodes in document order: a container before its
// descendants, and each object member as its name's node followed by its value's nodes.
class Parser {
 public:
  // s_ points into the document's own text, so that text must stay unchanged for as long as the
  // document is read; a two-byte text such as [] reserves 2/2+2 = 3 nodes.
  explicit Parser(Document& d) : d_(d), s_(d.text.data()), n_(d.text.size()) {
    d_.nodes.reserve(std::min(n_ / 2 + 2, kMaxReserve));
  }

  Error run() {
    std::vector<std::uint32_t> open;  // the open containers, innermost last
    for (;;) {
      // A value begins here.
      skipSpace();
      // Input that ends where a value is due, including empty or all-space text, is an error.
      if (pos_ == n_) return endOfInput();
      const char c = s_[pos_];
      if (c == '[' || c == '{') {
        // Checking before the push lets at most kMaxDepth containers be open: 1000 nested brackets
        // are accepted and the 1001st is refused.
        if (open.size() >= kMaxDepth) return Error::New("document nested too deeply");
        open.push_back(add(c == '[' ? Kind::Array : Kind::Object));
        ++pos_;
        skipSpace();
        if (pos_ == n_) return endOfInput();
        // An empty container closes at once; otherwise an array goes straight on to its first
        // element, and an object first reads its first key and colon.
        if (s_[pos_] == (c == '[' ? ']' : '}')) {
          ++pos_;
          close(open);
        } else if (c == '[') {
          continue;
        } else {
          if (Error e = key()) return e;
          continue;
        }
      } else if (Error e = scalar(c)) {
        return e;
      }
      // A value ended: a separator and the next value, or the end of containers.
      for (;;) {
        // A top-level value ends the parse as soon as it is complete.
        if (open.empty()) return Error();
        skipSpace();
        if (pos_ == n_) return endOfInput();
        const char sep = s_[pos_];
        // The innermost open container sets the rules: after a comma an object needs a key and
        // colon before its next value, and only its own closing bracket may end it.
        const bool object = d_.nodes[open.back()].kind == Kind::Object;
        if (sep == ',') {
          ++pos_;
          if (object) {
            if (Error e = key()) return e;
          }
          break;
        }
        if (sep != (object ? '}' : ']')) {
          return invalid(object ? "after object key:value pair" : "after array element");
        }
        ++pos_;
        // A close may complete the enclosing container's value too, so the loop runs again; for
        // {"a":[1]} the nodes are 0 object, 1 "a", 2 array and 3 number, and both containers get
        // link 4.
        close(open);
      }
    }
  }

 private:
  // Only these four JSON white-space bytes are skipped; any other byte, a form feed included,
  // stops the scan.
  void skipSpace() {
    while (pos_ < n_) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  // The node starts at the current byte with its size still unset; its index stays valid because
  // nodes are only appended.
  std::uint32_t add(Kind kind) {
    d_.nodes.push_back(Node{.begin = static_cast<std::uint32_t>(pos_), .kind = kind});
    return static_cast<std::uint32_t>(d_.nodes.size() - 1);
  }
  // Called after the value's last byte is consumed, so the size covers the whole source from
  // begin, closing quote or bracket included.
  void finish(std::uint32_t node) {
    Node& n = d_.nodes[node];
    n.size = static_cast<std::uint32_t>(pos_ - n.begin);
  }
  // link is the node count at closing, one past the container's last descendant; readers use it to
  // bound or skip the subtree.
  void close(std::vector<std::uint32_t>& open) {
    finish(open.back());
    d_.nodes[open.back()].link = static_cast<std::uint32_t>(d_.nodes.size());
    open.pop_back();
  }

  Error key() {
    skipSpace();
    if (pos_ == n_) return endOfInput();
    if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
    if (Error e = string()) return e;
    skipSpace();
    if (pos_ == n_) return endOfInput();
    if (s_[pos_] != ':') return invalid("after object key");
    ++pos_;
    return Error();
  }

  // A byte that begins no value, such as a closing bracket where a value is due, is reported as
  // invalid.
  Error scalar(char c) {
    switch (c) {
      case '"':
        return string();
      case 't':
        return literal("true", Kind::Bool);
      case 'f':
        return literal("false", Kind::Bool);
      case 'n':
        return literal("null", Kind::Null);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return invalid("looking for beginning of value");
    }
  }

  // Running out of input gives the end-of-input error, so tru at the end fails there rather than
  // as a wrong character.
  Error literal(std::string_view word, Kind kind) {
    const std::uint32_t node = add(kind);
    for (char want : word) {
      if (pos_ == n_) return endOfInput();
      if (s_[pos_] != want) {
        return invalid(std::string("in literal ") + std::string(word) + " (expecting '" + want +
                       "')");
      }
      ++pos_;
    }
    finish(node);
    return Error();
  }

  bool digit() const { return pos_ < n_ && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  Error digits() {  // one or more
    if (pos_ == n_) return endOfInput();
    if (!digit()) return invalid("in numeric literal");
    while (digit()) ++pos_;
    return Error();
  }

  Error number() {
    const std::uint32_t node = add(Kind::Number);
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    // A leading 0 ends the integer part, so in 01 the 1 is left for the caller to judge.
    if (pos_ < n_ && s_[pos_] == '0') {
      ++pos_;
    } else if (Error e = digits()) {
      return e;
    }
    // integer stays true only without a fraction or an exponent: 12 is flagged, but 12.0 and 1e2
    // are not.
    bool integer = true;
    if (pos_ < n_ && s_[pos_] == '.') {
      ++pos_;
      integer = false;
      if (Error e = digits()) return e;
    }
    if (pos_ < n_ && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      integer = false;
      if (pos_ < n_ && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (Error e = digits()) return e;
    }
    finish(node);
    Node& n = d_.nodes[node];
    if (integer) n.flags = detail::kInteger;
    // A whole number of up to 18 digits always fits 64 bits; anything else must at least be a
    // finite double.
    if (!integer || pos_ - start > 18) {
      std::string_view literal(s_ + start, pos_ - start);
      if (!std::isfinite(detail::numberValue(literal))) {
        return Error::New("number " + std::string(literal) + " is out of range");
      }
    }
    return Error();
  }

  // Reads \uXXXX at pos_ (just past the backslash and the u).
  Error hex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ == n_) return endOfInput();
      const int h = base::HexDigitValue(s_[pos_]);
      if (h < 0) return invalid("in \\u hexadecimal character escape");
      cp = cp * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return Error();
  }

  Error escape() {  // at the backslash
    ++pos_;
    if (pos_ == n_) return endOfInput();
    const char c = s_[pos_];
    if (c != 'u') {
      // The '\0' test is needed because strchr also matches the terminating null of its string.
      if (std::strchr("\"\\/bfnrt", c) == nullptr || c == '\0') {
        return invalid("in string escape code");
      }
      ++pos_;
      return Error();
    }
    ++pos_;
    std::uint32_t cp = 0;
    if (Error e = hex4(cp)) return e;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return surrogate();
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Two bytes are needed to see the backslash and the u of the second escape.
      if (pos_ + 1 >= n_) return endOfInput();
      if (s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return surrogate();
      pos_ += 2;
      if (Error e = hex4(cp)) return e;
      if (cp < 0xDC00 || cp > 0xDFFF) return surrogate();
    }
    return Error();
  }

  Error string() {
    const std::uint32_t node = add(Kind::String);
    ++pos_;
    bool escaped = false;
    for (;;) {
      if (pos_ == n_) return endOfInput();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        if (Error e = escape()) return e;
      } else if (c < 0x20) {
        return invalid("in string literal");
      } else if (c < 0x80) {
        ++pos_;
      } else {
        const std::size_t len =
            utf8Length(reinterpret_cast<const unsigned char*>(s_ + pos_), n_ - pos_);
        // Bytes from 0x80 up must form one well-formed UTF-8 sequence within the bytes that
        // remain.
        if (len == 0) return Error::New("invalid UTF-8 in string" + where());
        pos_ += len;
      }
    }
    ++pos_;
    finish(node);
    // Decoding waits until the whole string has passed these checks, which decode relies on
    // without checking again; strings without escapes are read straight from the text.
    if (escaped) decode(d_.nodes[node]);
    return Error();
  }

  // Keeps the decoded text of a checked string that holds escapes.
  void decode(Node& n) {
    std::string& out = d_.decoded;
    const std::size_t at = out.size();
    // Four bytes are held for the length and filled in once the decoded size is known;
    // Document::content reads them back at n.link.
    out.append(sizeof(std::uint32_t), '\0');
    // p and end bound the content between the quotes.
    const char* p = s_ + n.begin + 1;
    const char* end = s_ + n.begin + n.size - 1;
    while (p < end) {
      if (*p != '\\') {
        out += *p++;
        continue;
      }
      const char c = p[1];
      p += 2;
      switch (c) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto hex = [&] {
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
              v = v * 16 + static_cast<std::uint32_t>(base::HexDigitValue(*p++));
            }
            return v;
          };
          std::uint32_t cp = hex();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            p += 2;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex() - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:  // " \ /
          out += c;
      }
    }
    const auto length = static_cast<std::uint32_t>(out.size() - at - sizeof(std::uint32_t));
    // memcpy writes the length into bytes that may not be aligned for a uint32_t.
    std::memcpy(out.data() + at, &length, sizeof length);
    n.flags = detail::kEscaped;
    n.link = static_cast<std::uint32_t>(at);
  }

  // " at line L, column C" of the current position.
  std::string where() const {
    // Lines count line feeds from 1 and columns count bytes, scanning from the start; this runs
    // only when an error is built.
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_; ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return " at line " + std::to_string(line) + ", column " + std::to_string(column);
  }
  Error invalid(const std::string& context) const {
    // Callers test for end of input first, so pos_ is on a byte; printable bytes are quoted, an
    // apostrophe is escaped, and any other byte is shown as \xNN.
    const auto c = static_cast<unsigned char>(s_[pos_]);
    std::string shown;
    if (c == '\'') {
      shown = "'\\''";
    } else if (c >= 0x20 && c < 0x7F) {
      shown = std::string("'") + static_cast<char>(c) + "'";
    } else {
      static const char kHex[] = "0123456789abcdef";
      shown = std::string("'\\x") + kHex[c >> 4] + kHex[c & 15] + "'";
    }
    return Error::New("invalid character " + shown + " " + context + where());
  }
  Error surrogate() const { return Error::New("invalid surrogate in \\u escape" + where()); }
  static Error endOfInput() { return Error::New("unexpected end of JSON input"); }

  Document& d_;
  const char* s_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace

base::Result<Value> Parse(std::string text) {
  // Texts of 2^31 bytes or more are refused so that offsets fit in 32 bits. The text is moved into
  // the shared document before parsing, and the root value is node 0.
  if (text.size() >= kMaxText) return std::unexpected(Error::New("JSON text too large"));
  auto doc = std::make_shared<Document>();
  doc->text = std::move(text);
  if (Error e = Parser(*doc).run()) return std::unexpected(std::move(e));
  return Value(std::move(doc), 0);
}

}  // namespace common::json

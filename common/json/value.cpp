/*
 * Reads the node array that the parser builds. A Value pairs a shared document with a node index,
 * and each accessor looks up that node and reads either its source bytes in the text or, for a
 * string with escapes, its decoded copy. Containers are walked by index: an array's elements, and
 * an object's alternating name and value nodes, follow the container's node, and its link, one
 * past its last node, bounds the iterators and printers. Values made without parsing get a
 * one-node document of their own.
 */
#include "common/json/value.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/json/document.h"

namespace common::json {

namespace detail {

std::string_view Document::content(const Node& n) const {
  // An unescaped string is the text between its quotes; an escaped one is read from decoded at
  // link, as a 4-byte length followed by that many bytes.
  if ((n.flags & kEscaped) == 0) return std::string_view(text).substr(n.begin + 1, n.size - 2);
  std::uint32_t length = 0;
  std::memcpy(&length, decoded.data() + n.link, sizeof length);
  return std::string_view(decoded).substr(n.link + sizeof length, length);
}

// A number's value; strtod where from_chars refuses a value too small to represent.
double numberValue(std::string_view literal) {
  double d = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (ec == std::errc::result_out_of_range)
    return std::strtod(std::string(literal).c_str(), nullptr);
  return d;
}

}  // namespace detail

namespace {

using detail::Document;
using detail::Node;

// Builds a one-node document whose node spans the whole text.
std::shared_ptr<const Document> single(std::string text, Node node, std::string decoded = {}) {
  auto doc = std::make_shared<Document>();
  doc->text = std::move(text);
  node.size = static_cast<std::uint32_t>(doc->text.size());
  doc->nodes.push_back(node);
  doc->decoded = std::move(decoded);
  return doc;
}

}  // namespace

Value Value::String(std::string_view s) {
  std::string quoted;
  AppendQuoted(quoted, s);
  Node node{.kind = Kind::String};
  std::string decoded;
  // Quoting adds exactly two quote bytes unless some byte was escaped, and only then does the node
  // need a decoded copy: for a"b the quoted form "a\"b" has 6 bytes, not 5, so s is stored after
  // its 4-byte length.
  if (quoted.size() != s.size() + 2) {
    node.flags = detail::kEscaped;
    auto length = static_cast<std::uint32_t>(s.size());
    decoded.append(reinterpret_cast<const char*>(&length), sizeof length);
    decoded.append(s);
  }
  return Value(single(std::move(quoted), node, std::move(decoded)), 0);
}

Value Value::Object() {
  // link 1 is one past the object's own node, so it has no members.
  return Value(single("{}", Node{.link = 1, .kind = Kind::Object}), 0);
}

const Node* Value::node() const {
  // A null made without a document has no node, and each accessor treats it as null.
  return doc_ ? &doc_->nodes[node_] : nullptr;
}

Value::Kind Value::kind() const {
  return doc_ ? doc_->nodes[node_].kind : Kind::Null;
}

bool Value::boolean() const {
  const Node* n = node();
  // A Bool node's source is true or false, so its first byte decides.
  return n != nullptr && n->kind == Kind::Bool && doc_->text[n->begin] == 't';
}

std::string_view Value::text() const {
  const Node* n = node();
  if (n == nullptr) return {};
  if (n->kind == Kind::String) return doc_->content(*n);
  if (n->kind == Kind::Number) return doc_->source(*n);
  return {};
}

std::string_view Value::source() const {
  return doc_ ? doc_->source(doc_->nodes[node_]) : std::string_view("null");
}

bool Value::asInt64(std::int64_t& out) const {
  const Node* n = node();
  // Only literals without a fraction or exponent qualify, and from_chars fails past the int64
  // range, so 9223372036854775808 gives false.
  if (n == nullptr || n->kind != Kind::Number || (n->flags & detail::kInteger) == 0) return false;
  std::string_view s = doc_->source(*n);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

bool Value::asUint64(std::uint64_t& out) const {
  const Node* n = node();
  if (n == nullptr || n->kind != Kind::Number || (n->flags & detail::kInteger) == 0) return false;
  std::string_view s = doc_->source(*n);
  // from_chars for unsigned types refuses a minus sign, so negatives go through asInt64: -0 gives
  // 0, and -5 gives false.
  if (s.front() == '-') {  // only -0 is a negative literal that is no negative number
    std::int64_t v = 0;
    if (!asInt64(v) || v < 0) return false;
    out = 0;
    return true;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

double Value::asDouble() const {
  const Node* n = node();
  // Anything but a number, a numeric string included, gives 0.
  if (n == nullptr || n->kind != Kind::Number) return 0;
  return detail::numberValue(doc_->source(*n));
}

Value::Items Value::items() const {
  Items r;
  const Node* n = node();
  if (n == nullptr || n->kind != Kind::Array) return r;
  // The first element is the node after the array, and the end iterator holds the array's link;
  // for [] link is node_ + 1, so begin equals end at once. The end needs no document, since
  // equality compares node indices only.
  r.first_.cur_ = Value(doc_, node_ + 1);
  r.last_.cur_.node_ = n->link;
  return r;
}

Value::Items::iterator& Value::Items::iterator::operator++() {
  cur_.node_ = cur_.doc_->next(cur_.node_);
  return *this;
}

Value::Members Value::members() const {
  Members r;
  const Node* n = node();
  if (n == nullptr || n->kind != Kind::Object) return r;
  // An iterator holds the member's value; its name is the node before it.
  r.first_.cur_.value = Value(doc_, node_ + 2);
  // end_ is link + 1 because the iterator stands on values, one past each name; for {} link is
  // node_ + 1, so the first value index node_ + 2 already equals end_.
  r.first_.end_ = n->link + 1;
  r.first_.settle();
  r.last_.cur_.value.node_ = n->link + 1;
  return r;
}

void Value::Members::iterator::settle() {
  const Value& v = cur_.value;
  // At the end there is no name node to read, so the name stays as it was.
  if (v.node_ != end_) cur_.name = v.doc_->content(v.doc_->nodes[v.node_ - 1]);
}

Value::Members::iterator& Value::Members::iterator::operator++() {
  // Past a value's nodes lies the next member's name, so one more step reaches that member's
  // value.
  cur_.value.node_ = cur_.value.doc_->next(cur_.value.node_) + 1;
  settle();
  return *this;
}

std::optional<Value> Value::find(std::string_view name) const {
  std::optional<Value> found;
  for (const Member& m : members()) {
    // Every member is compared and a later match overwrites an earlier one, so the last of
    // duplicate names wins.
    if (m.name == name) found = m.value;
  }
  return found;
}

std::string_view Value::kindName() const {
  switch (kind()) {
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
  // Reached only by a Kind outside the listed enumerators.
  return "value";
}

namespace {

// True when U+2028 or U+2029 begins at s[i].
bool lineSeparatorAt(std::string_view s, std::size_t i) {
  // Near the end of s the substring is shorter than three bytes and matches neither.
  const std::string_view three = s.substr(i, 3);
  return three == "\xE2\x80\xA8" || three == "\xE2\x80\xA9";
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, QuoteOptions options) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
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
      case '\b':
      case '\f':
        if (options.shortControls) {
          out += c == '\b' ? "\\b" : "\\f";
          break;
        }
        [[fallthrough]];
      default:
        if (c < 0x20 || (options.htmlSafe && (c == '<' || c == '>' || c == '&'))) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else if (options.lineSeparators && c == 0xE2 && lineSeparatorAt(s, i)) {
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          // The third byte tells the two apart; skipping two bytes here plus the loop step
          // consumes the whole sequence.
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Both printers walk the nodes with a stack of their own, so no depth of document can exhaust
// the call stack.

std::string Value::dump() const {
  if (!doc_) return "null";
  const Document& d = *doc_;
  struct Open {
    std::uint32_t end;  // one past the container's last node
    bool object;
    bool any = false;  // a child was written
  };
  std::vector<Open> open;
  std::string out;
  // Nodes from node_ up to stop belong to the value. A container closes when i reaches its link,
  // tested before each node, and those ending at stop close after the loop; {"a":[1]} at nodes 0
  // to 3 has both ends at 4.
  const std::uint32_t stop = d.next(node_);
  for (std::uint32_t i = node_; i < stop; ++i) {
    while (!open.empty() && open.back().end == i) {
      out += open.back().object ? '}' : ']';
      open.pop_back();
    }
    if (!open.empty()) {
      Open& o = open.back();
      if (o.any) out += ',';
      o.any = true;
      if (o.object) {  // a member: its name's node, then its value's
        AppendQuoted(out, d.content(d.nodes[i]));
        out += ':';
        // The name's node is consumed here, so that i reaches the member's value.
        ++i;
      }
    }
    const Node& n = d.nodes[i];
    switch (n.kind) {
      case Kind::Null:
      case Kind::Bool:
      case Kind::Number:
        out += d.source(n);
        break;
      case Kind::String:
        // Strings are quoted again from their decoded content, so escapes come out in
        // AppendQuoted's form, while other scalars are copied from the source.
        AppendQuoted(out, d.content(n));
        break;
      case Kind::Array:
      case Kind::Object:
        out += n.kind == Kind::Object ? '{' : '[';
        open.push_back(Open{n.link, n.kind == Kind::Object});
        break;
    }
  }
  while (!open.empty()) {
    out += open.back().object ? '}' : ']';
    open.pop_back();
  }
  return out;
}

void Value::Format(std::string& out, base::Placeholder ph) const {
  if (!doc_) {
    base::formatValue(out, nullptr, ph);
    return;
  }
  const Document& d = *doc_;
  // An open container: the nodes of its children in print order, and for objects their names.
  struct Open {
    base::Placeholder ph;  // of the children
    bool object;
    std::vector<std::pair<std::string_view, std::uint32_t>> children;
    std::size_t next = 0;
  };
  std::vector<Open> open;
  auto visit = [&](std::uint32_t i, base::Placeholder p) {
    const Node& n = d.nodes[i];
    switch (n.kind) {
      case Kind::Null:
        base::formatValue(out, nullptr, p);
        return;
      case Kind::Bool:
        base::formatValue(out, d.text[n.begin] == 't', p);
        return;
      case Kind::Number:
        base::formatValue(out, detail::numberValue(d.source(n)), p);
        return;
      case Kind::String:
        base::formatValue(out, d.content(n), p);
        return;
      case Kind::Array:
      case Kind::Object:
        break;
    }
    Open o{p.nested(), n.kind == Kind::Object, {}};
    if (o.object) {
      // k walks the name nodes: each step passes the value at k + 1 to reach the next name, and
      // each child pairs a name with its value's index.
      for (std::uint32_t k = i + 1; k < n.link; k = d.next(k + 1)) {
        o.children.emplace_back(d.content(d.nodes[k]), k + 1);
      }
      // Sorted by name; of equal names only the last in the document stays.
      std::stable_sort(o.children.begin(), o.children.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // After the stable sort equal names keep document order, so keeping the last of each run
      // keeps the later duplicate: b, a, b sorts to a, b, b, and a and the second b remain.
      auto kept = o.children.begin();
      for (auto it = o.children.begin(); it != o.children.end(); ++it) {
        if (std::next(it) != o.children.end() && std::next(it)->first == it->first) continue;
        *kept++ = *it;
      }
      o.children.erase(kept, o.children.end());
      out += "map[";
    } else {
      for (std::uint32_t k = i + 1; k < n.link; k = d.next(k)) o.children.emplace_back("", k);
      out += '[';
    }
    open.push_back(std::move(o));
  };
  visit(node_, ph);
  while (!open.empty()) {
    Open& o = open.back();
    if (o.next == o.children.size()) {
      // A container is done when all its children are printed; both forms close with ].
      out += ']';
      open.pop_back();
      continue;
    }
    if (o.next > 0) out += ' ';
    // The entry is copied out because visit may push onto open and move its storage.
    const auto [name, child] = o.children[o.next++];
    const base::Placeholder p = o.ph;
    if (o.object) {
      base::formatValue(out, name, p);
      out += ':';
    }
    visit(child, p);  // may push: o is not used after this
  }
}

}  // namespace common::json

/*
 * Holds a JSON document that is decoded only as deep as it is used: each node keeps its parsed
 * text and turns into an object or array the first time a caller reaches into it. findObject walks
 * slash-separated, ~-escaped pointer segments down to the parent container and returns the last
 * segment for that container's get, set, add or remove. Array segments are integers, negative for
 * add and remove, or key expressions, and add and set keep a non-null value from appearing twice.
 * Writing and destruction use explicit stacks instead of recursion, and one Emitter lays out both
 * decoded trees and untouched text.
 */
#include "src/quillet/node.h"

#include <re2/re2.h>

#include "common/base/fmt.h"
#include "common/base/strings.h"
#include "common/json/bind.h"

namespace quillet::detail {

namespace {

using common::base::Sprintf;

// equalObjects leaves this member out on both sides, so objects that differ only in it compare
// equal.
constexpr std::string_view kTimestamp = "timestampUTC";

// Any byte but a line feed is a character of a key expression's name or value.
const RE2& keyExpression() {
  // Compiled once and never freed. Latin-1 makes every byte one character. Both groups are greedy:
  // {'a':'b':'c'} gives the name a':'b and the value c.
  static const RE2* re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return new RE2(R"(^{'(.*)'\s*:\s*'(.*)'}$)", options);
  }();
  return *re;
}
// Compiled when the program starts, not at the first key expression.
[[maybe_unused]] const RE2& kKeyExpressionAtStart = keyExpression();

// The index is written with %d into a message wrapped around errInvalidIndex.
Error invalidIndex(std::int64_t idx) {
  return wrap(errInvalidIndex, Sprintf("Unable to access invalid index: %d", idx));
}

// Raised when a key is stored into an object that was decoded from JSON null.
Error nullStore(std::string_view key) {
  return Error::Errorf("Unable to store key %s in a null object", key);
}

// The four JSON whitespace bytes; both parseWhole and the Emitter's bare-token scan use it.
bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether a node holds an array: its text, past blanks, tabs and line feeds, begins with [.
bool isArray(const lazyNode& n) {
  // A node with no text is not an array.
  if (!n.raw) return false;
  for (char c : n.raw->source()) {
    if (c != ' ' && c != '\t' && c != '\n') return c == '[';
  }
  return false;
}

// One pass from the left: ~1 is /, ~0 is ~.
std::string unescapePointer(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  // Example: a~1b gives a/b, and ~01 gives ~1, because the 0 is consumed with its tilde and the 1
  // is then copied as is.
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '~' && i + 1 < part.size() && (part[i + 1] == '0' || part[i + 1] == '1')) {
      out += part[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += part[i];
    }
  }
  return out;
}

// Writes tokens, with or without an indent; the layout of pretty printing lives here alone.
class Emitter {
 public:
  // An empty indent gives compact output: no line breaks and no space after a colon. escape turns
  // on the rewriting of <, >, & and line separators inside strings.
  Emitter(std::string& out, std::string_view indent, bool escape)
      : out_(out), indent_(indent), escape_(escape) {}

  // The line break before the first child is deferred through pending_, so that an empty container
  // closes right after it opens.
  void open(char c) {
    token();
    out_ += c;
    ++depth_;
    pending_ = true;
  }
  // depth_ is lowered first, so the closing bracket lines up with its opener. With a two-space
  // indent, {"a":1} becomes {, a new line, two spaces, "a": 1, a new line, }.
  void close(char c) {
    --depth_;
    if (pending_) {
      pending_ = false;  // empty: {} or []
    } else {
      newline();
    }
    out_ += c;
  }
  // After a comma the next token starts on a new line at the current depth.
  void comma() {
    out_ += ',';
    newline();
  }
  void colon() {
    out_ += ':';
    if (!indent_.empty()) out_ += ' ';
  }
  // Keys are re-quoted with the HTML-safe, short-control and line-separator options, while string
  // values in text are copied as written.
  void name(std::string_view key) {
    token();
    common::json::AppendQuoted(out_, key,
                               {.htmlSafe = true, .shortControls = true, .lineSeparators = true});
  }
  void literal(std::string_view s) {
    token();
    out_ += s;
  }

  // A JSON text that the reader accepted, token by token.
  void text(std::string_view s) {
    // The scanner checks nothing, so the text must be well formed. It relies on this, for example,
    // to find each string's closing quote.
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
      const char c = s[i];
      switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          ++i;
          break;
        case '{':
        case '[':
          open(c);
          ++i;
          break;
        case '}':
        case ']':
          close(c);
          ++i;
          break;
        case ',':
          comma();
          ++i;
          break;
        case ':':
          colon();
          ++i;
          break;
        case '"':
          token();
          i = string(s, i);
          break;
        default: {  // a number, true, false or null
          // A bare token ends at whitespace or at a comma, bracket, brace or colon. In [12,true]
          // it reads 12, then true.
          std::size_t j = i;
          while (j < n && !space(s[j]) && s[j] != ',' && s[j] != ']' && s[j] != '}' && s[j] != ':')
            ++j;
          literal(s.substr(i, j - i));
          i = j;
        }
      }
    }
  }

 private:
  // Writes the deferred line break of a newly opened container before its first token.
  void token() {
    if (pending_) {
      newline();
      pending_ = false;
    }
  }
  void newline() {
    if (indent_.empty()) return;
    out_ += '\n';
    for (int d = 0; d < depth_; ++d) out_ += indent_;
  }

  // Copies the string that starts at s[i] with its escapes as written; answers the index past
  // its closing quote.
  std::size_t string(std::string_view s, std::size_t i) {
    out_ += '"';
    ++i;
    // from marks the start of the run not yet copied, so bytes that are not rewritten are appended
    // in one piece.
    std::size_t from = i;
    for (;;) {
      const char c = s[i];
      if (c == '"') break;
      if (c == '\\') {
        i += 2;  // the escape's second character is never one that is rewritten
        continue;
      }
      if (escape_) {
        const char* replacement = nullptr;
        std::size_t length = 1;
        if (c == '<') {
          replacement = "\\u003c";
        } else if (c == '>') {
          replacement = "\\u003e";
        } else if (c == '&') {
          replacement = "\\u0026";
        } else if (c == '\xE2' && s.substr(i, 3) == "\xE2\x80\xA8") {
          replacement = "\\u2028";
          length = 3;
        } else if (c == '\xE2' && s.substr(i, 3) == "\xE2\x80\xA9") {
          replacement = "\\u2029";
          length = 3;
        }
        if (replacement != nullptr) {
          out_.append(s.substr(from, i - from));
          out_ += replacement;
          i += length;
          from = i;
          continue;
        }
      }
      ++i;
    }
    out_.append(s.substr(from, i - from));
    out_ += '"';
    return i + 1;
  }

  std::string& out_;
  std::string_view indent_;
  bool escape_;
  int depth_ = 0;
  bool pending_ = false;  // a container was opened and nothing written in it yet
};

// Writes decoded containers with a stack of their own, so that no depth of document recurses.
class TreeWriter {
 public:
  // Escaping is always on here, so MarshalJSON, writeDoc and writeArray give HTML-safe strings.
  TreeWriter(std::string& out, std::string_view indent) : emit_(out, indent, true) {}

  void doc(const partialDoc& d) {
    // A document decoded from JSON null is written as null.
    if (d.null) return emit_.literal("null");
    emit_.open('{');
    stack_.push_back(Frame{&d, d.members.begin(), nullptr, 0});
    run();
  }
  void array(const partialArray& a) {
    // An array is written as null only when it is marked null and also has no elements; add clears
    // the mark.
    if (a.null && a.elements.empty()) return emit_.literal("null");
    emit_.open('[');
    stack_.push_back(Frame{nullptr, {}, &a, 0});
    run();
  }
  // Writes n itself, then drains any frames that value pushed.
  void node(const lazyNode* n) {
    value(n);
    run();
  }

 private:
  // Exactly one of obj and ary is set. For an object, it is the next member; for an array, i is
  // the next index.
  struct Frame {
    const partialDoc* obj;
    std::map<std::string, NodePtr, std::less<>>::const_iterator it;
    const partialArray* ary;
    std::size_t i;
  };

  // Each turn writes one member or element, or closes the top frame. Nested containers push frames
  // instead of recursing, so deep documents use heap and not call stack.
  void run() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const lazyNode* next = nullptr;
      if (f.obj != nullptr) {
        if (f.it == f.obj->members.end()) {
          emit_.close('}');
          stack_.pop_back();
          continue;
        }
        // Members come out in std::map order, sorted by key, not in the order of the source text.
        if (f.it != f.obj->members.begin()) emit_.comma();
        emit_.name(f.it->first);
        emit_.colon();
        next = f.it->second.get();
        ++f.it;
      } else {
        if (f.i == f.ary->elements.size()) {
          emit_.close(']');
          stack_.pop_back();
          continue;
        }
        if (f.i > 0) emit_.comma();
        next = f.ary->elements[f.i++].get();
      }
      value(next);  // may push: f is not used after this
    }
  }

  // A null pointer or a node with no text prints null. Undecoded text is re-emitted token by
  // token, so indent and escaping apply to it as well.
  void value(const lazyNode* n) {
    if (n == nullptr || !n->raw) return emit_.literal("null");
    switch (n->which) {
      case lazyNode::kText:
        return emit_.text(n->raw->source());
      case lazyNode::kObject:
        if (n->doc.null) return emit_.literal("null");
        emit_.open('{');
        stack_.push_back(Frame{&n->doc, n->doc.members.begin(), nullptr, 0});
        return;
      case lazyNode::kArray:
        if (n->ary.null && n->ary.elements.empty()) return emit_.literal("null");
        emit_.open('[');
        stack_.push_back(Frame{nullptr, {}, &n->ary, 0});
        return;
    }
  }

  Emitter emit_;
  std::vector<Frame> stack_;
};

// The comparison of two objects and of two arrays under the rules of equal.
bool equalMembers(lazyNode* a, lazyNode* b) {
  // Two absent members are equal; an absent member and a present one are not.
  if (a == nullptr || b == nullptr) return a == b;
  return a->equal(*b);
}

bool equalObjects(partialDoc& a, partialDoc& b) {
  // Example: {"a":1,"timestampUTC":"x"} and {"a":1} both count 1 member and compare equal.
  auto size = [](const partialDoc& d) { return d.members.size() - d.members.count(kTimestamp); };
  if (size(a) != size(b)) return false;
  for (auto& [name, node] : a.members) {
    if (name == kTimestamp) continue;
    auto other = b.members.find(name);
    if (other == b.members.end()) return false;
    if (!equalMembers(node.get(), other->second.get())) return false;
  }
  return true;
}

bool equalArrays(partialArray& a, partialArray& b) {
  // Order matters: the same elements in another order are unequal.
  if (a.elements.size() != b.elements.size()) return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!equalMembers(a.elements[i].get(), b.elements[i].get())) return false;
  }
  return true;
}

}  // namespace

// The result's text is the message, a colon, then inner, with inner kept wrapped.
Error wrap(const Error& inner, const std::string& message) {
  return Error::Errorf("%s: %w", message, inner);
}

// ---- decoding

Error decodeObject(const Value& v, partialDoc& out) {
  // JSON null marks the document null with no members, and later set calls on it fail with
  // nullStore.
  if (v.isNull()) {
    out.null = true;
    return Error();
  }
  if (v.kind() != Value::Kind::Object) return common::json::bind_detail::typeError(v, "object");
  for (const Value::Member& m : v.members()) {
    // A member holding JSON null is kept as a null pointer, and a repeated name keeps its last
    // value.
    out.members.insert_or_assign(std::string(m.name),
                                 m.value.isNull() ? nullptr : std::make_unique<lazyNode>(m.value));
  }
  return Error();
}

Error decodeArray(const Value& v, partialArray& out) {
  if (v.isNull()) {
    out.null = true;
    return Error();
  }
  if (v.kind() != Value::Kind::Array) return common::json::bind_detail::typeError(v, "array");
  for (const Value& e : v.items()) {
    // JSON null elements are kept as null pointers, in their place.
    out.elements.push_back(e.isNull() ? nullptr : std::make_unique<lazyNode>(e));
  }
  return Error();
}

Result<Value> parseWhole(std::string_view text) {
  // lead counts the leading whitespace, so that the end of the value can be located in text.
  std::size_t lead = 0;
  while (lead < text.size() && space(text[lead])) ++lead;
  auto v = common::json::Parse(std::string(text));
  if (!v) return v;
  // Everything after the value must be whitespace. "{} x" fails with invalid character 'x' after
  // top-level value, and a byte 0x01 would show as '\x01'.
  for (std::size_t i = lead + v->source().size(); i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (space(static_cast<char>(c))) continue;
    std::string shown = c >= 0x20 && c < 0x7F
                            ? Sprintf("'%s'", std::string(1, static_cast<char>(c)))
                            : Sprintf("'\\x%s'", std::string{"0123456789abcdef"[c >> 4],
                                                             "0123456789abcdef"[c & 15]});
    return std::unexpected(Error::Errorf("invalid character %s after top-level value", shown));
  }
  return v;
}

// ---- nodes

lazyNode::~lazyNode() {
  // Children are taken out one level at a time, so that no depth of document recurses.
  std::vector<NodePtr> pending;
  // take moves a node's children into pending. Each child is destroyed with empty containers, so
  // its own destructor finds nothing to walk.
  auto take = [&](lazyNode& n) {
    for (auto& member : n.doc.members) {
      if (member.second) pending.push_back(std::move(member.second));
    }
    for (auto& element : n.ary.elements) {
      if (element) pending.push_back(std::move(element));
    }
  };
  take(*this);
  while (!pending.empty()) {
    NodePtr n = std::move(pending.back());
    pending.pop_back();
    take(*n);
  }
}

// The first call decodes the text into doc and switches the node to kObject; later calls return
// the same doc. A node already decoded as an array gets a type error.
Result<partialDoc*> lazyNode::intoDoc() {
  if (which == kObject) return &doc;
  if (!raw) return std::unexpected(errInvalidState);
  if (which != kText) return std::unexpected(common::json::bind_detail::typeError(*raw, "object"));
  if (Error e = decodeObject(*raw, doc)) return std::unexpected(e);
  // which changes only after success, so a failed decode leaves the node as text.
  which = kObject;
  return &doc;
}

Result<partialArray*> lazyNode::intoAry() {
  if (which == kArray) return &ary;
  if (!raw) return std::unexpected(errInvalidState);
  if (which != kText) return std::unexpected(common::json::bind_detail::typeError(*raw, "array"));
  if (Error e = decodeArray(*raw, ary)) return std::unexpected(e);
  which = kArray;
  return &ary;
}

// These decode the node in place; callers that must not change nodes go through
// equalWithoutSideEffects.
bool lazyNode::tryDoc() {
  return intoDoc().has_value();
}
bool lazyNode::tryAry() {
  return intoAry().has_value();
}

// With no indent and no escaping, this only drops the whitespace between tokens: [1, 2] gives
// [1,2].
std::string lazyNode::compact() const {
  std::string out;
  if (raw) Emitter(out, "", false).text(raw->source());
  return out;
}

bool lazyNode::equal(lazyNode& other) {
  // A text node is first decoded as an object or an array, and only scalars fall back to compact
  // text. So 1 and 1.0 differ, while [1, 2] and [1,2] are equal. Both nodes may be left decoded.
  if (which == kText && !tryDoc() && !tryAry()) {
    return other.which == kText && compact() == other.compact();
  }
  if (which == kObject) {
    // The other node is decoded to an object if it is still text; any other kind is unequal.
    if (other.which == kText ? !other.tryDoc() : other.which != kObject) return false;
    return equalObjects(doc, other.doc);
  }
  // Reached when this node is an array, either before the call or just decoded.
  if (other.which == kText ? !other.tryAry() : other.which != kArray) return false;
  return equalArrays(ary, other.ary);
}

Result<std::string> lazyNode::MarshalJSON() const {
  if (which != kText && which != kObject && which != kArray) {
    return std::unexpected(errUnknownObjectType);
  }
  std::string out;
  // Decoded children are written from their trees and undecoded ones from their text, all compact
  // and escaped.
  TreeWriter(out, "").node(this);
  return out;
}

Result<std::pair<NodePtr, std::int64_t>> deepCopy(const lazyNode* node) {
  // An absent node copies to an absent node with size 0.
  if (node == nullptr) return std::pair<NodePtr, std::int64_t>{nullptr, 0};
  auto text = node->MarshalJSON();
  if (!text) return std::unexpected(text.error());
  // The second member of the result is the byte length of the marshalled text.
  const auto size = static_cast<std::int64_t>(text->size());
  auto v = common::json::Parse(std::move(*text));
  if (!v) return std::unexpected(v.error());
  // The copy is a fresh, undecoded text node.
  return std::pair<NodePtr, std::int64_t>{std::make_unique<lazyNode>(std::move(*v)), size};
}

// Compares copies, so that neither a nor b is decoded in place.
Result<bool> equalWithoutSideEffects(const lazyNode* a, const lazyNode* b) {
  if (a == nullptr || b == nullptr) return a == b;
  auto ca = deepCopy(a);
  if (!ca) return std::unexpected(ca.error());
  auto cb = deepCopy(b);
  if (!cb) return std::unexpected(cb.error());
  return ca->first->equal(*cb->first);
}

// ---- objects

partialDoc::~partialDoc() = default;

// On an object, add replaces an existing key the same way set does.
Error partialDoc::add(std::string_view key, NodePtr node) {
  return set(key, std::move(node));
}

Result<lazyNode*> partialDoc::get(std::string_view key) {
  auto it = members.find(key);
  // A missing key is not an error: it yields a null pointer, as does a member that holds JSON
  // null.
  return it == members.end() ? nullptr : it->second.get();
}

Error partialDoc::set(std::string_view key, NodePtr node) {
  if (null) return nullStore(key);
  members.insert_or_assign(std::string(key), std::move(node));
  return Error();
}

// When taken is given, it receives the removed node; otherwise the node is destroyed with the
// entry.
Error partialDoc::remove(std::string_view key, NodePtr* taken) {
  auto it = members.find(key);
  if (it == members.end()) {
    return wrap(errMissingValue, Sprintf("Unable to remove nonexistent key: %s", key));
  }
  if (taken != nullptr) *taken = std::move(it->second);
  members.erase(it);
  return Error();
}

// ---- arrays

partialArray::~partialArray() = default;

// Answers the index of the first object element whose named member's text, with quote characters
// trimmed by Trim, equals the value. {'id':'7'} matches {"id":"7"} and also {"id":7}. Every
// element searched up to the match is decoded in place.
Result<std::int64_t> partialArray::getIdxByKeyExpression(std::string_view segment) {
  re2::StringPiece nameGroup, valueGroup;
  if (!RE2::FullMatch(segment, keyExpression(), &nameGroup, &valueGroup)) {
    return std::unexpected(
        wrap(errInvalidState, Sprintf("Invalid key element found: %s", segment)));
  }
  const std::string_view name(nameGroup), value(valueGroup);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    lazyNode* e = elements[i].get();
    // Absent elements, elements with no text and elements whose text starts with [ are passed
    // over. Any other element that is not an object stops the search with an error.
    if (e == nullptr || !e->raw || e->raw->source().starts_with('[')) continue;
    auto d = e->intoDoc();
    if (!d) {
      return std::unexpected(
          wrap(errMissingValue, Sprintf("Broken element at index %d: %s", i, d.error().message())));
    }
    auto m = (*d)->members.find(name);
    if (m == (*d)->members.end() || !m->second || !m->second->raw) continue;
    if (common::base::Trim(m->second->raw->source(), "\"") == value) {
      return static_cast<std::int64_t>(i);
    }
  }
  return std::unexpected(
      wrap(errMissingValue, Sprintf("No documents found matching search expression: %s", segment)));
}

Result<std::int64_t> partialArray::index(std::string_view key) {
  // A segment that begins with { is a key expression; any other segment must parse as a signed
  // integer.
  if (key.starts_with('{')) return getIdxByKeyExpression(key);
  std::int64_t idx = 0;
  if (Error e = common::base::ParseInt64(key, idx)) return std::unexpected(e);
  return idx;
}

Result<lazyNode*> partialArray::get(std::string_view key) {
  auto idx = index(key);
  if (!idx) return std::unexpected(idx.error());
  // get accepts no negative index.
  if (*idx < 0 || *idx >= static_cast<std::int64_t>(elements.size())) {
    return std::unexpected(invalidIndex(*idx));
  }
  return elements[static_cast<std::size_t>(*idx)].get();
}

Error partialArray::add(std::string_view key, NodePtr node) {
  // If an equal value is already present, nothing is inserted and the call succeeds. A null node
  // is inserted without this check.
  if (node) {
    for (const NodePtr& e : elements) {
      if (!e) continue;
      auto eq = equalWithoutSideEffects(node.get(), e.get());
      if (!eq) return eq.error();
      if (*eq) return Error();
    }
  }
  const auto n = static_cast<std::int64_t>(elements.size());
  std::int64_t at = n;
  // "-" appends. With 3 elements, 1 inserts before the second, 3 and -1 append, -4 inserts at the
  // front, and 4 or -5 fail.
  if (key != "-") {
    auto idx = index(key);
    if (!idx) return wrap(idx.error(), Sprintf("value was not a proper array index: '%s'", key));
    if (*idx > n || *idx < -(n + 1)) return invalidIndex(*idx);
    at = *idx < 0 ? *idx + n + 1 : *idx;
  }
  elements.insert(elements.begin() + at, std::move(node));
  // Any insert makes a null array non-null.
  null = false;
  return Error();
}

Error partialArray::set(std::string_view key, NodePtr node) {
  auto idx = index(key);
  if (!idx) return idx.error();
  // set only replaces an existing slot; it never grows the array.
  if (*idx < 0 || *idx >= static_cast<std::int64_t>(elements.size())) return invalidIndex(*idx);
  const auto at = static_cast<std::size_t>(*idx);
  if (node) {
    // Example: for ["a","b"], setting 0 to "b" removes index 0 and leaves ["b"].
    for (std::size_t j = 0; j < elements.size(); ++j) {
      if (j == at || !elements[j]) continue;
      auto eq = equalWithoutSideEffects(node.get(), elements[j].get());
      if (!eq) return eq.error();
      // The value is there already: it stays once, where it was.
      if (*eq) return remove(std::to_string(at));
    }
  }
  elements[at] = std::move(node);
  return Error();
}

Error partialArray::remove(std::string_view key, NodePtr* taken) {
  auto idx = index(key);
  if (!idx) return idx.error();
  const auto n = static_cast<std::int64_t>(elements.size());
  // Negative indexes count from the end. With 3 elements, -1 removes the last, -3 the first, and
  // -4 or 3 fail.
  if (*idx >= n || *idx < -n) return invalidIndex(*idx);
  const std::int64_t at = *idx < 0 ? *idx + n : *idx;
  if (taken != nullptr) *taken = std::move(elements[static_cast<std::size_t>(at)]);
  elements.erase(elements.begin() + at);
  return Error();
}

// ---- pointers

std::optional<std::pair<container*, std::string>> findObject(container& doc,
                                                             std::string_view pointer) {
  // Text before the first slash is not used, and a pointer with no slash finds nothing.
  const std::size_t first = pointer.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = pointer.substr(first + 1);
  container* con = &doc;
  // Every segment but the last is resolved and decoded in place. /a/0/b descends into member a,
  // then its element 0, and returns that container with b.
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    auto got = con->get(unescapePointer(rest.substr(0, slash)));
    rest.remove_prefix(slash + 1);
    // A missing step, a JSON null step, a step with no text or an error from get ends the walk
    // with nothing, and the error is not passed on.
    if (!got || *got == nullptr || !(*got)->raw) return std::nullopt;
    lazyNode* n = *got;
    // The node's text decides whether it is read as an array or an object; a node already decoded
    // returns its decoded form.
    if (isArray(*n)) {
      auto a = n->intoAry();
      if (!a) return std::nullopt;
      con = *a;
    } else {
      auto d = n->intoDoc();
      if (!d) return std::nullopt;
      con = *d;
    }
  }
  return std::pair<container*, std::string>{con, unescapePointer(rest)};
}

// ---- writing

void writeDoc(std::string& out, const partialDoc& doc, std::string_view indent) {
  // An empty indent writes the document compactly.
  TreeWriter(out, indent).doc(doc);
}

void writeArray(std::string& out, const partialArray& ary, std::string_view indent) {
  TreeWriter(out, indent).array(ary);
}

// Re-emits JSON text that the reader accepted, compactly, with strings escaped HTML-safe.
void writeText(std::string& out, std::string_view text) {
  Emitter(out, "", true).text(text);
}

}  // namespace quillet::detail

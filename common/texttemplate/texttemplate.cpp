/*
 * Compiles a template into a flat list of literal and field nodes in one left-to-right scan. Trim
 * markers cut white space from the neighbouring literals, and comments leave no node. Execute
 * walks the nodes: it copies literals and resolves each field chain on the JSON data, one member
 * at a time. Parse errors and execution errors both name the template and the line of the action's
 * "{{". LineCounter keeps that numbering linear because actions are met in ascending position.
 */
#include "common/texttemplate/texttemplate.h"

#include <algorithm>

namespace common::texttemplate {

namespace {

// The four bytes a trim marker needs next to its hyphen and then removes from the neighbouring
// literal.
bool space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool identStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool identChar(char c) {
  return identStart(c) || (c >= '0' && c <= '9');
}

Template::Node literalNode(std::string_view text) {
  Template::Node n;
  n.text = std::string(text);
  return n;
}

// The line numbers of positions in a text, asked for in ascending order: each call counts only
// the line ends since the previous one, so numbering every action stays linear in the text.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  int at(std::size_t pos) {
    if (pos < counted_) {  // not expected; count again from the start
      counted_ = 0;
      line_ = 1;
    }
    line_ += static_cast<int>(std::count(text_.begin() + static_cast<long>(counted_),
                                         text_.begin() + static_cast<long>(pos), '\n'));
    counted_ = pos;
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t counted_ = 0;
  int line_ = 1;
};

}  // namespace

base::Result<Template> Template::Parse(std::string name, std::string_view text) {
  Template t;
  t.name_ = std::move(name);
  LineCounter lines(text);
  // Every parse error is numbered by the failing action's opening "{{", not by where the scan
  // stopped.
  auto error = [&](std::size_t pos, std::string_view what) {
    return std::unexpected(
        base::Error::Errorf("template: %s:%d: %s", t.name_, lines.at(pos), what));
  };
  std::size_t pos = 0;
  bool trimNext = false;  // the previous action ended with " -}}"
  while (pos < text.size()) {
    std::size_t open = text.find("{{", pos);
    std::string_view literal =
        text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    // Applied before the trim of the next "{{-", so a literal between two trimmed actions can
    // become empty and is then not stored.
    if (trimNext) {
      while (!literal.empty() && space(literal.front())) literal.remove_prefix(1);
    }
    if (open == std::string_view::npos) {
      if (!literal.empty()) t.nodes_.push_back(literalNode(literal));
      break;
    }
    std::size_t inner = open + 2;
    // Only "{{-" followed by white space is a trim marker. "{{-3}}" leaves "-3" as the action,
    // which fails as an operand.
    bool trimBefore = inner + 1 < text.size() && text[inner] == '-' && space(text[inner + 1]);
    if (trimBefore) {
      inner += 2;
      while (!literal.empty() && space(literal.back())) literal.remove_suffix(1);
    }
    if (!literal.empty()) t.nodes_.push_back(literalNode(literal));

    // Found before the comment check, but only actions use it, since a comment may hold "}}".
    std::size_t close = text.find("}}", inner);
    // A comment may hold "}}"; it ends at "*/" followed by the closing delimiter.
    std::size_t body = inner;
    while (body < text.size() && space(text[body]) && trimBefore) ++body;
    if (text.substr(body, 2) == "/*") {
      std::size_t end = text.find("*/", body + 2);
      if (end == std::string_view::npos) return error(open, "unclosed comment");
      std::size_t after = end + 2;
      bool trimAfter = false;
      if (text.substr(after, 4) == " -}}") {
        trimAfter = true;
        after += 4;
      } else if (text.substr(after, 2) == "}}") {
        after += 2;
      } else {
        return error(open, "comment ends before closing delimiter");
      }
      trimNext = trimAfter;
      pos = after;
      continue;
    }
    if (close == std::string_view::npos) return error(open, "unclosed action");
    std::string_view action = text.substr(inner, close - inner);
    // As with the opening marker, the hyphen counts only after white space. ".a-" keeps its hyphen
    // and then fails on "-" as an operand.
    bool trimAfter = action.size() >= 2 && action.back() == '-' && space(action[action.size() - 2]);
    if (trimAfter) action.remove_suffix(1);
    std::string_view chain = action;
    while (!chain.empty() && space(chain.front())) chain.remove_prefix(1);
    while (!chain.empty() && space(chain.back())) chain.remove_suffix(1);
    Node node;
    node.isField = true;
    node.line = lines.at(open);
    node.source = std::string(chain);
    if (chain.empty()) return error(open, "missing value for command");
    if (chain == ".") {
      // the whole data
    } else {
      std::size_t i = 0;
      while (i < chain.size()) {
        // Each segment must be "." followed by a letter or underscore. ".a.b" gives fields {a, b};
        // "..a" fails at index 0, and ".a-b" fails on "-".
        if (chain[i] != '.' || i + 1 >= chain.size() || !identStart(chain[i + 1])) {
          return error(open, "unexpected \"" + std::string(chain.substr(i, 1)) + "\" in operand");
        }
        std::size_t start = ++i;
        while (i < chain.size() && identChar(chain[i])) ++i;
        node.fields.emplace_back(chain.substr(start, i - start));
      }
    }
    t.nodes_.push_back(std::move(node));
    trimNext = trimAfter;
    pos = close + 2;
  }
  return t;
}

base::Result<std::string> Template::Execute(const json::Value& data) const {
  // Null data is treated as an empty object. "{{.x}}" then prints "<no value>" and "{{.}}" prints
  // the empty object.
  static const json::Value kEmpty = json::Value::Object();
  std::string out;
  for (const Node& node : nodes_) {
    if (!node.isField) {
      out += node.text;
      continue;
    }
    // JSON null data is empty data; a missing or null member is nil, and nothing can be
    // looked up on nil.
    json::Value v = data.isNull() ? kEmpty : data;
    bool nil = false;
    for (const std::string& field : node.fields) {
      auto fail = [&](std::string_view why) {
        return std::unexpected(base::Error::Errorf("template: %s:%d: executing \"%s\" at <%s>: %s",
                                                   name_, node.line, name_, node.source, why));
      };
      // A missing or null member ends the chain only when it is the last field. ".missing.x" and
      // ".n.x" fail here.
      if (nil) return fail("nil pointer evaluating interface {}." + field);
      if (!v.isObject())
        return fail("can't evaluate field " + field + " in type " + std::string(v.kindName()));
      std::optional<json::Value> next = v.find(field);
      if (!next || next->isNull()) {
        nil = true;
      } else {
        v = std::move(*next);
      }
    }
    if (nil) {
      out += "<no value>";
    } else {
      // The tests expect numbers such as 1234567 as "1.234567e+06", objects as "map[path:/opt/x]"
      // and lists as "[1 a]".
      v.Format(out, base::Placeholder{'v', false, 0});
    }
  }
  return out;
}

}  // namespace common::texttemplate

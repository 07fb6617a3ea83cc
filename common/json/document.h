// The storage behind Value; only the json package's own sources include this header.
//
// A document is its JSON text and one flat array of 16-byte nodes in document order (a value
// before its children, an object's members as a key node followed by the value's nodes). A
// node points into the text; a container knows where its subtree ends, so its children are
// reached by skipping from one to the next and nothing is nested in memory: the document is
// freed in one go whatever its depth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"

namespace common::json::detail {

struct Node {
  std::uint32_t begin = 0;  // offset of the value's first byte in the text
  std::uint32_t size = 0;   // length of the value's text
  // Arrays and objects: the index one past the last node of the subtree. Strings with escapes:
  // the offset of the decoded text in Document::decoded.
  std::uint32_t link = 0;
  Value::Kind kind = Value::Kind::Null;
  std::uint8_t flags = 0;
};
static_assert(sizeof(Node) == 16);

enum NodeFlags : std::uint8_t {
  kEscaped = 1,  // a string holding escapes: its text is in Document::decoded
  kInteger = 2,  // a number written without fraction or exponent
};

struct Document {
  std::string text;
  std::vector<Node> nodes;
  // The decoded text of strings that hold escapes, each as a 4-byte length and the bytes.
  std::string decoded;

  // The index of the node after the subtree of node i.
  std::uint32_t next(std::uint32_t i) const {
    const Node& n = nodes[i];
    return n.kind == Value::Kind::Array || n.kind == Value::Kind::Object ? n.link : i + 1;
  }
  std::string_view source(const Node& n) const {
    return std::string_view(text).substr(n.begin, n.size);
  }
  // The content of a string node.
  std::string_view content(const Node& n) const;
};

// A number's value from its literal.
double numberValue(std::string_view literal);

}  // namespace common::json::detail

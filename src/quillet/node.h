// How the patch engine holds a document: every value stays its source text until an operation
// has to look inside it, so values that nothing touched are written back as they were read.
// Only the engine's own sources and tests include this header.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "src/quillet/quillet.h"

namespace quillet::detail {

using common::json::Value;

struct lazyNode;
// A member or element; no node stands for a JSON null. Destroying one needs lazyNode whole, so
// what may destroy one (the containers' destructors, calls that take one) is defined out of line.
using NodePtr = std::unique_ptr<lazyNode>;

// What a pointer's last segment is applied to: an object or an array.
class container {
 public:
  virtual ~container() = default;
  virtual Error add(std::string_view key, NodePtr node) = 0;
  // The member or element; none for a null, and for a missing object member.
  virtual Result<lazyNode*> get(std::string_view key) = 0;
  // Takes the member or element out; its node goes to *taken when that is given.
  virtual Error remove(std::string_view key, NodePtr* taken = nullptr) = 0;
  virtual Error set(std::string_view key, NodePtr node) = 0;
};

// An object: members by name, in byte order of their names.
class partialDoc final : public container {
 public:
  ~partialDoc() override;
  Error add(std::string_view key, NodePtr node) override;
  Result<lazyNode*> get(std::string_view key) override;
  Error remove(std::string_view key, NodePtr* taken = nullptr) override;
  Error set(std::string_view key, NodePtr node) override;

  std::map<std::string, NodePtr, std::less<>> members;
  // Decoded from the text null: holds nothing, takes nothing and is written as null.
  bool null = false;
};

// An array: elements in order. It never holds two equal values: adding one that is there
// already changes nothing, and replacing an element by a value that another element holds
// removes the replaced element.
class partialArray final : public container {
 public:
  ~partialArray() override;
  Error add(std::string_view key, NodePtr node) override;
  Result<lazyNode*> get(std::string_view key) override;
  Error remove(std::string_view key, NodePtr* taken = nullptr) override;
  Error set(std::string_view key, NodePtr node) override;
  // The first object element whose member matches the key expression {'name':'value'}.
  Result<std::int64_t> getIdxByKeyExpression(std::string_view segment);

  std::vector<NodePtr> elements;
  // Decoded from the text null and not changed since: written as null.
  bool null = false;

 private:
  Result<std::int64_t> index(std::string_view key);
};

// One value. It starts as its source text and takes object or array form the first time
// something looks inside it; it never goes back, and the text stays.
struct lazyNode {
  enum Form { kText = 0, kObject = 1, kArray = 2 };

  lazyNode() = default;
  explicit lazyNode(std::optional<Value> text) : raw(std::move(text)) {}
  lazyNode(const lazyNode&) = delete;
  lazyNode& operator=(const lazyNode&) = delete;
  ~lazyNode();

  Result<partialDoc*> intoDoc();
  Result<partialArray*> intoAry();
  bool tryDoc();
  bool tryAry();
  // The text without insignificant white space; empty without a text.
  std::string compact() const;
  // Deep equality; members named "timestampUTC" are left out at every level. Decodes what it
  // looks into.
  bool equal(lazyNode& other);
  Result<std::string> MarshalJSON() const;

  // The source text; absent for a null that an operation placed.
  std::optional<Value> raw;
  partialDoc doc;
  partialArray ary;
  Form which = kText;
};

// "message: inner", keeping inner as the cause.
Error wrap(const Error& inner, const std::string& message);

// A new node holding the compact text of node, and the text's size in bytes.
Result<std::pair<NodePtr, std::int64_t>> deepCopy(const lazyNode* node);
// equal on deep copies, so that neither node changes form.
Result<bool> equalWithoutSideEffects(const lazyNode* a, const lazyNode* b);

// The container and the key that a pointer names, or nothing. Never creates anything.
std::optional<std::pair<container*, std::string>> findObject(container& doc,
                                                             std::string_view pointer);

// Decoding a parsed value into a container: the value must be of that kind, or null.
Error decodeObject(const Value& v, partialDoc& out);
Error decodeArray(const Value& v, partialArray& out);
// Parses text that must hold one JSON value and nothing after it but white space.
Result<Value> parseWhole(std::string_view text);

// The JSON writer. With an indent, every member and element stands on its own line, one
// indent per level; without, no white space is written. Strings keep the escapes of their
// source; <, >, & and U+2028, U+2029 are escaped everywhere; member names of decoded objects
// are written anew.
void writeDoc(std::string& out, const partialDoc& doc, std::string_view indent);
void writeArray(std::string& out, const partialArray& ary, std::string_view indent);
// The compact, escaped form of a JSON text that the reader accepted.
void writeText(std::string& out, std::string_view text);

}  // namespace quillet::detail

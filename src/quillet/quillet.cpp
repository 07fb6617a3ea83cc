/*
 * Decodes a patch into Operations and applies them to one document. ApplyIndentAllowRemove parses
 * the document whole, decodes it into a partialDoc or partialArray by its first byte, and hands
 * that container to an Application. The Application dispatches each operation by kind; every
 * operation first resolves its pointers with findObject and then calls add, get, remove or set on
 * the container found. The first failing operation ends the application, and the local containers
 * holding the earlier changes are dropped unwritten. Copies are deep copies whose sizes add up per
 * application against AccumulatedCopySizeLimit; on success the writer renders the top container
 * compact or indented.
 */
#include "src/quillet/quillet.h"

#include "common/base/fmt.h"
#include "common/json/bind.h"
#include "src/quillet/node.h"

namespace quillet {

namespace {

using common::base::Sprintf;
using common::json::Value;
using detail::container;
using detail::findObject;
using detail::lazyNode;
using detail::NodePtr;
using detail::wrap;

// A member decoded as a string; missing or null: an error around errMissingValue.
Result<std::string> stringMember(const Operation::Members& members, std::string_view name,
                                 std::string_view missing) {
  // A member whose optional is empty came from a JSON null, so null is reported like a missing
  // member; a member of another kind gets past here and fails in Bind with the reader's own error,
  // unwrapped.
  auto it = members.find(name);
  if (it == members.end() || !it->second) {
    return std::unexpected(wrap(errMissingValue, std::string(missing)));
  }
  std::string out;
  if (Error e = common::json::Bind(*it->second, out)) return std::unexpected(e);
  return out;
}

// The node of the operation's "value" member, made anew for each use: none when the member
// is missing, a node without text when it is null.
NodePtr valueNode(const Operation& op) {
  auto it = op.members().find("value");
  if (it == op.members().end()) return nullptr;
  // An existing null member yields a node with no text, which equality and the writer treat as a
  // placed null; a new node per call lets add and set take ownership without touching the
  // operation.
  return std::make_unique<lazyNode>(it->second);
}

// One application: the document's top container and the size of what its copies added.
class Application {
 public:
  Application(container& doc, bool allowMissingPathOnRemove)
      : doc_(doc), allowMissing_(allowMissingPathOnRemove) {}

  // Kinds match case-sensitively, so "Add" falls through to the error; Kind() returns "unknown"
  // for a missing, null or non-string "op", and that reaches the same error.
  Error apply(const Operation& op) {
    const std::string kind = op.Kind();
    if (kind == "add") return add(op);
    if (kind == "remove") return remove(op);
    if (kind == "replace") return replace(op);
    if (kind == "move") return move(op);
    if (kind == "test") return test(op);
    if (kind == "copy") return copy(op);
    return Error::Errorf("Unexpected kind: %s", kind);
  }

 private:
  Error add(const Operation& op) {
    auto path = op.Path();
    // The decode error is dropped here: a null or non-string path both report only "missing
    // value", unlike replace, move and test, which keep the reader's message.
    if (!path) return wrap(errMissingValue, "add operation failed to decode path");
    // findObject only resolves pointers; a missing intermediate member or a segment below a
    // non-container fails here, before the container is asked.
    auto found = findObject(doc_, *path);
    if (!found) {
      return Error::Errorf("add operation does not apply: doc is missing path: \"%s\"", *path);
    }
    auto& [con, key] = *found;
    if (Error e = con->add(key, valueNode(op))) {
      return wrap(e, Sprintf("error in add for path: '%s'", *path));
    }
    return Error();
  }

  Error remove(const Operation& op) {
    auto path = op.Path();
    if (!path) return wrap(errMissingValue, "remove operation failed to decode path");
    auto found = findObject(doc_, *path);
    if (!found) {
      return Error::Errorf("remove operation does not apply: doc is missing path: \"%s\"", *path);
    }
    auto& [con, key] = *found;
    // The removed node is not asked for, so the container destroys it.
    Error e = con->remove(key);
    // Tolerance covers every error from the container's remove (missing key, bad index, bad key
    // expression, broken element), but not a parent that findObject could not find.
    if (e && !allowMissing_) return wrap(e, Sprintf("error in remove for path: '%s'", *path));
    return Error();
  }

  Error replace(const Operation& op) {
    auto path = op.Path();
    if (!path) return wrap(path.error(), "replace operation failed to decode path");
    auto found = findObject(doc_, *path);
    if (!found) {
      return Error::Errorf("replace operation does not apply: doc is missing path: %s", *path);
    }
    auto& [con, key] = *found;
    // Only an error result stops here: get reports a missing object member as no node without
    // error, so replacing a missing member adds it, while an out-of-range array index fails.
    if (!con->get(key)) {
      return wrap(errMissingValue,
                  Sprintf("replace operation does not apply: doc is missing key: %s", *path));
    }
    if (Error e = con->set(key, valueNode(op))) {
      return wrap(e, Sprintf("error in remove for path: '%s'", *path));
    }
    return Error();
  }

  Error move(const Operation& op) {
    auto from = op.From();
    if (!from) return wrap(from.error(), "move operation failed to decode from");
    auto source = findObject(doc_, *from);
    if (!source) {
      return Error::Errorf("move operation does not apply: doc is missing from path: %s", *from);
    }
    auto& [fromCon, fromKey] = *source;
    // The source is read first so that a bad index or key expression reports get's error; these
    // messages carry the unescaped key, so "/x~1" shows as 'x/'.
    if (auto got = fromCon->get(fromKey); !got) {
      return wrap(got.error(), Sprintf("error in move for path: '%s'", fromKey));
    }
    NodePtr moved;
    // The node leaves the document before the destination is resolved, so the destination is
    // looked up in the document without it: moving /a to /a/b finds no /a and fails.
    if (Error e = fromCon->remove(fromKey, &moved)) {
      return wrap(e, Sprintf("error in move for path: '%s'", fromKey));
    }
    auto path = op.Path();
    if (!path) return wrap(path.error(), "move operation failed to decode path");
    auto dest = findObject(doc_, *path);
    if (!dest) {
      return Error::Errorf("move operation does not apply: doc is missing destination path: %s",
                           *path);
    }
    auto& [con, key] = *dest;
    if (Error e = con->add(key, std::move(moved))) {
      return wrap(e, Sprintf("error in move for path: '%s'", *path));
    }
    return Error();
  }

  Error test(const Operation& op) {
    auto path = op.Path();
    if (!path) return wrap(path.error(), "test operation failed to decode path");
    auto found = findObject(doc_, *path);
    if (!found) return Error::Errorf("test operation does not apply: is missing path: %s", *path);
    auto& [con, key] = *found;
    auto got = con->get(key);
    if (!got) return wrap(got.error(), Sprintf("error in test for path: '%s'", *path));
    NodePtr want = valueNode(op);
    bool passed = false;
    // get yields no node both for a null and for a missing member, so the test passes for either
    // when the operation's value is null.
    if (*got == nullptr) {
      passed = want && !want->raw;  // a null is only equal to a null value
    } else if (want) {
      // equal decodes both sides as it looks into them, which is why a tested object is later
      // written sorted.
      passed = (*got)->equal(*want);
    }
    if (passed) return Error();
    return wrap(errTestFailed, Sprintf("testing value %s failed", *path));
  }

  Error copy(const Operation& op) {
    auto from = op.From();
    if (!from) return wrap(from.error(), "copy operation failed to decode from");
    auto source = findObject(doc_, *from);
    if (!source) {
      return Error::Errorf("copy operation does not apply: doc is missing from path: %s", *from);
    }
    auto& [fromCon, fromKey] = *source;
    auto got = fromCon->get(fromKey);
    if (!got) return wrap(got.error(), Sprintf("error in copy for from: '%s'", *from));
    auto path = op.Path();
    // As in add, the decode error is replaced by errMissingValue.
    if (!path) return wrap(errMissingValue, "copy operation failed to decode path");
    auto dest = findObject(doc_, *path);
    if (!dest) {
      return Error::Errorf("copy operation does not apply: doc is missing destination path: %s",
                           *path);
    }
    // Both pointers are resolved before copying, so no size is counted for a copy whose
    // destination is missing; a missing source member is copied as a null.
    auto copied = detail::deepCopy(*got);
    if (!copied) return wrap(copied.error(), "error while performing deep copy");
    // The size is the compact text's bytes: copying "abcdef" twice adds 8 and then 16, which fails
    // against a limit of 10 because the check is strictly greater.
    accumulated_ += copied->second;
    if (AccumulatedCopySizeLimit > 0 && accumulated_ > AccumulatedCopySizeLimit) {
      return Error(
          std::make_shared<AccumulatedCopySizeError>(AccumulatedCopySizeLimit, accumulated_));
    }
    auto& [con, key] = *dest;
    if (Error e = con->add(key, std::move(copied->first))) {
      return wrap(e, "error while adding value during copy");
    }
    return Error();
  }

  // The top container of the document being patched; it outlives the Application, which holds only
  // this reference.
  container& doc_;
  bool allowMissing_;
  // Starts at zero for each application, so every Apply call gets the whole limit again.
  std::int64_t accumulated_ = 0;
};

}  // namespace

std::string AccumulatedCopySizeError::message() const {
  return Sprintf(
      "Unable to complete the copy, the accumulated size increase of copy is %d, exceeding the "
      "limit %d",
      accumulated_, limit_);
}

std::string Operation::Kind() const {
  auto it = members_.find("op");
  // The optional is empty for a JSON null member, so null counts as missing here.
  if (it == members_.end() || !it->second || it->second->kind() != Value::Kind::String) {
    return "unknown";
  }
  return std::string(it->second->text());
}

Result<std::string> Operation::Path() const {
  return stringMember(members_, "path", "operation missing path field");
}

Result<std::string> Operation::From() const {
  return stringMember(members_, "from", "operation, missing from field");
}

// A copy of the parsed value; a null member reports missing like an absent one.
Result<Value> Operation::ValueInterface() const {
  auto it = members_.find("value");
  if (it == members_.end() || !it->second) {
    return std::unexpected(wrap(errMissingValue, "operation, missing value field"));
  }
  return *it->second;
}

// Members come out in map order, that is, sorted by name; names are quoted HTML-safe and values
// are compacted by writeText, so {"y":[1, 2]} is written {"y":[1,2]}.
void Operation::Format(std::string& out, common::base::Placeholder) const {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : members_) {
    if (!first) out += ',';
    first = false;
    common::json::AppendQuoted(out, name,
                               {.htmlSafe = true, .shortControls = true, .lineSeparators = true});
    out += ':';
    if (value) {
      detail::writeText(out, value->source());
    } else {
      out += "null";
    }
  }
  out += '}';
}

Result<std::string> Patch::ApplyIndentAllowRemove(std::string_view doc, std::string_view indent,
                                                  bool allowMissingPathOnRemove) const {
  if (doc.empty())
    return std::unexpected(Error::New("unable to apply a patch to an empty document"));
  auto root = detail::parseWhole(doc);
  if (!root) return std::unexpected(root.error());
  // The first byte alone decides: a document with white space before its [ is no array.
  const bool array = doc.front() == '[';
  detail::partialDoc object;
  detail::partialArray elements;
  // A document whose first byte is not [ always goes to decodeObject, so the text null becomes a
  // null object and " [1]" fails as an array where an object was expected.
  if (Error e =
          array ? detail::decodeArray(*root, elements) : detail::decodeObject(*root, object)) {
    return std::unexpected(e);
  }
  // Both locals live until the end of this call, so the reference the Application keeps stays
  // valid through every operation and the writing.
  Application app(array ? static_cast<container&>(elements) : object, allowMissingPathOnRemove);
  for (const Operation& op : ops_) {
    // Returning here drops object and elements with all earlier changes, so a failed patch leaves
    // no partial output.
    if (Error e = app.apply(op)) return std::unexpected(e);
  }
  std::string out;
  // Indenting can double a compact text; pages that the output never reaches cost nothing.
  out.reserve(2 * doc.size() + 64);
  if (array) {
    detail::writeArray(out, elements, indent);
  } else {
    detail::writeDoc(out, object, indent);
  }
  return out;
}

Result<std::string> Patch::ApplyIndent(std::string_view doc, std::string_view indent) const {
  return ApplyIndentAllowRemove(doc, indent, false);
}

Result<std::string> Patch::Apply(std::string_view doc) const {
  return ApplyIndent(doc, "");
}

void Patch::Format(std::string& out, common::base::Placeholder ph) const {
  out += '[';
  for (std::size_t i = 0; i < ops_.size(); ++i) {
    if (i > 0) out += ',';
    ops_[i].Format(out, ph);
  }
  out += ']';
}

std::string Patch::String() const {
  std::string out;
  Format(out, {});
  return out;
}

Result<Patch> DecodePatch(std::string_view patch) {
  auto root = detail::parseWhole(patch);
  if (!root) return std::unexpected(root.error());
  // Checked before the array test: the text null is an empty patch, not a type error.
  if (root->isNull()) return Patch();
  if (root->kind() != Value::Kind::Array) {
    return std::unexpected(common::json::bind_detail::typeError(*root, "array"));
  }
  std::vector<Operation> ops;
  for (const Value& item : root->items()) {
    // Every item must be an object; a null item is rejected here too.
    if (item.kind() != Value::Kind::Object) {
      return std::unexpected(common::json::bind_detail::typeError(item, "object"));
    }
    Operation::Members members;
    for (const Value::Member& m : item.members()) {
      // insert_or_assign lets the later of two members of one name replace the earlier; a null
      // member is kept as an empty optional, so it still shows in Format as null.
      members.insert_or_assign(std::string(m.name),
                               m.value.isNull() ? std::nullopt : std::optional<Value>(m.value));
    }
    ops.emplace_back(std::move(members));
  }
  return Patch(std::move(ops));
}

}  // namespace quillet

// The JSON patch engine: applies JSON Patch documents to JSON documents, with the system's own
// extensions: an array element can be named by a key expression {'key':'value'}, arrays hold
// no two equal values, equality ignores members named "timestampUTC", negative indexes count
// from the end, tolerant removal, and values that no operation had to look into are written
// back in their own text (numbers, string escapes and member order kept).
//
// A document lives for one application and belongs to it alone. A Patch is only read while it
// is applied, so one Patch may be applied again and from several threads at once; the copy
// size limit is read, never written, by the engine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/fmt.h"
#include "common/json/value.h"

namespace quillet {

using common::base::Error;
template <class T>
using Result = common::base::Result<T>;

// The engine's base errors; most failures wrap one of them ("message: inner").
inline const Error errMissingValue = Error::New("missing value");
inline const Error errInvalidState = Error::New("invalid state detected");
inline const Error errInvalidIndex = Error::New("invalid index referenced");
inline const Error errTestFailed = Error::New("test failed");
inline const Error errUnknownObjectType = Error::New("unknown object type");

// The failure of a copy that takes the accumulated size of one application's copies past the
// limit.
class AccumulatedCopySizeError : public common::base::ErrorDetail {
 public:
  AccumulatedCopySizeError(std::int64_t limit, std::int64_t accumulated)
      : limit_(limit), accumulated_(accumulated) {}
  std::string message() const override;
  std::int64_t limit() const { return limit_; }
  std::int64_t accumulated() const { return accumulated_; }

 private:
  std::int64_t limit_;
  std::int64_t accumulated_;
};

// The most bytes that the copies of one application may add; 0 or less: no limit. The system
// never sets it.
inline std::int64_t AccumulatedCopySizeLimit = 0;

// One patch operation: its members by name, each as its JSON text; a null member is held
// without a value. The later of two members of one name wins.
class Operation {
 public:
  using Members = std::map<std::string, std::optional<common::json::Value>, std::less<>>;

  Operation() = default;
  explicit Operation(Members members) : members_(std::move(members)) {}

  // The "op" member as a string; "unknown" when it is missing, null or no string.
  std::string Kind() const;
  // The "path" and "from" members as strings; missing or null: an error around
  // errMissingValue; no string: the reader's error.
  Result<std::string> Path() const;
  Result<std::string> From() const;
  // The "value" member; missing or null: an error around errMissingValue.
  Result<common::json::Value> ValueInterface() const;

  const Members& members() const { return members_; }
  // Compact JSON, members in name order.
  void Format(std::string& out, common::base::Placeholder ph) const;

 private:
  Members members_;
};

// A decoded patch: its operations in order.
class Patch {
 public:
  Patch() = default;
  explicit Patch(std::vector<Operation> ops) : ops_(std::move(ops)) {}

  const std::vector<Operation>& operations() const { return ops_; }
  std::size_t size() const { return ops_.size(); }
  bool empty() const { return ops_.empty(); }

  // Applies every operation in order to the document and writes the result: pretty-printed
  // with one indent per level when indent is not empty, compact otherwise, and without a final
  // line end. With allowMissingPathOnRemove a removal of a member or element that is not there
  // succeeds. The input is never changed; on failure there is no output and the error is the
  // first failing operation's.
  Result<std::string> ApplyIndentAllowRemove(std::string_view doc, std::string_view indent,
                                             bool allowMissingPathOnRemove) const;
  // The same with strict removals.
  Result<std::string> ApplyIndent(std::string_view doc, std::string_view indent) const;
  // Compact output, strict removals.
  Result<std::string> Apply(std::string_view doc) const;

  // Compact JSON of the operations.
  void Format(std::string& out, common::base::Placeholder ph) const;
  std::string String() const;

 private:
  std::vector<Operation> ops_;
};

// Decodes a patch: a JSON array of objects, or null for an empty patch; nothing may follow
// the value but white space.
Result<Patch> DecodePatch(std::string_view patch);

}  // namespace quillet

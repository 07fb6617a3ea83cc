// Checksum kinds and the services that compute and check a stream's digest.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"
#include "common/base/io.h"
#include "common/base/record.h"
#include "common/checksum/digest.h"

namespace common::checksum {

using base::Error;

// A checksum kind. Exactly four exist (TypeNone, TypeMD5, TypeSHA1, TypeSHA256); two are
// equal when all three fields are.
struct Type {
  int order = 0;
  std::string Name;
  std::string value;  // the JSON form: the name in double quotes

  friend bool operator==(const Type&, const Type&) = default;

  // The JSON form, "MD5" with its quotes.
  std::string MarshalJSON() const { return value; }
  // Stores the kind whose quoted name equals the token (letter case ignored), else TypeNone.
  // Never fails.
  Error UnmarshalJSON(std::string_view raw);
};
TOVRIN_RECORD(Type, field("order", &Type::order, "", kNoJson), field("Name", &Type::Name),
              field("value", &Type::value, "", kNoJson));

extern const Type TypeNone;
extern const Type TypeMD5;
extern const Type TypeSHA1;
extern const Type TypeSHA256;

extern const Error ErrUnsupportedChecksumType;
extern const Error ErrChecksumInvalid;
extern const Error ErrChecksumValidationFailed;  // "Checksum validation failed"

// The kind named by name: trimmed and upper-cased, compared with MD5, SHA1 and SHA256;
// anything else is TypeNone.
Type GetType(std::string_view name);

class Service {
 public:
  virtual ~Service() = default;
  // Reads the stream to its end; the digest in lower-case hexadecimal. A read error is
  // returned unchanged.
  virtual base::Result<std::string> Calculate(base::Reader& stream) const = 0;
  // True and no error when the stream's digest matches expected; false and an error else.
  virtual std::pair<bool, Error> Validate(base::Reader& stream,
                                          std::string_view expected) const = 0;
  // For data checked while it passes by: a hasher of this kind (none for TypeNone), whose
  // digest Match then compares as Validate would.
  virtual std::unique_ptr<Hasher> NewHasher() const = 0;
  virtual std::pair<bool, Error> Match(std::string_view calculated,
                                       std::string_view expected) const = 0;
};

// The service of a kind; ErrUnsupportedChecksumType for a value that is none of the four.
base::Result<std::shared_ptr<const Service>> GetService(const Type& type);

}  // namespace common::checksum

/*
 * Turns checksum type names into one of four Type constants and hands out a shared service for
 * each. GetType reads a bare name, and Type::UnmarshalJSON reads a quoted JSON token. GetService
 * returns one instance per type, made on first use. The MD5, SHA-1 and SHA-256 services hash a
 * stream to hex and compare it with an expected text, ignoring case; the NONE service computes
 * nothing and accepts everything.
 */
#include "common/checksum/checksum.h"

#include "common/base/strings.h"
#include "common/checksum/digest.h"
#include "common/runtime/logger/log.h"

namespace common::checksum {

const Type TypeNone{1, "NONE", "\"NONE\""};
const Type TypeMD5{2, "MD5", "\"MD5\""};
const Type TypeSHA1{3, "SHA1", "\"SHA1\""};
const Type TypeSHA256{4, "SHA256", "\"SHA256\""};

// A mismatch gives ErrChecksumValidationFailed for MD5 but ErrChecksumInvalid for SHA-1 and
// SHA-256.
const Error ErrUnsupportedChecksumType = Error::New("ErrUnsupportedChecksumType");
const Error ErrChecksumInvalid = Error::New("ErrChecksumInvalid");
const Error ErrChecksumValidationFailed = Error::New("Checksum validation failed");

namespace {

constexpr std::string_view kCalculateFailed =
    "Checksum cannot be Calculated from downloaded component, Err : %v";
constexpr std::string_view kInvalidChecksumLine =
    "Invalid CheckSum :- Calculated checksum : %s & downloaded file checksum : %s";

class DigestService : public Service {
 public:
  explicit DigestService(Digest kind) : kind_(kind) {}

  base::Result<std::string> Calculate(base::Reader& stream) const override {
    return HexDigest(kind_, stream);
  }
  std::pair<bool, Error> Validate(base::Reader& stream, std::string_view expected) const override {
    auto sum = Calculate(stream);
    // A failure to read or hash yields false with an error that wraps the cause, which is distinct
    // from a mismatch.
    if (!sum) return {false, Error::Errorf(kCalculateFailed, sum.error())};
    return Match(*sum, expected);
  }
  std::unique_ptr<Hasher> NewHasher() const override { return std::make_unique<Hasher>(kind_); }

 protected:
  Digest kind_;
};

class md5Impl : public DigestService {
 public:
  md5Impl() : DigestService(Digest::MD5) {}
  std::pair<bool, Error> Match(std::string_view sum, std::string_view expected) const override {
    // Both texts are trimmed of white space and upper-cased, so an expected "ABC\n" matches a
    // computed "abc".
    if (base::ToUpper(base::TrimSpace(expected)) != base::ToUpper(base::TrimSpace(sum))) return {false, ErrChecksumValidationFailed};
    return {true, Error()};
  }
};

// SHA-1 and SHA-256 compare without trimming white space.
class shaImpl : public DigestService {
 public:
  explicit shaImpl(Digest kind) : DigestService(kind) {}
  std::pair<bool, Error> Match(std::string_view sum, std::string_view expected) const override {
    if (base::ToUpper(expected) != base::ToUpper(sum)) {
      runtime::logger::Get()->Trace("", kInvalidChecksumLine, sum, expected);
      return {false, ErrChecksumInvalid};
    }
    return {true, Error()};
  }
};

class none : public Service {
 public:
  base::Result<std::string> Calculate(base::Reader&) const override { return std::string(); }
  std::pair<bool, Error> Validate(base::Reader&, std::string_view) const override {
    return {true, Error()};
  }
  // NONE has no hasher, so callers get nullptr.
  std::unique_ptr<Hasher> NewHasher() const override { return nullptr; }
  std::pair<bool, Error> Match(std::string_view, std::string_view) const override {
    return {true, Error()};
  }
};

}  // namespace

// The token is compared with each type's quoted value; for example, `"sha256"` becomes `"SHA256"`
// and matches. Any other text, including null or an unknown name, becomes NONE without an error,
// and NONE's service accepts every stream.
Error Type::UnmarshalJSON(std::string_view raw) {
  std::string token = base::ToUpper(base::TrimSpace(raw));
  for (const Type* t : {&TypeMD5, &TypeSHA1, &TypeSHA256}) {
    if (token == t->value) {
      *this = *t;
      return Error();
    }
  }
  *this = TypeNone;
  return Error();
}

// Unlike UnmarshalJSON, this compares with the unquoted Name, ignoring case and surrounding white
// space.
Type GetType(std::string_view name) {
  std::string n = base::ToUpper(base::TrimSpace(name));
  for (const Type* t : {&TypeMD5, &TypeSHA1, &TypeSHA256}) {
    if (n == t->Name) return *t;
  }
  return TypeNone;
}

base::Result<std::shared_ptr<const Service>> GetService(const Type& type) {
  // Each static is made once, on first call, and the same instance is shared by every caller
  // afterward.
  static const auto md5 = std::make_shared<const md5Impl>();
  static const auto sha1 = std::make_shared<const shaImpl>(Digest::SHA1);
  static const auto sha256 = std::make_shared<const shaImpl>(Digest::SHA256);
  static const auto nothing = std::make_shared<const none>();
  if (type == TypeMD5) return md5;
  if (type == TypeSHA1) return sha1;
  if (type == TypeSHA256) return sha256;
  if (type == TypeNone) return nothing;
  // Only a Type equal to none of the four constants gets here.
  return std::unexpected(ErrUnsupportedChecksumType);
}

}  // namespace common::checksum

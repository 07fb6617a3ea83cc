/*
 * Tests of checksum kinds, their JSON forms and the four services. Each service is fed from an
 * in-memory reader or from a reader that always fails, and each test checks the exact digest,
 * match result and error text. The names, expected digests and expected messages in the case
 * tables are the whole specification being checked.
 */
#include "common/checksum/checksum.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/json/json.h"

namespace common::checksum {
namespace {

// Every Read fails with the same stored error, so a test can check by identity that Calculate and
// Validate pass the reader's error on rather than a copy or a wrapper.
class FailingReader : public base::Reader {
 public:
  explicit FailingReader(base::Error err) : err_(std::move(err)) {}
  base::Result<std::size_t> Read(char*, std::size_t) override { return std::unexpected(err_); }
  base::Error err_;
};

// Dereferences without checking, so it is only called with the four real kinds, for which
// GetService succeeds.
std::shared_ptr<const Service> service(const Type& t) {
  return *GetService(t);
}

TEST(GetType, NamesAreTrimmedAndUpperCased) {
  const std::pair<std::string, Type> cases[] = {
      {" md5 ", TypeMD5},    {"Sha256", TypeSHA256}, {"sha1\n", TypeSHA1}, {"SHA-1", TypeNone},
      {"SHA-256", TypeNone}, {"", TypeNone},         {"NONE", TypeNone}};
  // Hyphenated names and the literal "NONE" are not recognised and fall to TypeNone, like the
  // empty name.
  for (const auto& [name, want] : cases) EXPECT_EQ(GetType(name), want) << name;
}

TEST(Type, JsonForms) {
  EXPECT_EQ(TypeSHA1.MarshalJSON(), "\"SHA1\"");
  // Six characters: the four letters of SHA1 plus the two double quotes.
  EXPECT_EQ(TypeSHA1.MarshalJSON().size(), 6u);
  const std::pair<std::string, Type> cases[] = {{"\"md5\"", TypeMD5},
                                                {" \"Sha256\" ", TypeSHA256},
                                                {"null", TypeNone},
                                                {"3", TypeNone},
                                                {"\"SHA-1\"", TypeNone}};
  for (const auto& [raw, want] : cases) {
    // Starts each case from a kind other than the expected ones, so a TypeNone result shows the
    // field was overwritten rather than left as it was.
    Type t = TypeSHA1;
    // UnmarshalJSON never reports an error, even for null, a number or an unknown name.
    EXPECT_FALSE(t.UnmarshalJSON(raw));
    EXPECT_EQ(t, want) << raw;
  }
  // Through the JSON reader, as a field of a record would be.
  Type t;
  // Goes through the record's JSON reader, which reaches UnmarshalJSON; the lower-case name still
  // maps to TypeSHA256.
  ASSERT_FALSE(json::NewDeserializer()->ReadString(&t, "\"sha256\""));
  EXPECT_EQ(t, TypeSHA256);
}

TEST(GetService, OnlyTheFourKinds) {
  EXPECT_TRUE(GetService(TypeNone));
  // A default-constructed Type is expected to be none of the four kinds, so it is refused.
  auto bad = GetService(Type{});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrUnsupportedChecksumType));
  // The refusal's message is the error's own name.
  EXPECT_EQ(bad.error().message(), "ErrUnsupportedChecksumType");
}

TEST(Calculate, DigestVectors) {
  const std::string million(1000000, 'a');  // crosses the read buffer many times
  struct Case {
    Type type;
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {TypeMD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {TypeMD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {TypeMD5, million, "7707d6ae4e027c70eea2a935c2296f21"},
      {TypeSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {TypeSHA1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {TypeSHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {TypeSHA256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {TypeNone, "abc", ""},
  };
  for (const Case& c : cases) {
    base::StringReader in(c.input);
    // TypeNone reads nothing and yields an empty digest rather than an error.
    auto got = service(c.type)->Calculate(in);
    ASSERT_TRUE(got) << c.type.Name;
    EXPECT_EQ(*got, c.digest) << c.type.Name << " of " << c.input.size() << " bytes";
  }
}

TEST(Calculate, ReadErrorIsReturnedUnchanged) {
  base::Error cause = base::PathError("read", "f", EIO);
  for (const Type& t : {TypeMD5, TypeSHA1, TypeSHA256}) {
    FailingReader in(cause);
    auto got = service(t)->Calculate(in);
    ASSERT_FALSE(got);
    // same() checks that it is the very error object, not one with equal text.
    EXPECT_TRUE(got.error().same(cause));
  }
}

TEST(Validate, RulesPerKind) {
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper256 = sha256;
  // Upper-casing the expected digest checks that SHA comparison ignores letter case.
  for (char& c : upper256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    Type type;
    std::string expected;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {TypeMD5, md5, true, ""},
      {TypeMD5, "900150983CD24FB0D6963F7D28E17F72", true, ""},
      {TypeMD5, " " + md5 + "\n", true, ""},  // MD5 ignores surrounding white space
      {TypeMD5, "00" + md5.substr(2), false, "Checksum validation failed"},
      {TypeMD5, "", false, "Checksum validation failed"},
      {TypeSHA256, upper256, true, ""},
      {TypeSHA256, sha256 + "\n", false, "ErrChecksumInvalid"},  // SHA does not trim
      {TypeSHA256, "", false, "ErrChecksumInvalid"},
      {TypeSHA1, "", false, "ErrChecksumInvalid"},
      {TypeSHA1, "A9993E364706816ABA3E25717850C26C9CD0D89D", true, ""},
      {TypeNone, "", true, ""},
      {TypeNone, "anything", true, ""},
  };
  for (const Case& c : cases) {
    base::StringReader in("abc");
    auto [ok, err] = service(c.type)->Validate(in, c.expected);
    EXPECT_EQ(ok, c.ok) << c.type.Name << " " << c.expected;
    EXPECT_EQ(err.message(), c.error) << c.type.Name << " " << c.expected;
  }
}

TEST(Validate, UnreadableStream) {
  FailingReader in(base::PathError("read", "f", EIO));
  auto [ok, err] = service(TypeSHA256)->Validate(in, "x");
  EXPECT_FALSE(ok);
  // The read error's own text ends the message, with EIO written as "input/output error".
  EXPECT_EQ(err.message(),
            "Checksum cannot be Calculated from downloaded component, Err : read f: input/output "
            "error");
  // The kind that checks nothing never reads.
  auto [noneOk, noneErr] = service(TypeNone)->Validate(in, "x");
  EXPECT_TRUE(noneOk);
  EXPECT_FALSE(noneErr);
}

}  // namespace
}  // namespace common::checksum

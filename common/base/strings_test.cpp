/*
 * Checks that header keys are canonicalised, that Base64 decoding reverses encoding (including the
 * empty string and non-text bytes) and that malformed input is rejected.
 */
#include "common/base/strings.h"

#include <gtest/gtest.h>

namespace common::base {
namespace {

TEST(Strings, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("x-request-id"), "X-Request-Id");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

TEST(Strings, Base64RoundTripAndStrictness) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                       "foobar", std::string("\0\xff", 2)}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(s), back)) << s;
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  std::string out;
  // In order, these fail on length, a line break, padding mid-group, non-zero leftover bits,
  // padding in the third place, and a stray character.
  for (std::string bad : {"Zm9", "Zm9v\n", "Zm=v", "Zh==", "Z===", "Zm9v!A=="})
    EXPECT_FALSE(Base64Decode(bad, out)) << bad;
}

}  // namespace
}  // namespace common::base

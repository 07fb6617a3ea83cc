/*
 * Checks which texts Parse accepts, that every accepted text prints back in one lower-case
 * grouping, and that UnmarshalJSON takes only a quoted string. A failed UnmarshalJSON must leave
 * the value unchanged.
 */
#include "common/base/uuid.h"

#include <gtest/gtest.h>

namespace common::base {
namespace {

TEST(UUID, ReadsTheTextForms) {
  // Every accepted case holds the same bytes, so each must print as this text, whatever its case
  // or hyphens.
  const std::string canonical = "0123abcd-4567-89ef-0a1b-2c3d4e5f6789";
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"0123abcd-4567-89ef-0a1b-2c3d4e5f6789", true},
      {"0123ABCD-4567-89EF-0A1B-2C3D4E5F6789", true},
      {"0123abcd456789ef0a1b2c3d4e5f6789", true},           // no hyphens
      {"01-23-ab-cd456789ef0a1b2c3d4e5f6789", true},        // between any two bytes
      {"0123abcd--456789ef0a1b2c3d4e5f6789", true},         // two, still between bytes
      {"012-3abcd-4567-89ef-0a1b-2c3d4e5f6789", false},     // inside a byte
      {"-0123abcd456789ef0a1b2c3d4e5f6789", false},         // first
      {"0123abcd456789ef0a1b2c3d4e5f6789-", false},         // last
      {"01-23-ab-cd-45-67-89-ef-0a1b2c3d4e5f6789", false},  // 39 characters
      {"0123abcd-4567-89ef-0a1b-2c3d4e5f678", false},       // 31 digits
      {"0123abcd-4567-89ef-0a1b-2c3d4e5f67890", false},     // 33 digits
      {"0123abcg-4567-89ef-0a1b-2c3d4e5f6789", false},
      {"{0123abcd-4567-89ef-0a1b-2c3d4e5f6789}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto id = UUID::Parse(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      EXPECT_EQ(id->String(), canonical) << c.text;
    }
  }
  EXPECT_TRUE(UUID().IsZero());
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(UUID::Parse("00000000000000000000000000000000")->IsZero());
}

TEST(UUID, ReadsOnlyJSONStrings) {
  UUID id;
  EXPECT_FALSE(id.UnmarshalJSON(R"("0123ABCD456789ef0a1b2c3d4e5f6789")"));
  EXPECT_EQ(ToString(id), "0123abcd-4567-89ef-0a1b-2c3d4e5f6789");
  // The escaped case fails because the content between the quotes is parsed as it stands, with no
  // JSON unescaping. The last case lacks its closing quote, and null is refused too.
  for (std::string raw : {"null", "\"\"", "12", R"("\u0030123abcd456789ef0a1b2c3d4e5f6789")",
                          R"("0123abcd456789ef0a1b2c3d4e5f6789)"}) {
    Error err = id.UnmarshalJSON(raw);
    EXPECT_EQ(err.message(), "invalid UUID " + raw);
  }
  // The failures above ran on the value set by the first call, so it must still hold that UUID.
  EXPECT_EQ(id.String(), "0123abcd-4567-89ef-0a1b-2c3d4e5f6789") << "a failure changes nothing";
}

}  // namespace
}  // namespace common::base

/*
 * Table test of ParseMediaType: each case gives a text with the exact type and parameter map it
 * must produce, or an empty type for a text that must be rejected.
 */
#include "common/communication/http/mediatype.h"

#include <gtest/gtest.h>

namespace common::communication::http {
namespace {

TEST(ParseMediaType, Forms) {
  struct Case {
    std::string text;
    std::string type;                           // "" when the text must fail
    // Compared as a whole map, so a parameter that must be left out is simply absent here.
    std::map<std::string, std::string> params;  // what must be read
  } cases[] = {
      {"attachment", "attachment", {}},
      {"Attachment; FileName=pkg.zip", "attachment", {{"filename", "pkg.zip"}}},
      {"attachment; filename=\"a b;\\\"c\\\".tar.gz\"",
       "attachment",
       {{"filename", "a b;\"c\".tar.gz"}}},
      {"text/plain;charset=utf-8 ; ", "text/plain", {{"charset", "utf-8"}}},
      // The extended value wins over the plain one.
      {"attachment; filename=\"plain.zip\"; filename*=UTF-8''r%C3%A9sum%C3%A9.zip",
       "attachment",
       {{"filename", "r\xC3\xA9sum\xC3\xA9.zip"}}},
      {"attachment; filename*0*=us-ascii'en'long%20; filename*1=name.zip",
       "attachment",
       {{"filename", "long name.zip"}}},
      // Values that cannot be decoded are left out; the rest still counts.
      {"attachment; filename*=iso-8859-1''x.zip; size=3", "attachment", {{"size", "3"}}},
      {"attachment; filename*=UTF-8''a%00b", "attachment", {}},
      {"attachment; filename*=UTF-8''a%2", "attachment", {}},
      {"", "", {}},
      {"; filename=a", "", {}},
      {"text/", "", {}},
      {"attachment; filename", "", {}},
      {"attachment; filename=", "", {}},
      {"attachment; filename=\"open", "", {}},
      {"attachment; filename=a; FILENAME=b", "", {}},
      {"attachment filename=a", "", {}},
      {"attachment; filename=\"a\x01\"", "", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseMediaType(c.text);
    // An empty expected type means only that parsing fails; the error itself is not checked.
    if (c.type.empty()) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    // ASSERT stops the test at the first unexpected failure, so later cases do not run. The error
    // message is read only when the check fails.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->Type, c.type) << c.text;
    EXPECT_EQ(got->Params, c.params) << c.text;
  }
}

}  // namespace
}  // namespace common::communication::http

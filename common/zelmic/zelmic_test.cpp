/*
 * Tests DecodeProfile against one document that sets every member and against inputs that must
 * fail. The first test checks key matching, duplicate keys, null members, the patch kept as raw
 * text, times converted to UTC, and that decoding into a used profile resets it. The second test
 * compares each error message exactly and checks that empty or truncated text fails.
 */
#include "common/zelmic/zelmic.h"

#include <gtest/gtest.h>

namespace common::zelmic {
namespace {

TEST(Profile, DecodesEveryMember) {
  // Keys match exactly, else without regard to case; the later duplicate wins; unknown keys
  // and a partner id are not read.
  const std::string patch = R"([ {"op": "replace", "path": "/a", "value": "\u00e9 <&>"} ])";
  const std::string text =
      R"({"PartnerID": "p0", "partnerId": "p1", "ID": "0123ABCD-4567-89ef-0a1b-2c3d4e5f6789",
    "description": "d", "FEATURENAME": "f", "tag": "t", "condition": "c", "unknown": [1],
    "targets": [{"partnerID": "p", "ClientId": "c", "siteID": "s",
                 "endpointID": "fedcba98765432100123456789abcdef", "dynamicGroupID": "g"},
                {"partnerID": "q", "endpointID": null}],
    "configurationTemplate": "x", "createdTime": "2026-01-02T03:04:05Z", "createdBy": "a",
    "modifiedTime": "2026-01-02T03:04:05.5+01:00", "modifiedBy": "b", "tag": "t2",
    "configurations": [{"packageName": "app", "packageType": "regular", "fileName": "a/b.json",
                        "minSupportedVersion": "1", "maxSupportedVersion": "2",
                        "operation": "install", "patch": )" +
      patch + R"(},
                       {"packageName": "app", "patch": null}, {"packageName": "app"}]})";
  Profile p;
  ASSERT_FALSE(DecodeProfile(text, p));
  // Both "PartnerID" and "partnerId" appear in the text, yet neither is read, so the partner stays
  // empty and the profile counts as global.
  EXPECT_EQ(p.PartnerID, "");
  EXPECT_TRUE(p.IsGlobal());
  // The upper-case hex digits of the id come back in lower case.
  EXPECT_EQ(p.ID.String(), "0123abcd-4567-89ef-0a1b-2c3d4e5f6789");
  EXPECT_EQ(p.FeatureName, "f");
  // "tag" appears twice, and the later "t2" wins over "t".
  EXPECT_EQ(p.Tag, "t2");
  ASSERT_EQ(p.Targets.size(), 2u);
  // "ClientId" matched ClientID without regard to case, and the 32 undashed hex digits of the
  // endpoint print in dashed form.
  EXPECT_EQ(base::ToString(p.Targets[0], true),
            "{PartnerID:p ClientID:c SiteID:s EndpointID:fedcba98-7654-3210-0123-456789abcdef "
            "DynamicGroupID:g}");
  EXPECT_FALSE(p.Targets[1].EndpointID.has_value());
  EXPECT_EQ(base::FormatRFC3339Nano(p.CreatedTime), "2026-01-02T03:04:05Z");
  // 03:04:05.5 at +01:00 is 02:04:05.5 in UTC.
  EXPECT_EQ(base::FormatRFC3339Nano(p.ModifiedTime), "2026-01-02T02:04:05.5Z");
  ASSERT_EQ(p.Deltas.size(), 3u);
  EXPECT_EQ(p.Deltas[0].Type, "regular");
  EXPECT_EQ(p.Deltas[0].MaxSupportedVersion, "2");
  EXPECT_EQ(p.Deltas[0].Patch.Text, patch) << "the patch as it stands in the text";
  EXPECT_EQ(p.Deltas[1].Patch.Text, "null");
  // A null patch keeps the text "null", while a missing one stays empty.
  EXPECT_EQ(p.Deltas[2].Patch.Text, "");

  Profile bare;
  ASSERT_FALSE(DecodeProfile("{}", bare));
  EXPECT_TRUE(bare.ID.IsZero());
  EXPECT_TRUE(bare.ModifiedTime.IsZero());
  EXPECT_TRUE(bare.Targets.empty());
  // Null members leave their zero values, just as missing ones do.
  ASSERT_FALSE(DecodeProfile(R"({"modifiedTime": null, "targets": null})", bare));
  EXPECT_TRUE(bare.ModifiedTime.IsZero());
  EXPECT_EQ(bare, Profile()) << "each decoding starts afresh";
}

TEST(Profile, RefusesWhatDoesNotFit) {
  struct {
    std::string text, error;
  } cases[] = {
      {R"({"id": null})", "invalid UUID null"},
      {R"({"id": "not-a-uuid"})", "invalid UUID \"not-a-uuid\""},
      {R"({"targets": [{"endpointID": ""}]})", "invalid UUID \"\""},
      {R"({"modifiedTime": "2026-01-02 03:04:05"})",
       "parsing time \"2026-01-02 03:04:05\": not in the form of RFC 3339"},
      {R"({"targets": {}})", "json: cannot unmarshal object into a value of type array"},
      {R"({"configurations": [{"fileName": 3}]})",
       "json: cannot unmarshal number into a value of type string"},
      {R"([])", "json: cannot unmarshal array into a value of type object"},
  };
  for (const auto& c : cases) {
    Profile p;
    EXPECT_EQ(DecodeProfile(c.text, p).message(), c.error) << c.text;
  }
  Profile p;
  // An Error converts to true when set, so both empty text and cut-off JSON fail.
  EXPECT_TRUE(DecodeProfile("", p));
  EXPECT_TRUE(DecodeProfile("{\"id\":", p));
}

}  // namespace
}  // namespace common::zelmic

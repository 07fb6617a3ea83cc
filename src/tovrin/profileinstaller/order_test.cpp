/*
 * Tests the choice of the most specific target over a table of single and mixed targets. Also
 * tests the application order and failure statuses that SortProfilesForEndpoint produces for a mix
 * of good and undecodable rows, and the comparing and swapping of ProfilesByID.
 */
#include "src/tovrin/profileinstaller/order.h"

#include <gtest/gtest.h>

#include "common/base/strings.h"

namespace tovrin::profileinstaller {
namespace {

namespace base = common::base;
using common::zelmic::ExtendedEndpointID;

constexpr const char* kE1 = "11111111-1111-1111-1111-111111111111";
constexpr const char* kE2 = "22222222-2222-2222-2222-222222222222";
constexpr const char* kZero = "00000000-0000-0000-0000-000000000000";

// Builds a target from a partner, client, site, optional endpoint text and group; the endpoint
// stays unset unless e is given, and is then whatever UUID::Parse yields.
ExtendedEndpointID target(std::string p, std::string c = "", std::string s = "",
                          const char* e = nullptr, std::string g = "") {
  ExtendedEndpointID t{std::move(p), std::move(c), std::move(s), std::nullopt, std::move(g)};
  if (e) t.EndpointID = base::UUID::Parse(e);
  return t;
}

// Checks in the same order as levelOf in the sort, giving "none" for a target at no level.
std::string levelName(const model::EndpointMeta& t) {
  if (t.IsEndpointLevel()) return "endpoint";
  if (t.IsSiteLevel()) return "site";
  if (t.IsClientLevel()) return "client";
  if (t.IsDGLevel()) return "dynamic group";
  if (t.IsPartnerLevel()) return "partner";
  return "none";
}

TEST(MostSpecificTarget, TargetsToLevels) {
  struct {
    std::string name;
    std::vector<ExtendedEndpointID> targets;
    std::string level;
    int chosen;  // index of the target that is the result; -1 for the empty target
  } cases[] = {
      {"p", {target("p")}, "partner", 0},
      {"p with g", {target("p", "", "", nullptr, "g")}, "dynamic group", 0},
      {"p/c", {target("p", "c")}, "client", 0},
      {"p/c/s", {target("p", "c", "s")}, "site", 0},
      {"p/c/s with e", {target("p", "c", "s", kE1)}, "endpoint", 0},
      {"p/c/s with the zero endpoint", {target("p", "c", "s", kZero)}, "site", 0},
      {"site, then client", {target("p", "c", "s"), target("p", "c")}, "site", 0},
      {"client, then site", {target("p", "c"), target("p", "c", "s")}, "site", 1},
      {"two clients", {target("p", "c1"), target("p", "c2")}, "client", 1},
      {"two endpoints", {target("p", "c", "s", kE1), target("p", "c", "s", kE2)}, "endpoint", 0},
      {"endpoint after site", {target("p", "c", "s"), target("p", "c", "s", kE2)}, "endpoint", 1},
      {"group, then partner", {target("p", "", "", nullptr, "g"), target("p")}, "dynamic group", 0},
      {"partner, then group", {target("p"), target("p", "", "", nullptr, "g")}, "dynamic group", 1},
      {"client, then group", {target("p", "c"), target("p", "", "", nullptr, "g")}, "client", 0},
      {"two partners", {target("p1"), target("p2")}, "partner", 1},
      {"site without partner", {target("", "c", "s")}, "none", -1},
      {"endpoint alone", {target("", "", "", kE1)}, "none", -1},
      {"site without client", {target("p", "", "s")}, "none", -1},
      {"endpoint without site", {target("p", "c", "", kE1)}, "none", -1},
      {"no level after a level", {target("p", "c"), target("", "", "", kE1)}, "client", 0},
      {"no targets", {}, "none", -1},
  };
  // Each case checks both the level and that the returned target equals the chosen input, so the
  // right level taken from the wrong target still fails.
  for (const auto& c : cases) {
    model::EndpointMeta got = getTheMostSpecificTarget(c.targets);
    EXPECT_EQ(levelName(got), c.level) << c.name;
    common::zelmic::ExtendedEndpointID want =
        c.chosen < 0 ? ExtendedEndpointID() : c.targets[c.chosen];
    // Compares only the ExtendedEndpointID part of the result, which is the form the inputs have.
    EXPECT_EQ(static_cast<const ExtendedEndpointID&>(got), want) << c.name;
  }
}

ProfileRow row(std::string id, std::string details) {
  ProfileRow r;
  r.ManifestVersion = "1.0";
  r.ProfileID = std::move(id);
  r.ProfileDetails = std::move(details);
  return r;
}

// A profile with one target given as JSON, and a modification time unless empty.
std::string profile(const std::string& targetJson, const std::string& modified) {
  // Every profile shares one id and lists the given target inside targets; an empty targetJson
  // gives an empty targets array.
  std::string text =
      R"({"id": "0123abcd-4567-89ef-0a1b-2c3d4e5f6789", "targets": [)" + targetJson + "]";
  // All times fall on one day, so the hour alone orders the profiles; with no time the field is
  // left out.
  if (!modified.empty()) text += R"(, "modifiedTime": "2026-03-01T)" + modified + R"(:00Z")";
  return text + "}";
}

TEST(SortProfilesForEndpoint, LevelBeforeTimeAndUndecodableRowsLeftOut) {
  const std::string partner = R"({"partnerID": "p"})";
  const std::string group = R"({"partnerID": "p", "dynamicGroupID": "g"})";
  const std::string client = R"({"partnerID": "p", "clientID": "c"})";
  const std::string site = R"({"partnerID": "p", "clientID": "c", "siteID": "s"})";
  const std::string endpoint =
      R"({"partnerID": "p", "clientID": "c", "siteID": "s", "endpointID": ")" + std::string(kE1) +
      "\"}";
  // The rows are shuffled across levels, and four of them (bad-id, bad-time, wrong-kind, not-json)
  // fail to decode.
  std::vector<ProfileRow> rows = {
      row("endpoint-07", profile(endpoint, "07:00")),
      row("global-10", profile("", "10:00")),
      row("partner-08", profile(partner, "08:00")),
      row("bad-id", R"({"id": "xyz"})"),
      row("site-06", profile(site, "06:00")),
      row("global-09", profile(R"({"siteID": "s"})", "09:00")),
      row("client-05", profile(client, "05:00")),
      row("group-11", profile(group, "11:00")),
      row("bad-time", R"({"modifiedTime": "yesterday"})"),
      row("partner-no-time", profile(partner, "")),
      row("wrong-kind", R"({"targets": "p"})"),
      row("partner-08-second", profile(partner, "08:00")),
      row("no-targets-12", R"({"modifiedTime": "2026-03-01T12:00:00Z"})"),
      row("not-json", "{"),
  };
  // A status that is already present must survive, since the sort only adds entries for the rows
  // it drops.
  ProfileStatusMap statuses{{"kept", {"kept", "SUCCESS", ""}}};
  std::vector<ProfileRow> got = SortProfilesForEndpoint(rows, statuses);

  std::vector<std::string> ids;
  for (const auto& r : got) ids.push_back(r.ProfileID);
  // The global list is global-09 (a site id without a partner has no level), global-10 (empty
  // targets) and no-targets-12, by time. partner-no-time has a zero time and comes before
  // partner-08, and the two partner-08 rows keep their input order. Then come group, client, site
  // and endpoint.
  EXPECT_EQ(ids, (std::vector<std::string>{"global-09", "global-10", "no-targets-12",
                                           "partner-no-time", "partner-08", "partner-08-second",
                                           "group-11", "client-05", "site-06", "endpoint-07"}));
  // The placed row carries the time decoded from its profile, not the row's own field.
  EXPECT_EQ(base::FormatRFC3339Nano(got[0].ModifiedTime), "2026-03-01T09:00:00Z");
  EXPECT_TRUE(got[3].ModifiedTime.IsZero());
  EXPECT_EQ(got[4].ProfileDetails, rows[2].ProfileDetails) << "rows pass whole";

  // One kept entry plus the four undecodable rows.
  EXPECT_EQ(statuses.size(), 5u);
  EXPECT_EQ(statuses["kept"].Status, "SUCCESS");
  EXPECT_EQ(base::ToString(statuses["bad-id"], true),
            "{ProfileID:bad-id Status:FAILURE ErrorMessage:ErrUnmarshling, reason : invalid UUID "
            "\"xyz\"}");
  EXPECT_TRUE(base::HasPrefix(statuses["bad-time"].ErrorMessage,
                              "ErrUnmarshling, reason : parsing time \"yesterday\""));
  EXPECT_EQ(statuses["wrong-kind"].ErrorMessage,
            "ErrUnmarshling, reason : json: cannot unmarshal string into a value of type array");
  EXPECT_EQ(statuses["not-json"].Status, "FAILURE");
  EXPECT_TRUE(SortProfilesForEndpoint({}, statuses).empty());
}

TEST(ProfilesByID, ComparesAndSwapsRows) {
  std::vector<ProfileRow> rows = {row("b", ""), row("a", ""), row("c", "")};
  // b and c share a time, so Less between them must be false both ways; a is the earliest.
  rows[0].ModifiedTime = base::Time::FromUnix(20);
  rows[1].ModifiedTime = base::Time::FromUnix(10);
  rows[2].ModifiedTime = base::Time::FromUnix(20);
  model::ProfilesByID list(rows);
  EXPECT_EQ(list.Len(), 3u);
  EXPECT_TRUE(list.Less(1, 0));
  EXPECT_FALSE(list.Less(0, 2)) << "equal times are not less";
  // Swap moves the rows of the vector the list was built on, so the list works as a view over
  // rows.
  list.Swap(0, 1);
  EXPECT_EQ(rows[0].ProfileID, "a");
  EXPECT_EQ(rows[1].ProfileID, "b");
}

}  // namespace
}  // namespace tovrin::profileinstaller

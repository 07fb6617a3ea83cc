/*
 * Sorts an installation's profile rows into the order they are applied. Each row's profile is
 * decoded and the row is placed in one of six lists by the level of its most specific target. The
 * lists are then joined from global to endpoint, after each is sorted through ProfilesByID. A row
 * whose profile fails to decode is not placed; it is recorded as a failure in the caller's status
 * map.
 */
#include "src/tovrin/profileinstaller/order.h"

#include <array>
#include <string_view>

namespace tovrin::profileinstaller {

namespace {

constexpr std::string_view kUndecodable = "ErrUnmarshling, reason : %v";

// The enumerators index the array of lists in SortProfilesForEndpoint, so their order is the order
// of application; kLevels is the count of lists.
enum Level { kGlobal, kPartner, kDynamicGroup, kClient, kSite, kEndpoint, kLevels };

// The checks run from most to least specific, so a target that reports several levels gets the
// most specific one.
Level levelOf(const model::EndpointMeta& t) {
  if (t.IsEndpointLevel()) return kEndpoint;
  if (t.IsSiteLevel()) return kSite;
  if (t.IsClientLevel()) return kClient;
  if (t.IsDGLevel()) return kDynamicGroup;
  if (t.IsPartnerLevel()) return kPartner;
  return kGlobal;
}

}  // namespace

Error decodeRow(const ProfileRow& row, model::Profile& out) {
  return common::zelmic::DecodeProfile(row.ProfileDetails, out);
}

model::EndpointMeta getTheMostSpecificTarget(
    const std::vector<common::zelmic::ExtendedEndpointID>& targets) {
  model::EndpointMeta result;
  for (const auto& target : targets) {
    model::EndpointMeta t(target);
    if (t.IsEndpointLevel()) return t;
    if (t.IsSiteLevel()) result = t;
    if (t.IsClientLevel() && !result.IsSiteLevel()) result = t;
    if (t.IsDGLevel() && !result.IsClientLevel() && !result.IsSiteLevel()) result = t;
    // Example: partner, group, partner yields the group, because the third target finds a
    // dynamic-group result and leaves it in place.
    if (t.IsPartnerLevel() && !result.IsDGLevel() && !result.IsClientLevel() &&
        !result.IsSiteLevel()) {
      result = t;
    }
  }
  return result;
}

std::vector<ProfileRow> SortProfilesForEndpoint(const std::vector<ProfileRow>& rows,
                                                ProfileStatusMap& statuses) {
  std::array<std::vector<ProfileRow>, kLevels> levels;
  for (const ProfileRow& row : rows) {
    model::Profile profile;
    if (Error err = decodeProfile(row, profile)) {
      statuses[row.ProfileID] =
          model::ProfileStatus{row.ProfileID, std::string(common::autoupdate::kFailure),
                               common::base::Sprintf(kUndecodable, err.message())};
      continue;
    }
    ProfileRow placed = row;
    placed.ModifiedTime = profile.ModifiedTime;
    Level level = levelOf(getTheMostSpecificTarget(profile.Targets));
    // A target without a level puts a global profile, which every profile read from JSON is,
    // into the global list.
    if (level == kGlobal && !profile.IsGlobal()) continue;
    levels[level].push_back(std::move(placed));
  }
  std::vector<ProfileRow> ordered;
  for (auto& list : levels) {
    model::ProfilesByID(list).Sort();
    for (auto& row : list) ordered.push_back(std::move(row));
  }
  return ordered;
}

}  // namespace tovrin::profileinstaller

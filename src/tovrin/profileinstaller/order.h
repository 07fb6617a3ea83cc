// The order in which the profiles of an installation are applied: each profile is placed at
// the level of its most specific target, the levels go from the least specific (global) to
// the most specific (endpoint), and within a level the profile modified earliest comes first.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/autoupdate/autoupdate.h"
#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/zelmic/zelmic.h"
#include "src/model/profile.h"

namespace tovrin::profileinstaller {

using common::base::Error;
using ProfileRow = common::autoupdate::ProfileInstallationStatuses;
// The outcome of each profile, keyed by profile id.
using ProfileStatusMap = std::map<std::string, model::ProfileStatus>;

// Reads the profile that the row holds as JSON into a fresh record.
Error decodeRow(const ProfileRow& row, model::Profile& out);
inline common::base::Hook<Error(const ProfileRow&, model::Profile&)> decodeProfile{decodeRow};

// The first endpoint-level target, else the last site-level one, else the last client-level
// one, else the last dynamic-group one, else the last partner-level one; an empty target when
// none has a level.
model::EndpointMeta getTheMostSpecificTarget(
    const std::vector<common::zelmic::ExtendedEndpointID>& targets);

// The rows in the order in which their profiles are applied, each with its ModifiedTime set.
// A row whose profile cannot be read is left out and recorded in statuses as "FAILURE".
std::vector<ProfileRow> SortProfilesForEndpoint(const std::vector<ProfileRow>& rows,
                                                ProfileStatusMap& statuses);

}  // namespace tovrin::profileinstaller

// Configuration profiles: the profile record, its targets with their levels in the hierarchy,
// the outcome of a profile, the cached configuration files that profiles change, and the
// order of profile rows by modification time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/autoupdate/autoupdate.h"
#include "common/base/record.h"
#include "common/zelmic/zelmic.h"

namespace model {

using Profile = common::zelmic::Profile;

// A target of a profile with its level. A field is set when its text is not empty; a target
// has an endpoint when its endpoint is present and not all zero. Only a dynamic-group target
// fits two levels (dynamic group and partner); callers test from the most specific level.
struct EndpointMeta : common::zelmic::ExtendedEndpointID {
  EndpointMeta() = default;
  explicit EndpointMeta(const common::zelmic::ExtendedEndpointID& t) : ExtendedEndpointID(t) {}

  bool IsEndpointLevel() const;  // partner, client, site and an endpoint
  bool IsSiteLevel() const;      // partner, client and site, no endpoint
  bool IsClientLevel() const;    // partner and client, no site, no endpoint
  bool IsDGLevel() const;        // partner and dynamic group, no client, site or endpoint
  bool IsPartnerLevel() const;   // partner, no client, site or endpoint

 private:
  bool hasEndpoint() const;
};

// The outcome of one profile.
struct ProfileStatus {
  std::string ProfileID;
  std::string Status;
  std::string ErrorMessage;

  friend bool operator==(const ProfileStatus&, const ProfileStatus&) = default;
};
TOVRIN_RECORD(ProfileStatus, field("ProfileID", &ProfileStatus::ProfileID),
              field("Status", &ProfileStatus::Status),
              field("ErrorMessage", &ProfileStatus::ErrorMessage));

// One configuration file that profiles change, cached for one profile pass.
struct PackageConfig {
  std::string ConfigFilePath;        // the file name as the change gave it
  std::string PackageName;           // the package the file belongs to
  std::string PackageExtractedPath;  // the archive's folder; empty for an installed copy
  std::string ConfigJson;            // the document with every change so far
  bool NeedUpdate = false;           // to be written back
  // The text form of the "id" of each profile whose changes went into the document, once
  // each, in the order in which they first asked for it.
  std::vector<std::string> ProfileIDs;
  bool IsExtractedFromZip = false;  // PackageExtractedPath is not empty

  friend bool operator==(const PackageConfig&, const PackageConfig&) = default;
};

// Profile rows ordered by modification time, earlier first.
class ProfilesByID {
 public:
  using Row = common::autoupdate::ProfileInstallationStatuses;
  explicit ProfilesByID(std::vector<Row>& rows) : rows_(rows) {}

  std::size_t Len() const { return rows_.size(); }
  // True when row i was modified strictly earlier than row j.
  bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j);
  // Sorts the rows by Less; rows of equal times keep their order.
  void Sort();

 private:
  std::vector<Row>& rows_;
};

}  // namespace model

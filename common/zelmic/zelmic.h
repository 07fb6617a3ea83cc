// Configuration profiles as the agent delivers them: one JSON object per profile, with the
// targets in the hierarchy of partners, clients, sites, endpoints and dynamic groups that it
// is meant for, and its changes to named configuration files of named packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/fmt.h"
#include "common/base/record.h"
#include "common/base/times.h"
#include "common/base/uuid.h"

namespace common::zelmic {

using base::Error;

// A JSON value kept as its text exactly as the document holds it; empty when the member is
// missing, "null" for null.
struct JSONText {
  std::string Text;

  Error UnmarshalJSON(std::string_view raw) {
    Text.assign(raw);
    return Error();
  }
  void Format(std::string& out, base::Placeholder) const { out += Text; }
  friend bool operator==(const JSONText&, const JSONText&) = default;
};

// One target of a profile. A missing or null endpoint is absent.
struct ExtendedEndpointID {
  std::string PartnerID;
  std::string ClientID;
  std::string SiteID;
  std::optional<base::UUID> EndpointID;
  std::string DynamicGroupID;

  friend bool operator==(const ExtendedEndpointID&, const ExtendedEndpointID&) = default;
};
TOVRIN_RECORD(ExtendedEndpointID, field("PartnerID", &ExtendedEndpointID::PartnerID, "partnerID"),
              field("ClientID", &ExtendedEndpointID::ClientID, "clientID"),
              field("SiteID", &ExtendedEndpointID::SiteID, "siteID"),
              field("EndpointID", &ExtendedEndpointID::EndpointID, "endpointID"),
              field("DynamicGroupID", &ExtendedEndpointID::DynamicGroupID, "dynamicGroupID"));

// One change of a profile: a JSON patch for a configuration file of a package.
struct Delta {
  std::string PackageName;
  std::string Type;
  std::string FileName;
  std::string MinSupportedVersion;
  std::string MaxSupportedVersion;
  std::string Operation;
  JSONText Patch;  // the member's source text, byte for byte

  friend bool operator==(const Delta&, const Delta&) = default;
};
TOVRIN_RECORD(Delta, field("PackageName", &Delta::PackageName, "packageName"),
              field("Type", &Delta::Type, "packageType"),
              field("FileName", &Delta::FileName, "fileName"),
              field("MinSupportedVersion", &Delta::MinSupportedVersion, "minSupportedVersion"),
              field("MaxSupportedVersion", &Delta::MaxSupportedVersion, "maxSupportedVersion"),
              field("Operation", &Delta::Operation, "operation"),
              field("Patch", &Delta::Patch, "patch"));

struct Profile {
  std::string PartnerID;  // never read from JSON
  base::UUID ID;
  std::string Description;
  std::string FeatureName;
  std::string Tag;
  std::vector<ExtendedEndpointID> Targets;
  std::string Condition;
  std::vector<Delta> Deltas;
  std::string ConfigurationTemplate;
  base::Time CreatedTime;
  std::string CreatedBy;
  base::Time ModifiedTime;
  std::string ModifiedBy;

  // True without a partner or for the partner "GLOBAL" in any case of letters; so every
  // profile read from JSON.
  bool IsGlobal() const;

  friend bool operator==(const Profile&, const Profile&) = default;
};
TOVRIN_RECORD(Profile, field("PartnerID", &Profile::PartnerID, {}, kNoJson),
              field("ID", &Profile::ID, "id"),
              field("Description", &Profile::Description, "description"),
              field("FeatureName", &Profile::FeatureName, "featureName"),
              field("Tag", &Profile::Tag, "tag"), field("Targets", &Profile::Targets, "targets"),
              field("Condition", &Profile::Condition, "condition"),
              field("Deltas", &Profile::Deltas, "configurations"),
              field("ConfigurationTemplate", &Profile::ConfigurationTemplate,
                    "configurationTemplate"),
              field("CreatedTime", &Profile::CreatedTime, "createdTime"),
              field("CreatedBy", &Profile::CreatedBy, "createdBy"),
              field("ModifiedTime", &Profile::ModifiedTime, "modifiedTime"),
              field("ModifiedBy", &Profile::ModifiedBy, "modifiedBy"));

// Fills a fresh profile from its JSON text; the JSON reader's error when the text does not
// fit (invalid JSON, a member of the wrong kind, an invalid UUID or time).
Error DecodeProfile(std::string_view text, Profile& out);

}  // namespace common::zelmic

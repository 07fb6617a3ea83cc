/*
 * Decides a target's level in the hierarchy from which of its identifiers are set, and orders
 * profile rows by modification time.
 */
#include "src/model/profile.h"

#include <algorithm>
#include <utility>

namespace model {

namespace {

bool earlier(const ProfilesByID::Row& a, const ProfilesByID::Row& b) {
  return a.ModifiedTime < b.ModifiedTime;
}

}  // namespace

bool EndpointMeta::hasEndpoint() const {
  // An endpoint counts only when present and not all zero by IsZero.
  return EndpointID && !EndpointID->IsZero();
}

bool EndpointMeta::IsEndpointLevel() const {
  return !PartnerID.empty() && !ClientID.empty() && !SiteID.empty() && hasEndpoint();
}

bool EndpointMeta::IsSiteLevel() const {
  return !PartnerID.empty() && !ClientID.empty() && !SiteID.empty() && !hasEndpoint();
}

bool EndpointMeta::IsClientLevel() const {
  return !PartnerID.empty() && !ClientID.empty() && SiteID.empty() && !hasEndpoint();
}

bool EndpointMeta::IsDGLevel() const {
  // A target at this level also passes IsPartnerLevel, so test this one first.
  return !PartnerID.empty() && !DynamicGroupID.empty() && ClientID.empty() && SiteID.empty() &&
         !hasEndpoint();
}

bool EndpointMeta::IsPartnerLevel() const {
  return !PartnerID.empty() && ClientID.empty() && SiteID.empty() && !hasEndpoint();
}

bool ProfilesByID::Less(std::size_t i, std::size_t j) const {
  return earlier(rows_[i], rows_[j]);
}

void ProfilesByID::Swap(std::size_t i, std::size_t j) {
  std::swap(rows_[i], rows_[j]);
}

void ProfilesByID::Sort() {
  // The stable sort keeps rows with equal times in their order; Less gives index-based callers the
  // same comparison.
  std::stable_sort(rows_.begin(), rows_.end(), earlier);
}

}  // namespace model

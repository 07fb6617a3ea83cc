/*
 * Tells whether a profile is global and fills a profile from JSON text.
 */
#include "common/zelmic/zelmic.h"

#include "common/base/strings.h"
#include "common/json/bind.h"

namespace common::zelmic {

bool Profile::IsGlobal() const {
  return PartnerID.empty() || base::EqualFold(PartnerID, "GLOBAL");
}

Error DecodeProfile(std::string_view text, Profile& out) {
  // Reset first, so members missing from the text keep their defaults rather than values left by
  // an earlier call.
  out = Profile();
  auto doc = json::Parse(std::string(text));
  if (!doc) return doc.error();
  return json::Bind(*doc, out);
}

}  // namespace common::zelmic

// Media types with parameters, as Content-Type and Content-Disposition carry them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace common::communication::http {

struct MediaType {
  std::string Type;                           // lower case: "attachment", "text/plain"
  std::map<std::string, std::string> Params;  // by lower-case name
};

// Reads "type; name=value; ...". Values are tokens or quoted strings; "name*" holds an
// extended value (charset'language'percent-escapes, in UTF-8 or US-ASCII), which wins over a
// plain "name", and "name*0", "name*1", ... (each may end in "*") are the pieces of one long
// value. A malformed text or a parameter given twice is an error; a parameter whose value
// cannot be decoded (another charset, a bad escape, a NUL) is left out.
base::Result<MediaType> ParseMediaType(std::string_view text);

}  // namespace common::communication::http

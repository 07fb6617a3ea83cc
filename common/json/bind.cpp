/*
 * Builds the error Bind returns when a JSON value's kind cannot fill its target.
 */
#include "common/json/bind.h"

namespace common::json::bind_detail {

Error typeError(const Value& v, std::string_view target) {
  return Error::New(
      base::Sprintf("json: cannot unmarshal %s into a value of type %s", v.kindName(), target));
}

}  // namespace common::json::bind_detail

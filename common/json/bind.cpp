#include "common/json/bind.h"

#include <cctype>

namespace common::json::bind_detail {

Error typeError(const Value& v, std::string_view target) {
  return Error::New(base::Sprintf("json: cannot unmarshal %s into a value of type %s",
                                  v.kindName(), target));
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace common::json::bind_detail

/*
 * Lookups over Headers' exact-case map, and the Response helper that turns an error into a
 * plain-text body.
 */
#include "common/plugin/protocol/protocol.h"

#include "common/base/strings.h"

namespace common::plugin::protocol {

std::string Headers::GetKeyValue(const HeaderKey& key) const {
  auto it = map_.find(key);
  // An unknown key and a key with an empty list both give "".
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(const HeaderKey& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? std::vector<std::string>{} : it->second;
}

void Response::SetError(ResponseStatus status, const Error& err) {
  Status = status;
  // A null error only sets the status and leaves headers and body untouched.
  if (!err) return;
  Headers.SetKeyValue("Halvex-Plugin-Error-Code", err.message());
  Headers.SetKeyValue("Content-Type", "text/plain");
  std::string text = base::Sprintf("%+v", err);
  // An absent body adds nothing, but an empty one still adds the Base64 section.
  if (Body) {
    text += "\nContent (Base64 Encoded):\n";
    text += base::Base64Encode(*Body);
  }
  Body = std::move(text);
}

}  // namespace common::plugin::protocol

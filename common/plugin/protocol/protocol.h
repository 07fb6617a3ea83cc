// Messages of the plugin protocol, the request/response exchange with the core program over
// the installer pipe and with installer programs over their standard streams.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/base/error.h"

namespace common::plugin::protocol {

using base::Error;

using HeaderKey = std::string;

// Header names stay exactly as they were set: "a" and "A" are two keys.
class Headers {
 public:
  void SetKeyValue(const HeaderKey& key, std::string value) { map_[key] = {std::move(value)}; }
  void SetKeyValues(const HeaderKey& key, std::vector<std::string> values) {
    map_[key] = std::move(values);
  }
  std::string GetKeyValue(const HeaderKey& key) const;
  std::vector<std::string> GetKeyValues(const HeaderKey& key) const;
  void Add(const HeaderKey& key, std::string value) { map_[key].push_back(std::move(value)); }

  const std::unordered_map<HeaderKey, std::vector<std::string>>& map() const { return map_; }
  bool empty() const { return map_.empty(); }

 private:
  std::unordered_map<HeaderKey, std::vector<std::string>> map_;
};

using Parameters = std::unordered_map<std::string, std::vector<std::string>>;
using ResponseStatus = int;

struct Request;
struct Response;
using HandleRoute = std::function<std::pair<Response, Error>(const Request&)>;
struct Route {
  std::string Path;
  HandleRoute Handle;
};

struct Request {
  std::string Path;
  protocol::Headers Headers;
  // An in-memory body; absent when the request has none.
  std::optional<std::string> Body;
  Parameters Params;
  const Route* RoutePtr = nullptr;
  std::map<std::string, std::string> PathParams;
  std::string TransactionID;
};

inline Request NewRequest() {
  return Request{};
}

struct Response {
  protocol::Headers Headers;
  std::optional<std::string> Body;
  ResponseStatus Status = 0;
  std::string TransactionID;

  // Sets the status and, with an error, replaces the body with the error's detailed form
  // (and the former body in Base64 when there was one).
  void SetError(ResponseStatus status, const Error& err);
};

class Client {
 public:
  virtual ~Client() = default;
  virtual std::pair<Response, Error> ReceiveResponse() = 0;
  virtual Error SendRequest(const Request& req) = 0;
};

}  // namespace common::plugin::protocol

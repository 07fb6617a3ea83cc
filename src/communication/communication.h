// Requests to the agent service and the platform's web functions: one request, tried first
// through the proxy of the command line when one is set, then without it.
//
//   communication::communication c(std::make_shared<webClient::ClientFactoryImpl>(), log);
//   auto resp = c.CreateAndExecuteRequest("GET", url, txid, "", headers, proxy);
//
// A call answers a response whatever its status, or an error; never both. The caller reads and
// closes the body of the response. Every response that does not reach the caller is closed
// here, its rest drained within the client's bound. A call runs on the caller's task, takes no
// lock and makes its clients anew, so no connection outlives it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "common/base/error.h"
#include "common/communication/http/http.h"
#include "common/plugin/protocol/protocol.h"
#include "common/runtime/logger/log.h"
#include "common/webClient/service.h"
#include "common/webClient/webClient.h"

namespace communication {

namespace http = common::communication::http;
namespace protocol = common::plugin::protocol;
namespace webClient = common::webClient;
using common::base::Error;
using common::base::Result;

class Communication {
 public:
  virtual ~Communication() = default;
  // Sends one request to url (an absolute http or https address) with the first value of each
  // header and "Halvex-Agent-OS: linux". With a proxy whose IP is set, the request goes through
  // it first; a transport error or a status that a proxy answers in the way (305, 401, 403,
  // 407, 504) sends it once more without that proxy, and that try decides. No proxy counts as
  // one with every field empty. txid marks the Debug lines.
  virtual Result<http::ResponsePtr> CreateAndExecuteRequest(
      std::string_view method, std::string_view url, std::string_view txid, std::string_view body,
      const protocol::Headers& headers, const std::optional<webClient::ProxySetting>& proxy) = 0;
};

class communication : public Communication {
 public:
  communication(std::shared_ptr<webClient::ClientFactory> clientFactory,
                std::shared_ptr<common::runtime::logger::Log> log)
      : clientFactory(std::move(clientFactory)), log(std::move(log)) {}

  Result<http::ResponsePtr> CreateAndExecuteRequest(
      std::string_view method, std::string_view url, std::string_view txid, std::string_view body,
      const protocol::Headers& headers,
      const std::optional<webClient::ProxySetting>& proxy) override;

  std::shared_ptr<webClient::ClientFactory> clientFactory;
  std::shared_ptr<common::runtime::logger::Log> log;
};

// The request that each try sends: the address must be absolute with the scheme http or
// https; each header key goes out under its canonical name with its first value (a key without
// values is left out), and "Halvex-Agent-OS: linux" comes after any value the caller gave it.
Result<http::Request> createRequest(std::string_view method, std::string_view url,
                                    std::string_view body, const protocol::Headers& headers);

}  // namespace communication

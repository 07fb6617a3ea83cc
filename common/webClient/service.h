// The client services through which every HTTP(S) request of the system goes: made unbuilt by
// the factory from a copy of the settings, built on first use, each request run through the
// circuit hook with transport errors that look like an offline network marked.
//
// A client service is used by one task at a time; Create takes no lock. Responses are read and
// closed by the caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/base/error.h"
#include "common/communication/http/client/client.h"
#include "common/communication/http/http.h"
#include "common/webClient/webClient.h"

namespace common::webClient {

namespace http = communication::http;
using base::Error;

using ClientType = int;
inline constexpr ClientType ClientTypeTLS = 20;

class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  // Builds the HTTP client on the first call; later calls do nothing.
  virtual void Create() = 0;
  // Create, then sends req. A response may come with an error (a refused redirect).
  virtual http::Exchange Do(http::Request req) = 0;
  // The redirect check of the built client (one given before Create is used once it is built).
  virtual void SetCheckRedirect(http::CheckRedirectFunc check) = 0;
};

class ClientService {
 public:
  virtual ~ClientService() = default;
  virtual http::Exchange Do(http::Request req) = 0;
};

class HTTPClientFactory {
 public:
  virtual ~HTTPClientFactory() = default;
  virtual std::unique_ptr<HTTPClientService> GetHTTPClient(const ClientConfig& config) = 0;
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual std::unique_ptr<ClientService> GetClientService(
      std::shared_ptr<HTTPClientFactory> factory, const ClientConfig& config) = 0;
  virtual std::unique_ptr<HTTPClientService> GetClientServiceByType(ClientType type,
                                                                    const ClientConfig& config) = 0;
};

// GetClientServiceByType: the TLS client service for ClientTypeTLS, the plain one otherwise.
// GetClientService: a service that asks factory for a client service on every Do.
class ClientFactoryImpl : public ClientFactory {
 public:
  std::unique_ptr<ClientService> GetClientService(std::shared_ptr<HTTPClientFactory> factory,
                                                  const ClientConfig& config) override;
  std::unique_ptr<HTTPClientService> GetClientServiceByType(ClientType type,
                                                            const ClientConfig& config) override;
};

// The settings of the client builders, copied field by field.
communication::http::client::ClientSettings clientConfig(const ClientConfig& config);

// The circuit-breaker entry of one host: whether its requests run through the breaker, and
// which responses count as failures (none: a status of 500 or above).
struct cbInfo {
  bool enabled = false;
  std::function<bool(const http::Response*)> validCBError;
};
// Keyed by host and port as they stand in a request's address. Empty: nothing registers.
extern const std::unordered_map<std::string, cbInfo> circuitBreakerRegistry;

// The marker that tells the breaker a response was a failure; Do turns it back into success.
extern const Error errServerReturnedErrorStatus;

// "ErrClientOffline : " in front of the text of an error that holds an offline marker
// ("timeout", " connection refused", " connection was aborted", " no such host",
// " connection was forcibly closed"); any other error unchanged.
Error checkOffline(const Error& err);

}  // namespace common::webClient

#include "common/webClient/service.h"

#include <array>
#include <mutex>
#include <string_view>

#include "common/base/strings.h"
#include "common/circuit/circuit.h"

namespace common::webClient {

namespace client = communication::http::client;

const std::unordered_map<std::string, cbInfo> circuitBreakerRegistry{};
const Error errServerReturnedErrorStatus = Error::New("Server returned error status code");

client::ClientSettings clientConfig(const ClientConfig& c) {
  client::ClientSettings s;
  s.TimeoutMinute = c.TimeoutMinute;
  s.TimeoutMillisecond = c.TimeoutMillisecond;
  s.MaxIdleConns = c.MaxIdleConns;
  s.MaxIdleConnsPerHost = c.MaxIdleConnsPerHost;
  s.IdleConnTimeoutMinute = c.IdleConnTimeoutMinute;
  s.DialTimeoutSecond = c.DialTimeoutSecond;
  s.DialKeepAliveSecond = c.DialKeepAliveSecond;
  s.TLSHandshakeTimeoutSecond = c.TLSHandshakeTimeoutSecond;
  s.ExpectContinueTimeoutSecond = c.ExpectContinueTimeoutSecond;
  s.ProxySetting = c.ProxySetting;
  s.UseIEProxy = c.UseIEProxy;
  s.ValidateSSLCertificate = c.ValidateSSLCertificate;
  s.TracingConfig = c.TracingConfig;
  return s;
}

Error checkOffline(const Error& err) {
  static constexpr std::array<std::string_view, 5> kMarkers = {
      "timeout", " connection refused", " connection was aborted", " no such host",
      " connection was forcibly closed"};
  if (!err) return err;
  const std::string text = err.message();
  for (std::string_view marker : kMarkers) {
    if (base::Contains(text, marker)) return Error::Errorf("%s : %v", "ErrClientOffline", text);
  }
  return err;
}

namespace {

bool isServerErrorStatus(const http::Response* resp) {
  return resp != nullptr && resp->StatusCode >= 500;
}

using Builder = http::Client (*)(const client::ClientSettings&, bool);

// A client service over one of the two builders; the HTTP client stays absent until Create.
class builtClientService : public HTTPClientService {
 public:
  builtClientService(const ClientConfig& config, Builder build) : config_(config), build_(build) {}

  void Create() override {
    if (client_) return;
    client_ = std::make_shared<http::Client>(build_(clientConfig(config_), false));
    if (check_) client_->CheckRedirect = check_;
  }

  void SetCheckRedirect(http::CheckRedirectFunc check) override {
    check_ = std::move(check);
    if (client_) client_->CheckRedirect = check_;
  }

  http::Exchange Do(http::Request req) override {
    Create();
    const std::string host = req.URL.Host;
    bool enabled = false;
    std::function<bool(const http::Response*)> failed = isServerErrorStatus;
    if (auto it = circuitBreakerRegistry.find(host); it != circuitBreakerRegistry.end()) {
      enabled = it->second.enabled;
      if (it->second.validCBError) failed = it->second.validCBError;
    }
    // The breaker may give up on a run that goes on: the run owns what it touches.
    struct Run {
      std::mutex lock;
      http::ResponsePtr response;
    };
    auto run = std::make_shared<Run>();
    auto httpClient = client_;
    Error err = circuit::Do(
        host, enabled,
        [run, httpClient, failed, req = std::move(req)]() mutable {
          auto [resp, err] = httpClient->Do(std::move(req));
          bool failure = failed(resp.get());
          {
            std::lock_guard<std::mutex> hold(run->lock);
            run->response = std::move(resp);
          }
          if (err) return checkOffline(err);
          return failure ? errServerReturnedErrorStatus : Error();
        },
        nullptr);
    if (err.Is(errServerReturnedErrorStatus)) err = Error();
    std::lock_guard<std::mutex> hold(run->lock);
    return {std::move(run->response), err};
  }

 private:
  ClientConfig config_;
  Builder build_;
  std::shared_ptr<http::Client> client_;
  http::CheckRedirectFunc check_;
};

class httpClientServiceImpl : public builtClientService {
 public:
  explicit httpClientServiceImpl(const ClientConfig& config)
      : builtClientService(config, client::Basic) {}
};

class tlsClientService : public builtClientService {
 public:
  explicit tlsClientService(const ClientConfig& config) : builtClientService(config, client::TLS) {}
};

class clientServiceImpl : public ClientService {
 public:
  clientServiceImpl(std::shared_ptr<HTTPClientFactory> factory, const ClientConfig& config)
      : httpClientFact_(std::move(factory)), config_(config) {}

  http::Exchange Do(http::Request req) override {
    auto service = httpClientFact_->GetHTTPClient(config_);
    if (!service) return {nullptr, Error::New("the client factory gave no client service")};
    return service->Do(std::move(req));
  }

 private:
  std::shared_ptr<HTTPClientFactory> httpClientFact_;
  ClientConfig config_;
};

}  // namespace

std::unique_ptr<ClientService> ClientFactoryImpl::GetClientService(
    std::shared_ptr<HTTPClientFactory> factory, const ClientConfig& config) {
  return std::make_unique<clientServiceImpl>(std::move(factory), config);
}

std::unique_ptr<HTTPClientService> ClientFactoryImpl::GetClientServiceByType(
    ClientType type, const ClientConfig& config) {
  if (type == ClientTypeTLS) return std::make_unique<tlsClientService>(config);
  return std::make_unique<httpClientServiceImpl>(config);
}

}  // namespace common::webClient

/*
 * Builds one outgoing request and sends it through the proxy first, then directly. createRequest
 * turns the caller's headers into a request; CreateAndExecuteRequest calls it, makes its clients
 * from the factory in a fixed order (direct, proxy when the setting has an IP, then one marked
 * UseIEProxy that is only logged) and tries the proxy client before the direct one. The format
 * strings below carry the wording of the Debug lines and of the errors.
 */
#include "src/communication/communication.h"

#include <algorithm>
#include <string>
#include <vector>

namespace communication {

namespace {

using webClient::ClientConfig;

constexpr std::string_view kCreateRequest1 = "CreateRequest-1 Failed url %s err: %v";
constexpr std::string_view kCreateRequest2 = "CreateRequest-2 Failed url %s err: %v";
constexpr std::string_view kInitDirect = "Without Proxy => Initialize HTTP client. Config: %+v";
constexpr std::string_view kInitProxy = "%s With Proxy => Initialize HTTP client. Config: %+v";
constexpr std::string_view kInitIEProxy = "With IE Proxy => Initialize HTTP client. Config: %+v";
constexpr std::string_view kWithProxy = "Request With-Proxy: %v => %s";
constexpr std::string_view kProxyFailed = "Request with proxy failed with error: %v";
constexpr std::string_view kWithoutProxy = "Request Without-Proxy: %v => %s";
constexpr std::string_view kIEProxy = "Request with IE-Proxy: %v => %s";

// The client settings of every try; none of them comes from the configuration file.
ClientConfig fixedSettings() {
  // Fields left unset keep the ClientConfig defaults, so the direct client has no proxy setting
  // and UseIEProxy off.
  ClientConfig c;
  c.MaxIdleConns = 20;
  c.MaxIdleConnsPerHost = 20;
  c.IdleConnTimeoutMinute = 3;
  c.TimeoutMinute = 30;
  c.TimeoutMillisecond = 0;
  c.DialTimeoutSecond = 100;
  c.DialKeepAliveSecond = 30;
  c.TLSHandshakeTimeoutSecond = 30;
  c.ExpectContinueTimeoutSecond = 1;
  c.ValidateSSLCertificate = true;
  return c;
}

}  // namespace

Result<http::Request> createRequest(std::string_view method, std::string_view url,
                                    std::string_view body, const protocol::Headers& headers) {
  auto req = http::NewRequest(method, url, std::string(body));
  if (!req) return req;
  // In name order, so that keys that differ only in letter case always come out the same way.
  std::vector<std::pair<std::string_view, std::string_view>> firsts;
  for (const auto& [key, values] : headers.map()) {
    // Only the first value of each key is taken; a key whose value list is empty adds nothing.
    if (!values.empty()) firsts.emplace_back(key, values.front());
  }
  // Byte order puts upper case first: "EndpointID" sorts before "endpointID", so its value is the
  // first one under the shared name Endpointid.
  std::sort(firsts.begin(), firsts.end());
  for (const auto& [key, value] : firsts) req->Header.Add(key, std::string(value));
  // Added after the caller's headers, so a value the caller gave this key comes first and "linux"
  // second.
  req->Header.Add("Halvex-Agent-OS", "linux");
  return req;
}

Result<http::ResponsePtr> communication::CreateAndExecuteRequest(
    std::string_view method, std::string_view url, std::string_view txid, std::string_view body,
    const protocol::Headers& headers, const std::optional<webClient::ProxySetting>& proxy) {
  auto request = createRequest(method, url, body, headers);
  if (!request) return std::unexpected(Error::Errorf(kCreateRequest1, url, request.error()));

  const ClientConfig direct = fixedSettings();
  log->Debug(txid, kInitDirect, direct);
  // Made before the proxy client, so the factory sees direct, proxy, then environment.
  auto directClient = clientFactory->GetClientServiceByType(webClient::ClientTypeTLS, direct);

  std::unique_ptr<webClient::HTTPClientService> proxyClient;
  // An empty IP counts as no proxy: no proxy client is made and only the direct try runs.
  if (proxy && !proxy->IP.empty()) {
    ClientConfig viaProxy = fixedSettings();
    viaProxy.ProxySetting = *proxy;
    // Only the address: the user name and password stay out of the log.
    log->Debug(txid, kInitProxy, txid, proxy->IP);
    proxyClient = clientFactory->GetClientServiceByType(webClient::ClientTypeTLS, viaProxy);
  }

  // Made and logged for the record; it never sends.
  ClientConfig environment = fixedSettings();
  environment.UseIEProxy = true;
  log->Debug(txid, kInitIEProxy, environment);
  auto environmentClient =
      clientFactory->GetClientServiceByType(webClient::ClientTypeTLS, environment);

  if (proxyClient) {
    log->Debug(txid, kWithProxy, *request, url);
    auto [resp, err] = proxyClient->Do(*request);
    // A response that does not go to the caller is closed when its try ends.
    http::BodyCloser closer(resp);
    // A response without error goes back unless its status is one a proxy answers in the way; a
    // 404 or 500 here is the target's answer and ends the call.
    if (!err && resp && !http::proxyErrorStatusCodes.contains(resp->StatusCode)) {
      return std::move(resp);
    }
    // err is empty when the proxy answered with one of its statuses, so the line then shows no
    // error.
    log->Debug(txid, kProxyFailed, err);
    // The direct try sends a request built anew from the same inputs; a failure here is reported
    // under the CreateRequest-2 wording.
    request = createRequest(method, url, body, headers);
    if (!request) return std::unexpected(Error::Errorf(kCreateRequest2, url, request.error()));
  }

  log->Debug(txid, kWithoutProxy, *request, url);
  auto [resp, err] = directClient->Do(*request);
  http::BodyCloser closer(resp);
  if (!err && resp) return std::move(resp);
  // No response and no error still becomes an error, so the caller gets exactly one of the two.
  if (!err) err = Error::New("no response");
  // Logged only when the direct try fails; the environment client itself never sends.
  log->Debug(txid, kIEProxy, *request, url);
  return std::unexpected(err);
}

}  // namespace communication

#include "common/webClient/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/circuit/circuit.h"
#include "tests/support/httpservers.h"

namespace common::webClient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

ClientConfig Defaults() {
  ClientConfig c;
  c.MaxIdleConns = 20;
  c.MaxIdleConnsPerHost = 20;
  c.IdleConnTimeoutMinute = 3;
  c.TimeoutMinute = 15;
  c.DialTimeoutSecond = 30;
  c.DialKeepAliveSecond = 30;
  c.TLSHandshakeTimeoutSecond = 30;
  c.ExpectContinueTimeoutSecond = 1;
  c.ValidateSSLCertificate = true;
  return c;
}

http::Exchange Get(HTTPClientService& svc, const std::string& url, http::Header h = {}) {
  auto req = http::NewRequest("GET", url);
  EXPECT_TRUE(req) << req.error().message();
  req->Header = std::move(h);
  return svc.Do(std::move(*req));
}

std::string ReadAll(http::Response& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Body->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(ClientServiceTest, PlainGetReadsBody) {
  testhttp::LoopbackServer server;
  server.Routes().Get("/a", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(300000, 'x'), "text/plain");
  });
  server.Start();
  ClientFactoryImpl f;
  auto svc = f.GetClientServiceByType(ClientTypeTLS, Defaults());
  auto [resp, err] = Get(*svc, server.URL("/a?q=1"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Status, "200 OK");
  EXPECT_EQ(ReadAll(*resp).size(), 300000u);
}

}  // namespace
}  // namespace common::webClient

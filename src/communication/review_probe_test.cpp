/*
 * Sends one request through a loopback server standing as an http proxy, once for each of eight
 * statuses, and checks which statuses make the client try again directly. Only 305, 401, 403, 407
 * and 504 reach the target, whose 202 then comes back; every other status is returned as the proxy
 * gave it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/communication/http/client/client.h"
#include "common/runtime/logger/recording.h"
#include "src/communication/communication.h"
#include "tests/support/httpservers.h"

namespace communication {
namespace {

// A loopback server that stands as the proxy and answers every request with one status.
TEST(ReviewProbe, ProxyStatusSetAndOtherStatuses) {
  // Held for the whole test, so no proxy variable of the machine steers the direct try.
  common::base::Hook<http::client::ProxyEnvironment()>::Override noEnv =
      http::client::proxyEnvironment.override([] { return http::client::ProxyEnvironment{}; });
  for (int status : {305, 401, 403, 407, 504, 500, 404, 200}) {
    SCOPED_TRACE(status);
    testhttp::LoopbackServer target;
    target.Routes().Get("/v", [](const httplib::Request&, httplib::Response& res) {
      res.status = 202;
      res.set_content("direct", "text/plain");
    });
    target.Start();
    testhttp::LoopbackServer proxy;
    proxy.Routes().Get(".*", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content("proxy", "text/plain");
    });
    proxy.Start();
    auto log = std::make_shared<common::runtime::logger::RecordingLog>();
    communication comm(std::make_shared<webClient::ClientFactoryImpl>(), log);
    webClient::ProxySetting setting{"127.0.0.1", proxy.Port(), "", std::string(), "http"};
    auto got = comm.CreateAndExecuteRequest("GET", target.URL("/v"), "tx", "", {}, setting);
    ASSERT_TRUE(got) << got.error().message();
    const bool fallsBack = status == 305 || status == 401 || status == 403 || status == 407 ||
                           status == 504;
    EXPECT_EQ((*got)->StatusCode, fallsBack ? 202 : status);
    EXPECT_EQ(target.Requests().size(), fallsBack ? 1u : 0u);
    // The proxy gets exactly one request in every case, so no status is retried through it.
    EXPECT_EQ(proxy.Requests().size(), 1u);
    (*got)->Body->Close();
  }
}

}  // namespace
}  // namespace communication

/*
 * Checks the proxy-then-direct sending against real loopback servers and a recording proxy,
 * through a factory that wraps every client it makes. Each wrapped client keeps the settings it
 * was asked for, each request it sent and a flag per response telling whether its body was closed,
 * so after one call a test can count clients, tries and bodies left open. The fixture swaps the
 * machine's proxy environment for an empty one, so only the given setting routes a try. The table
 * test walks the main cases; the others pin the fallback statuses, the exact Debug lines, and how
 * headers and addresses become a request.
 */
#include "src/communication/communication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base/strings.h"
#include "common/communication/http/client/client.h"
#include "common/runtime/logger/recording.h"
#include "tests/support/httpservers.h"
#include "tests/support/watchedbody.h"

namespace communication {
namespace {

using common::runtime::logger::Level;
using common::runtime::logger::RecordingLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using webClient::ClientConfig;
using webClient::ProxySetting;

// Secrets no Debug line may contain: the signature goes out as a header, the user and password as
// proxy credentials.
constexpr char kSignature[] = "c2lnbmF0dXJlLXZhbHVl";
constexpr char kProxyUser[] = "proxy-user-q7";
constexpr char kProxyPassword[] = "proxy-pass-z9";

// What one client service was made with, what it sent and whether each of its responses was
// closed.
struct Made {
  // The settings exactly as communication asked for them, before the factory changes certificate
  // checking.
  ClientConfig config;
  std::vector<http::Request> sent;
  // One flag per response, in the order the responses came; it turns true when that body is
  // closed.
  std::vector<std::shared_ptr<bool>> closed;
};

class RecordingService : public webClient::HTTPClientService {
 public:
  RecordingService(std::unique_ptr<webClient::HTTPClientService> inner, std::shared_ptr<Made> made)
      : inner_(std::move(inner)), made_(std::move(made)) {}
  void Create() override { inner_->Create(); }
  void SetCheckRedirect(http::CheckRedirectFunc check) override {
    inner_->SetCheckRedirect(std::move(check));
  }
  // Records the request before sending it, then wraps a returned body so its closing can be seen;
  // a try that fails without a response adds no flag.
  http::Exchange Do(http::Request req) override {
    made_->sent.push_back(req);
    auto exchange = inner_->Do(std::move(req));
    if (auto& resp = exchange.first) {
      auto closed = std::make_shared<bool>(false);
      resp->Body = std::make_unique<testhttp::WatchedBody>(std::move(resp->Body), closed);
      made_->closed.push_back(closed);
    }
    return exchange;
  }

 private:
  std::unique_ptr<webClient::HTTPClientService> inner_;
  std::shared_ptr<Made> made_;
};

// The real factory behind a record of every service it made. trustAnyCertificate lets the
// services accept the test servers' self-signed certificate; the record keeps the settings
// as they were asked for.
class RecordingFactory : public webClient::ClientFactory {
 public:
  bool trustAnyCertificate = false;
  std::vector<std::shared_ptr<Made>> made;

  std::unique_ptr<webClient::ClientService> GetClientService(
      std::shared_ptr<webClient::HTTPClientFactory> factory, const ClientConfig& config) override {
    // Passed straight to the real factory, with no record kept.
    return real_.GetClientService(std::move(factory), config);
  }
  std::unique_ptr<webClient::HTTPClientService> GetClientServiceByType(
      webClient::ClientType type, const ClientConfig& config) override {
    // The record is taken before trustAnyCertificate clears certificate checking, so tests still
    // see ValidateSSLCertificate as communication set it.
    made.push_back(std::make_shared<Made>(Made{config, {}, {}}));
    ClientConfig used = config;
    if (trustAnyCertificate) used.ValidateSSLCertificate = false;
    return std::make_unique<RecordingService>(real_.GetClientServiceByType(type, used),
                                              made.back());
  }

 private:
  webClient::ClientFactoryImpl real_;
};

// The target should receive endpointID as Endpointid, the signature unchanged, and X-Nothing,
// which has no value, not at all.
protocol::Headers AgentHeaders() {
  protocol::Headers h;
  h.SetKeyValue("endpointID", "ep-1");
  h.SetKeyValue("Halvex-Agent-Payload-Sign", kSignature);
  h.SetKeyValues("X-Nothing", {});
  return h;
}

// A communication over a recording factory and a recording logger.
struct Rig {
  std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  // Declared after factory and log, so both exist before comm takes them.
  communication comm{factory, log};
};

class CommunicationTest : public ::testing::Test {
 protected:
  // The machine's proxy variables must not steer the direct try.
  common::base::Hook<http::client::ProxyEnvironment()>::Override noEnvironmentProxy =
      http::client::proxyEnvironment.override([] { return http::client::ProxyEnvironment{}; });
};

TEST_F(CommunicationTest, ProxyThenDirectTable) {
  // None passes no setting; EmptyIP passes one whose IP is cleared; Live reaches the recording
  // proxy; Demands407 makes that proxy answer 407 to everything; Unreachable points at a closed
  // port.
  enum class Proxy { None, EmptyIP, Live, Demands407, Unreachable };
  struct Case {
    const char* name;
    Proxy proxy;
    bool tls = false;
    int status = 200;              // the target's answer
    bool deadTarget = false;       // the target's port is closed
    bool noScheme = false;         // the address lacks its scheme
    bool refusedRedirect = false;  // the target redirects to ftp
    // Expected.
    int wantStatus = 0;  // 0: an error
    const char* wantError = "";
    // How many requests the proxy client and the direct client sent, and how many the target
    // received.
    int proxySends = 0, directSends = 0, targetSeen = 0;
  } cases[] = {
      {"no setting", Proxy::None, false, 500, false, false, false, 500, "", 0, 1, 1},
      {"empty IP", Proxy::EmptyIP, false, 200, false, false, false, 200, "", 0, 1, 1},
      {"proxy 407", Proxy::Demands407, false, 404, false, false, false, 404, "", 1, 1, 1},
      {"200 through the proxy", Proxy::Live, false, 200, false, false, false, 200, "", 1, 0, 1},
      {"unreachable proxy", Proxy::Unreachable, false, 200, false, false, false, 200, "", 1, 1, 1},
      {"unreachable proxy and target", Proxy::Unreachable, false, 200, true, false, false, 0,
       "ErrClientOffline : Get \"http://127.0.0.1:", 1, 1, 0},
      {"https credentials on the CONNECT", Proxy::Live, true, 200, false, false, false, 200, "", 1,
       0, 1},
      {"no scheme", Proxy::Live, false, 200, false, true, false, 0, "/v err: parse \"127.0.0.1:", 0,
       0, 0},
      {"redirect refused on the direct try", Proxy::None, false, 200, false, false, true, 0,
       "Get \"ftp://127.0.0.1/v\": unsupported protocol scheme \"ftp\"", 0, 1, 1},
  };
  // For example, in "proxy 407" the proxy answers 407, so the direct client sends once and the
  // target's 404 comes back; the proxy forwarded nothing, so the target saw just that one request.
  // In "no scheme" the request cannot be built, so no client is made and nothing is sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto& [factory, log, comm] = rig;
    // Only the made clients' certificate check changes; the recorded configs stay as communication
    // asked.
    factory->trustAnyCertificate = c.tls;

    testhttp::LoopbackServer server(c.tls);
    server.Routes().Get("/v", [&](const httplib::Request&, httplib::Response& res) {
      if (c.refusedRedirect) {
        res.status = 302;
        res.set_header("Location", "ftp://127.0.0.1/v");
        return;
      }
      res.status = c.status;
      res.set_content("value", "text/plain");
    });
    server.Start();
    testhttp::RecordingProxy proxy;
    // The credentials the proxy requires, in the form the client sends them.
    const std::string basic =
        "Basic " + common::base::Base64Encode(std::string(kProxyUser) + ":" + kProxyPassword);
    proxy.RequireAuthorization(basic);
    if (c.proxy == Proxy::Demands407) proxy.AlwaysDemandCredentials();

    std::optional<ProxySetting> setting;
    if (c.proxy != Proxy::None) {
      setting =
          ProxySetting{"127.0.0.1", proxy.Port(), kProxyUser, std::string(kProxyPassword), "http"};
      if (c.proxy == Proxy::EmptyIP) setting->IP.clear();
      // Keeps the credentials but points at a closed port, so the proxy try fails in transport.
      if (c.proxy == Proxy::Unreachable) setting->Port = testhttp::ClosedPort();
    }
    std::string url = c.deadTarget ? "http://127.0.0.1:" + std::to_string(testhttp::ClosedPort())
                                   : server.URL("/v");
    // host:port/v without a scheme, which createRequest refuses.
    if (c.noScheme) url = server.HostPort() + "/v";

    auto got = comm.CreateAndExecuteRequest("GET", url, "tx-1", "", AgentHeaders(), setting);

    // Every response that did not reach the caller was closed here.
    std::size_t responses = 0, closed = 0;
    for (const auto& m : factory->made) {
      responses += m->closed.size();
      for (const auto& flag : m->closed) closed += *flag ? 1 : 0;
    }
    const bool returned = got && *got;
    // Only the returned response may stay open; with an error every counted response must be
    // closed.
    EXPECT_EQ(closed, responses - (returned ? 1 : 0));
    if (returned) {
      // The caller's body is still open here; the caller reads and closes it below.
      EXPECT_FALSE(static_cast<testhttp::WatchedBody&>(*(*got)->Body).closed());
    }

    if (c.wantStatus != 0) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_NE(*got, nullptr);
      EXPECT_EQ((*got)->StatusCode, c.wantStatus);
      // 16 bytes is more than the 5 of "value", so one read gets the whole body.
      std::string body(16, '\0');
      auto n = (*got)->Body->Read(body.data(), body.size());
      ASSERT_TRUE(n);
      EXPECT_EQ(body.substr(0, *n), "value");
      (*got)->Body->Close();
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.wantError));
      if (c.noScheme) {
        // A request that cannot be built fails before any client exists, under the first
        // CreateRequest wording.
        EXPECT_THAT(got.error().message(), StartsWith("CreateRequest-1 Failed url " + url));
      }
    }

    // The clients: none before the request is built; else direct, proxy (with an IP), third.
    const bool proxyClient = c.proxy != Proxy::None && c.proxy != Proxy::EmptyIP;
    // 0 when the request cannot be built, 3 with a proxy that has an IP, 2 otherwise.
    const std::size_t wantMade = c.noScheme ? 0 : proxyClient ? 3 : 2;
    ASSERT_EQ(factory->made.size(), wantMade);
    if (wantMade > 0) {
      const Made& direct = *factory->made.front();
      const Made& third = *factory->made.back();
      // The direct and the third client never carry the proxy setting; only the third asks for the
      // IE proxy.
      EXPECT_EQ(direct.config.ProxySetting, ProxySetting{});
      EXPECT_FALSE(direct.config.UseIEProxy);
      EXPECT_TRUE(third.config.UseIEProxy);
      EXPECT_EQ(third.config.ProxySetting, ProxySetting{});
      // The third client is made but never sends.
      EXPECT_TRUE(third.sent.empty());
      EXPECT_EQ(direct.sent.size(), static_cast<std::size_t>(c.directSends));
      if (proxyClient) {
        EXPECT_EQ(factory->made[1]->config.ProxySetting, *setting);
        EXPECT_EQ(factory->made[1]->sent.size(), static_cast<std::size_t>(c.proxySends));
      }
    }
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.targetSeen));
    for (const auto& s : seen) {
      // Header names arrive in canonical form, so endpointID shows as Endpointid.
      EXPECT_EQ(s.Header("Endpointid"), "ep-1");
      EXPECT_EQ(s.Header("Halvex-Agent-Os"), "linux");
      EXPECT_EQ(s.Header("Halvex-Agent-Payload-Sign"), kSignature);
      EXPECT_FALSE(s.Has("X-Nothing"));
      // Proxy credentials never reach the target on any try.
      EXPECT_FALSE(s.Has("Proxy-Authorization"));
    }
    auto viaProxy = proxy.Requests();
    const bool reachesProxy = c.proxy == Proxy::Live || c.proxy == Proxy::Demands407;
    // Live and Demands407 reach the proxy once; Unreachable never connects, and with no scheme
    // nothing is sent.
    ASSERT_EQ(viaProxy.size(), reachesProxy && !c.noScheme ? 1u : 0u);
    if (c.tls) {
      // For https the proxy sees only the CONNECT, and the Basic credentials ride on it.
      EXPECT_EQ(viaProxy[0].Method, "CONNECT");
      EXPECT_EQ(viaProxy[0].Header("Proxy-Authorization"), basic);
    }

    // The IE-proxy line marks a failed direct try; no line shows a secret.
    bool ieLine = false;
    for (const auto& line : log->lines()) {
      EXPECT_EQ(line.level, Level::Debug);
      EXPECT_EQ(line.txid, "tx-1");
      ieLine = ieLine || line.message.starts_with("Request with IE-Proxy: ");
      for (std::string secret : {std::string(kSignature), std::string(kProxyUser),
                                 std::string(kProxyPassword), basic.substr(6)}) {
        EXPECT_THAT(line.message, ::testing::Not(HasSubstr(secret)));
      }
    }
    // Only a failed direct try writes this line, and a request that could not be built never gets
    // that far.
    EXPECT_EQ(ieLine, c.wantStatus == 0 && !c.noScheme);
    if (c.proxy == Proxy::Unreachable) {
      // The proxy try's transport error is logged before the direct try.
      EXPECT_THAT(log->messages(),
                  ::testing::Contains(StartsWith("Request with proxy failed with error: "
                                                 "ErrClientOffline : Get \"http://127.0.0.1:")));
    }
  }
}

// A loopback server stands as the proxy and answers every request with one status: only the
// statuses of a proxy in the way send the request once more, directly.
TEST_F(CommunicationTest, OnlyTheProxyStatusesSendOnceMoreDirectly) {
  // Five statuses that send the request again and three that do not; the target's 202 tells a
  // direct answer from the proxy's.
  for (int status : {305, 401, 403, 407, 504, 500, 404, 200}) {
    SCOPED_TRACE(status);
    testhttp::LoopbackServer target;
    target.Routes().Get("/v", [](const httplib::Request&, httplib::Response& res) {
      res.status = 202;
      res.set_content("direct", "text/plain");
    });
    target.Start();
    testhttp::LoopbackServer proxy;
    // The pattern matches every path, so whatever the client asks of the proxy gets the one
    // status.
    proxy.Routes().Get(".*", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content("proxy", "text/plain");
    });
    proxy.Start();
    auto log = std::make_shared<RecordingLog>();
    communication comm(std::make_shared<webClient::ClientFactoryImpl>(), log);
    // No user name or password, so the proxy needs no credentials here.
    webClient::ProxySetting setting{"127.0.0.1", proxy.Port(), "", std::string(), "http"};
    auto got = comm.CreateAndExecuteRequest("GET", target.URL("/v"), "tx", "", {}, setting);
    ASSERT_TRUE(got) << got.error().message();
    const bool fallsBack =
        status == 305 || status == 401 || status == 403 || status == 407 || status == 504;
    EXPECT_EQ((*got)->StatusCode, fallsBack ? 202 : status);
    // The target sees a request only when the status sent it on; the proxy sees exactly one every
    // time.
    EXPECT_EQ(target.Requests().size(), fallsBack ? 1u : 0u);
    EXPECT_EQ(proxy.Requests().size(), 1u);
    (*got)->Body->Close();
  }
}

TEST_F(CommunicationTest, DebugLinesOfAProxyRefusalThenADirectAnswer) {
  auto [factory, log, comm] = Rig();
  testhttp::LoopbackServer server;
  server.Routes().Get("/v", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("value", "text/plain");
  });
  server.Start();
  testhttp::RecordingProxy proxy;
  // Every request to the proxy gets 407, so the direct try gives the answer.
  proxy.AlwaysDemandCredentials();
  ProxySetting setting{"127.0.0.1", proxy.Port(), kProxyUser, std::string(kProxyPassword), "http"};
  const std::string url = server.URL("/v");

  auto got = comm.CreateAndExecuteRequest("GET", url, "tx-7", "", AgentHeaders(), setting);
  ASSERT_TRUE(got) << got.error().message();
  (*got)->Body->Close();

  // The config as the Debug line prints it; only UseIEProxy differs between the direct and the
  // third client, filled in through %s.
  const std::string config =
      "{MaxIdleConns:20 MaxIdleConnsPerHost:20 IdleConnTimeoutMinute:3 TimeoutMinute:30 "
      "TimeoutMillisecond:0 DialTimeoutSecond:100 DialKeepAliveSecond:30 "
      "TLSHandshakeTimeoutSecond:30 ExpectContinueTimeoutSecond:1 UseIEProxy:%s "
      "ProxySetting:{IP: Port:0 UserName: Password: Protocol:} ValidateSSLCertificate:true "
      "TracingConfig:<nil>}";
  // The request as logged: canonical header names, values in brackets and the signature masked.
  const std::string request = "{GET " + url +
                              " map[Endpointid:[ep-1] Halvex-Agent-Os:[linux] "
                              "Halvex-Agent-Payload-Sign:[********]]}";
  // Six lines in this order, with no IE-proxy line since the direct try succeeded; the proxy line
  // shows only txid and IP, and the failure line reads <nil> because a 407 is not a transport
  // error.
  EXPECT_THAT(log->messages(),
              ElementsAre("Without Proxy => Initialize HTTP client. Config: " +
                              common::base::Sprintf(config, "false"),
                          "tx-7 With Proxy => Initialize HTTP client. Config: 127.0.0.1",
                          "With IE Proxy => Initialize HTTP client. Config: " +
                              common::base::Sprintf(config, "true"),
                          "Request With-Proxy: " + request + " => " + url,
                          "Request with proxy failed with error: <nil>",
                          "Request Without-Proxy: " + request + " => " + url));
}

TEST_F(CommunicationTest, DirectFailureIsLoggedAndReturnedUnchanged) {
  auto [factory, log, comm] = Rig();
  const std::string url = "http://127.0.0.1:" + std::to_string(testhttp::ClosedPort()) + "/v";
  // No proxy: two clients and four lines, the last of them the IE-proxy line.
  auto got = comm.CreateAndExecuteRequest("GET", url, "tx-8", "", {}, std::nullopt);
  ASSERT_FALSE(got);
  // The direct try's error comes back as the client reported it, with no added wording.
  EXPECT_THAT(got.error().message(),
              StartsWith("ErrClientOffline : Get \"" + url + "\": connect tcp "));
  auto messages = log->messages();
  ASSERT_EQ(messages.size(), 4u);
  // Without caller headers the logged request carries only the one createRequest adds.
  EXPECT_EQ(messages[3],
            "Request with IE-Proxy: {GET " + url + " map[Halvex-Agent-Os:[linux]]} => " + url);
}

TEST(CreateRequestTest, HeadersAndAddresses) {
  protocol::Headers h;
  h.SetKeyValues("x-multi", {"first", "second"});
  h.SetKeyValues("halvex-agent-os", {"caller"});
  h.SetKeyValues("X-Empty", {});
  // Keys that differ in letter case share one name; their values come in the order of the keys.
  h.SetKeyValue("endpointID", "lower");
  h.SetKeyValue("EndpointID", "upper");
  auto req = createRequest("GET", "https://agent.example/fn?x=1", "", h);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_THAT(req->Header.Values("X-Multi"), ElementsAre("first"));
  // The caller's value comes before the one createRequest adds.
  EXPECT_THAT(req->Header.Values("Halvex-Agent-Os"), ElementsAre("caller", "linux"));
  EXPECT_FALSE(req->Header.Has("X-Empty"));
  EXPECT_THAT(req->Header.Values("Endpointid"), ElementsAre("upper", "lower"));
  EXPECT_EQ(req->URL.String(), "https://agent.example/fn?x=1");

  // No scheme, a relative path, an ftp scheme and an empty address each fail.
  for (const char* bad : {"agent.example/fn", "/fn", "ftp://agent.example/fn", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(createRequest("GET", bad, "", h));
  }
}

}  // namespace
}  // namespace communication

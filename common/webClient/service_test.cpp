#include "common/webClient/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/circuit/circuit.h"
#include "tests/support/httpservers.h"

namespace common::webClient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testhttp::ClientDefaults;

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
  auto svc = f.GetClientServiceByType(ClientTypeTLS, ClientDefaults());
  auto [resp, err] = Get(*svc, server.URL("/a?q=1"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Status, "200 OK");
  EXPECT_EQ(ReadAll(*resp).size(), 300000u);
}

ClientConfig WithProxy(int port, std::string user, std::string password) {
  ClientConfig c = ClientDefaults();
  c.ProxySetting = ProxySetting{"127.0.0.1", port, std::move(user), std::move(password), "http"};
  return c;
}

TEST(ClientServiceTest, TimeoutTable) {
  struct Case {
    std::int64_t ms, minutes;
    std::chrono::milliseconds want;
  } cases[] = {{500, 15, std::chrono::milliseconds(500)},
               {0, 15, std::chrono::minutes(15)},
               {0, 0, std::chrono::milliseconds(0)},
               {-1, -1, std::chrono::milliseconds(0)}};
  for (const auto& c : cases) {
    ClientConfig cfg = ClientDefaults();
    cfg.TimeoutMillisecond = c.ms;
    cfg.TimeoutMinute = c.minutes;
    EXPECT_EQ(communication::http::client::RequestTimeout(clientConfig(cfg)), c.want) << c.ms;
  }
}

TEST(ClientServiceTest, WholeRequestTimeoutEndsAWaitingRequest) {
  testhttp::LoopbackServer server;
  testhttp::Gate gate;
  server.Routes().Get("/slow", [gate](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.set_content("late", "text/plain");
  });
  server.Start();
  ClientConfig cfg = ClientDefaults();
  cfg.TimeoutMillisecond = 300;
  auto svc = ClientFactoryImpl().GetClientServiceByType(ClientTypeTLS, cfg);
  auto [resp, err] = Get(*svc, server.URL("/slow"));
  gate.Open();
  EXPECT_FALSE(resp);
  EXPECT_THAT(err.message(), StartsWith("ErrClientOffline : Get \""));
  EXPECT_THAT(err.message(), HasSubstr("timeout awaiting response headers"));
}

TEST(ClientServiceTest, OfflineTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"dial tcp: lookup x: no such host", "ErrClientOffline : dial tcp: lookup x: no such host"},
      {"i/o timeout", "ErrClientOffline : i/o timeout"},
      {"Client.Timeout exceeded", "Client.Timeout exceeded"},
      {"read: connection refused 100%d", "ErrClientOffline : read: connection refused 100%d"},
      {"no marker %s here", "no marker %s here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkOffline(base::Error::New(c.in)).message(), c.out);
  }
}

TEST(ClientServiceTest, RefusedPortIsOffline) {
  auto svc = ClientFactoryImpl().GetClientServiceByType(ClientTypeTLS, ClientDefaults());
  int port = testhttp::ClosedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto [resp, err] = Get(*svc, url);
  EXPECT_FALSE(resp);
  EXPECT_EQ(err.message(), "ErrClientOffline : Get \"" + url + "\": connect tcp 127.0.0.1:" +
                               std::to_string(port) + ": connection refused");
}

TEST(ClientServiceTest, AResponseHeaderPastTheLimitIsNamedSo) {
  testhttp::LoopbackServer server;
  server.Routes().Get(R"(/long/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Long", std::string(std::stoul(req.matches[1]), 'a'));
    res.set_content("x", "text/plain");
  });
  server.Start();
  auto svc = ClientFactoryImpl().GetClientServiceByType(ClientTypeTLS, ClientDefaults());
  struct Case {
    std::size_t length;
    std::string error;  // "" for success
  } cases[] = {{90 * 1024, ""}, {200 * 1024, "response header too large"}};
  for (const auto& c : cases) {
    const std::string url = server.URL("/long/" + std::to_string(c.length));
    auto [resp, err] = Get(*svc, url);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(resp->Header.Get("X-Long").size(), c.length);
    } else {
      EXPECT_FALSE(resp);
      EXPECT_EQ(err.message(), "Get \"" + url + "\": " + c.error);
    }
  }
}

TEST(ClientServiceTest, CircuitHookGetsHostAndOffAndA503IsNoError) {
  testhttp::LoopbackServer server;
  server.Routes().Get("/busy",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  server.Start();
  std::vector<std::pair<std::string, bool>> calls;
  auto hook = circuit::Do.override(
      [&](const std::string& name, bool enabled, circuit::RunFunc run, circuit::FallbackFunc fb) {
        calls.emplace_back(name, enabled);
        EXPECT_FALSE(fb);
        return run();
      });
  auto svc = ClientFactoryImpl().GetClientServiceByType(7, ClientDefaults());
  auto [resp, err] = Get(*svc, server.URL("/busy"));
  EXPECT_FALSE(err) << err.message();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 503);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, server.HostPort());
  EXPECT_FALSE(calls[0].second);
}

TEST(ClientServiceTest, CertificateCheckByClientType) {
  testhttp::LoopbackServer server(true);
  server.Routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  server.Start();
  struct Case {
    ClientType type;
    bool validate;
    bool ok;
  } cases[] = {{ClientTypeTLS, false, true}, {ClientTypeTLS, true, false}, {7, false, false}};
  for (const auto& c : cases) {
    ClientConfig cfg = ClientDefaults();
    cfg.ValidateSSLCertificate = c.validate;
    auto svc = ClientFactoryImpl().GetClientServiceByType(c.type, cfg);
    auto [resp, err] = Get(*svc, server.URL("/"));
    EXPECT_EQ(!err, c.ok) << c.type << " " << err.message();
    if (c.ok) {
      EXPECT_EQ(ReadAll(*resp), "secure");
    } else {
      EXPECT_THAT(err.message(), HasSubstr("tls: failed to verify certificate"));
    }
  }
}

TEST(ClientServiceTest, ProxyCredentialsReachTheProxyOnly) {
  testhttp::LoopbackServer plain;
  plain.Routes().Get("/p", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });
  plain.Start();
  testhttp::LoopbackServer secure(true);
  secure.Routes().Get("/s", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("tunnelled", "text/plain");
  });
  secure.Start();
  testhttp::RecordingProxy proxy;
  // The name is the proxy's own: a loopback address would never go through the environment's.
  auto at = [](const testhttp::LoopbackServer& server, const std::string& path) {
    auto u = http::ParseURL(server.URL(path)).value();
    u.Host = std::string(testhttp::kProxiedLoopbackName) + ":" + std::to_string(server.Port());
    return u.String();
  };

  // The proxy receives exactly what was configured: escapes, a colon or an "@" in a password,
  // or a colon escaped in the user name, stay as they are.
  struct Case {
    std::string user, password;
  } cases[] = {
      {"", ""},       {"u", "p:a@ss"}, {"u", "pw%41x"}, {"u", "a%2Fb"},
      {"u", "p%00q"}, {"u", "100%"},   {"a%3Ab", "pw"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    for (bool fromEnvironment : {false, true}) {
      for (bool tunnel : {false, true}) {
        SCOPED_TRACE(c.user + ":" + c.password + (fromEnvironment ? " environment" : " fixed") +
                     (tunnel ? " CONNECT" : " GET"));
        // The environment's proxy address carries the credentials escaped, as an address does.
        http::URL address;
        address.Scheme = "http";
        address.User = c.user;
        address.Password = c.password;
        address.HasUser = address.HasPassword = address.HasAuthority = true;
        address.Host = proxy.IP() + ":" + std::to_string(proxy.Port());
        auto environment = communication::http::client::proxyEnvironment.override([&] {
          return communication::http::client::ProxyEnvironment{address.String(), address.String(),
                                                               ""};
        });
        ClientConfig cfg =
            fromEnvironment ? ClientDefaults() : WithProxy(proxy.Port(), c.user, c.password);
        cfg.ValidateSSLCertificate = false;
        auto svc = ClientFactoryImpl().GetClientServiceByType(ClientTypeTLS, cfg);
        auto [resp, err] = Get(*svc, tunnel ? at(secure, "/s") : at(plain, "/p"));
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(ReadAll(*resp), tunnel ? "tunnelled" : "via proxy");
        auto requests = proxy.Requests();
        ASSERT_EQ(requests.size(), seen + 1);
        EXPECT_EQ(requests[seen].Method, tunnel ? "CONNECT" : "GET");
        EXPECT_EQ(requests[seen].Header("Proxy-Authorization"),
                  "Basic " + base::Base64Encode(c.user + ":" + c.password));
        ++seen;
      }
    }
  }
  EXPECT_EQ(proxy.Requests()[0].Header("Proxy-Authorization"), "Basic Og==");
  // Through the tunnel the server sees no credentials of the proxy.
  ASSERT_EQ(secure.Requests().size(), seen / 2);
  for (const auto& r : secure.Requests()) {
    EXPECT_FALSE(r.Has("Proxy-Authorization"));
    EXPECT_FALSE(r.Has("Authorization"));
  }
}

TEST(ClientServiceTest, ProxyFailuresReadProxyconnect) {
  testhttp::LoopbackServer secure(true);
  secure.Routes().Get("/s", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  secure.Start();
  testhttp::LoopbackServer plain;
  plain.Routes().Get("/p", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  plain.Start();
  testhttp::RecordingProxy proxy;
  proxy.AlwaysDemandCredentials();

  ClientConfig cfg = WithProxy(proxy.Port(), "", "");
  cfg.ValidateSSLCertificate = false;
  // HTTPS: the refused tunnel is an error.
  auto svc = ClientFactoryImpl().GetClientServiceByType(ClientTypeTLS, cfg);
  auto [r1, e1] = Get(*svc, secure.URL("/s"));
  EXPECT_FALSE(r1);
  EXPECT_THAT(e1.message(), HasSubstr("proxyconnect"));
  EXPECT_THAT(e1.message(), HasSubstr("407"));
  // HTTP: the proxy's answer is a response.
  auto [r2, e2] = Get(*svc, plain.URL("/p"));
  EXPECT_FALSE(e2) << e2.message();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->StatusCode, 407);
  // A proxy that cannot be reached.
  auto gone = ClientFactoryImpl().GetClientServiceByType(ClientTypeTLS,
                                                         WithProxy(testhttp::ClosedPort(), "", ""));
  auto [r3, e3] = Get(*gone, plain.URL("/p"));
  EXPECT_THAT(e3.message(), HasSubstr("proxyconnect tcp 127.0.0.1:"));
  EXPECT_THAT(e3.message(), StartsWith("ErrClientOffline : "));
}

TEST(ClientServiceTest, RedirectsAndCredentialHeaders) {
  testhttp::LoopbackServer other;
  other.Routes().Get("/end", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("other", "text/plain");
  });
  other.Start();
  testhttp::LoopbackServer server;
  server.Routes().Get("/end", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("same", "text/plain");
  });
  server.Routes().Get("/same", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/end", 302);
  });
  server.Routes().Get("/host", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(server.Port()) + "/end", 307);
  });
  server.Routes().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd", 302);
  });
  server.Routes().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/hop/" + std::to_string(std::stoi(req.matches[1]) + 1), 301);
  });
  server.Start();
  testhttp::LoopbackServer secure(true);
  secure.Routes().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.URL("/end"), 308);
  });
  secure.Start();

  http::Header h;
  h.Set("Halvex-Agent-Payload-Sign", "sig");
  h.Set("Authorization", "Bearer t");
  h.Set("X-Kept", "1");
  ClientConfig cfg = ClientDefaults();
  cfg.ValidateSSLCertificate = false;
  struct Case {
    std::string url;
    bool sameOrigin;
    std::size_t serverHits;  // requests that `server` saw
    std::string body;
  } cases[] = {{server.URL("/same"), true, 2, "same"},
               {server.URL("/host"), false, 2, "same"},
               {secure.URL("/down"), false, 0, "other"}};
  for (const auto& c : cases) {
    testhttp::LoopbackServer* last = c.body == "other" ? &other : &server;
    std::size_t before = last->Requests().size();
    auto svc = ClientFactoryImpl().GetClientServiceByType(ClientTypeTLS, cfg);
    auto [resp, err] = Get(*svc, c.url, h);
    ASSERT_FALSE(err) << c.url << " " << err.message();
    EXPECT_EQ(ReadAll(*resp), c.body);
    auto seen = last->Requests();
    ASSERT_GT(seen.size(), before);
    const auto& final = seen.back();
    EXPECT_EQ(final.Header("X-Kept"), "1") << c.url;
    EXPECT_EQ(final.Has("Halvex-Agent-Payload-Sign"), c.sameOrigin) << c.url;
    EXPECT_EQ(final.Has("Authorization"), c.sameOrigin) << c.url;
  }

  auto svc = ClientFactoryImpl().GetClientServiceByType(ClientTypeTLS, cfg);
  auto [r1, e1] = Get(*svc, server.URL("/hop/0"));
  EXPECT_THAT(e1.message(), HasSubstr("stopped after 10 redirects"));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->StatusCode, 301);
  auto [r2, e2] = Get(*svc, server.URL("/file"));
  EXPECT_THAT(e2.message(), HasSubstr("unsupported protocol scheme \"file\""));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->StatusCode, 302);
}

TEST(ClientServiceTest, HeaderInjectionIsRefusedBeforeSending) {
  testhttp::LoopbackServer server;
  server.Routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  server.Start();
  auto svc = ClientFactoryImpl().GetClientServiceByType(ClientTypeTLS, ClientDefaults());
  for (std::string value :
       {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    http::Header h;
    h.Set("X-Value", value);
    auto [resp, err] = Get(*svc, server.URL("/"), h);
    EXPECT_FALSE(resp);
    EXPECT_THAT(err.message(), HasSubstr("invalid header field value for \"X-Value\""));
  }
  http::Header bad;
  bad.Set("Bad Name", "v");
  EXPECT_THAT(Get(*svc, server.URL("/"), bad).second.message(),
              HasSubstr("invalid header field name"));
  EXPECT_TRUE(server.Requests().empty());
  // An empty value goes out empty (the proxy records the raw head).
  testhttp::RecordingProxy proxy;
  auto proxied =
      ClientFactoryImpl().GetClientServiceByType(ClientTypeTLS, WithProxy(proxy.Port(), "", ""));
  http::Header empty;
  empty.Set("Halvex-Agent-Payload-Sign", "");
  auto [resp, err] = Get(*proxied, server.URL("/"), empty);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests()[0].Has("Halvex-Agent-Payload-Sign"));
  EXPECT_EQ(proxy.Requests()[0].Header("Halvex-Agent-Payload-Sign"), "");
}

TEST(ClientServiceTest, PrintedRequestsMaskCredentials) {
  auto req = http::NewRequest("GET", "https://u:pw@h.example/x?y=1");
  ASSERT_TRUE(req);
  req->Header.Set("Cookie", "c=1");
  req->Header.Set("Accept", "*/*");
  EXPECT_EQ(base::Sprintf("%+v", &*req),
            "&{Method:GET URL:https://u:xxxxx@h.example/x?y=1 Header:map[Accept:[*/*] "
            "Cookie:[********]]}");
  for (const char* bad : {"ftp://h/x", "h.example/x", "file:///etc/passwd", "http:///x"}) {
    EXPECT_FALSE(http::NewRequest("GET", bad)) << bad;
  }
}

}  // namespace
}  // namespace common::webClient

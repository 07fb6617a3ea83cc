/*
 * Checks ProxyFor's choice for fixed, IE-style, absent and environment proxy settings through a
 * table that renders each outcome as text, and checks that ProxyEnvironment::From prefers
 * upper-case variable names.
 */
#include "common/communication/http/client/client.h"

#include <gtest/gtest.h>

#include <map>

namespace common::communication::http::client {
namespace {

// Renders the outcome as one string: "error: " plus the message, "direct" for no proxy, or the
// proxy address followed by " as user:password" whenever credentials are set. Empty credentials
// therefore show as " as :".
std::string Choice(const ClientSettings& s, const ProxyEnvironment& env, const std::string& url,
                   bool leaveOut = false) {
  auto target = ParseURL(url);
  EXPECT_TRUE(target);
  auto p = ProxyFor(s, leaveOut, env, *target);
  if (!p) return "error: " + p.error().message();
  if (!*p) return "direct";
  std::string out = (*p)->Address.String();
  if ((*p)->HasCredentials) out += " as " + (*p)->UserName + ":" + (*p)->Password;
  return out;
}

TEST(ProxyForTest, Table) {
  ProxyEnvironment env{"http://envproxy:3128", "secureproxy:8443",
                       "skip.example, .corp, 10.0.0.0/8"};
  ClientSettings fixed;
  fixed.ProxySetting = webClient::ProxySetting{"192.0.2.1", 8080, "", std::string(), "http"};
  ClientSettings ie = fixed;
  ie.UseIEProxy = true;
  ClientSettings noProtocol = fixed;
  noProtocol.ProxySetting.Protocol = "";
  ClientSettings none;

  struct Case {
    const ClientSettings* s;
    std::string url, want;
    bool leaveOut = false;
  } cases[] = {
      {&ie, "http://a.example/x", "http://envproxy:3128"},
      {&fixed, "http://a.example/x", "http://192.0.2.1:8080 as :"},
      {&fixed, "http://127.0.0.1:9/x", "http://192.0.2.1:8080 as :"},
      {&fixed, "http://a.example/x", "direct", true},
      {&noProtocol, "http://a.example/x", "http://envproxy:3128"},
      {&none, "https://a.example/x", "http://secureproxy:8443"},
      {&none, "http://skip.example/x", "direct"},
      {&none, "http://b.corp/x", "direct"},
      {&none, "http://10.1.2.3/x", "direct"},
      {&none, "http://127.0.0.1:8080/x", "direct"},
      {&none, "http://localhost/x", "direct"},
      {&none, "http://[::1]/x", "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(Choice(*c.s, env, c.url, c.leaveOut), c.want) << c.url;

  ClientSettings creds = fixed;
  creds.ProxySetting.UserName = "u";
  creds.ProxySetting.Password = std::string("p:a@ss");
  EXPECT_EQ(Choice(creds, {}, "https://a.example/"), "http://192.0.2.1:8080 as u:p:a@ss");
  EXPECT_EQ(Choice(none, {}, "https://a.example/"), "direct");
  // An environment proxy without a port gets http's default 80 and takes its credentials from the
  // user part.
  EXPECT_EQ(Choice(none, {"http://u:p@envproxy", "", ""}, "http://a.example/"),
            "http://envproxy:80 as u:p");
  // NO_PROXY "*" exempts every host, so the ftp value never comes into play.
  EXPECT_EQ(Choice(none, {"ftp://x:1", "", "*"}, "http://a.example/"), "direct");
}

// An upper-case variable that is set but empty counts as unset, so the last case falls back to
// http_proxy.
TEST(ProxyForTest, EnvironmentNamesInBothCases) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string http, https, no;
  } cases[] = {
      {{{"HTTP_PROXY", "A"}, {"http_proxy", "a"}}, "A", "", ""},
      {{{"http_proxy", "a"}, {"https_proxy", "s"}, {"no_proxy", "n"}}, "a", "s", "n"},
      {{{"HTTPS_PROXY", "S"}, {"NO_PROXY", "N"}, {"no_proxy", "n"}}, "", "S", "N"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "a"}}, "a", "", ""},
  };
  for (const auto& c : cases) {
    auto env = ProxyEnvironment::From([&](const char* name) -> const char* {
      auto it = c.vars.find(name);
      return it == c.vars.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(env.HTTPProxy, c.http);
    EXPECT_EQ(env.HTTPSProxy, c.https);
    EXPECT_EQ(env.NoProxy, c.no);
  }
}

}  // namespace
}  // namespace common::communication::http::client

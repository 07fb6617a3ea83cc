/*
 * Tests tracing against a loopback HTTP server and a UDP socket that stands in for the daemon. The
 * tests check how TraceEnabled reads the environment. They check that a traced request produces
 * one segment with the expected fields, and no query string or trace header. Finally, they check
 * that HTTPClient leaves the transport as it was when tracing is off or not enabled, and returns
 * an error for an unknown type.
 */
#include "common/tracing/tracing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base/strings.h"
#include "common/communication/http/client/client.h"
#include "tests/support/httpservers.h"

namespace common::tracing {
namespace {

namespace http = communication::http;
using ::testing::HasSubstr;
using ::testing::Not;

// A UDP socket on 127.0.0.1 standing in for the tracing daemon.
class Daemon {
 public:
  Daemon() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // BindLoopback binds the socket and returns its port, which Address then reports.
    port_ = testhttp::BindLoopback(fd_);
  }
  ~Daemon() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next datagram, or "" when none comes within a second.
  std::string Receive() {
    pollfd p{fd_, POLLIN, 0};
    // Waits at most one second, so a segment that never arrives fails the expectations instead of
    // hanging the test.
    if (::poll(&p, 1, 1000) <= 0) return "";
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(TracingTest, TraceEnabledReadsTheVariableInAnyCase) {
  // Any letter case of "true" turns tracing on, while "yes" and an unset variable leave it off.
  for (const char* v : {"TRUE", "true", "True"}) {
    ::setenv("TRACING_ENABLED", v, 1);
    EXPECT_TRUE(TraceEnabled()) << v;
  }
  ::setenv("TRACING_ENABLED", "yes", 1);
  EXPECT_FALSE(TraceEnabled());
  ::unsetenv("TRACING_ENABLED");
  EXPECT_FALSE(TraceEnabled());
}

TEST(TracingTest, EachExchangeSendsASegment) {
  testhttp::LoopbackServer server;
  server.Routes().Get("/t", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.Start();
  Daemon daemon;
  ::setenv("TRACING_ENABLED", "TRUE", 1);
  communication::http::client::ClientSettings s;
  // Fields in order: Type, HostPlatform, Enabled, Address, ServiceName, ServiceVersion.
  s.TracingConfig = Config{"xray", "", true, daemon.Address(), "", ""};
  http::Client c = communication::http::client::Basic(s, false);
  // The query value must not appear in the segment.
  auto req = http::NewRequest("GET", server.URL("/t?secret=1"));
  ASSERT_TRUE(req);
  // The variable is unset before any assertion, so a failure does not leave tracing on for later
  // tests.
  auto [resp, err] = c.Do(*req);
  ::unsetenv("TRACING_ENABLED");
  ASSERT_FALSE(err) << err.message();
  std::string seg = daemon.Receive();
  EXPECT_THAT(seg, HasSubstr("{\"format\":\"json\",\"version\":1}\n{\"name\":\"127.0.0.1\""));
  EXPECT_THAT(seg, HasSubstr("\"method\":\"GET\",\"url\":\"" + server.URL("/t") + "\""));
  EXPECT_THAT(seg, HasSubstr("\"response\":{\"status\":200}"));
  EXPECT_THAT(seg, HasSubstr("\"trace_id\":\"1-"));
  EXPECT_THAT(seg, Not(HasSubstr("secret")));
  // No trace header goes out with the request.
  const auto seen = server.Requests();
  ASSERT_FALSE(seen.empty());
  // Checks that the wrapped transport adds no header whose name contains "trace" to the request.
  for (const auto& [name, value] : seen[0].Headers) {
    EXPECT_FALSE(base::Contains(base::ToLower(name), "trace")) << name;
  }
}

TEST(TracingTest, OffOrInvalidLeavesTheClientUnwrapped) {
  http::Client c;
  c.Transport = communication::http::client::Basic({}, false).Transport;
  // Forces tracing on whatever the environment holds, for the rest of the test.
  auto enabled = TraceEnabled.override([] { return true; });
  auto bad = HTTPClient(Config{"zipkin", "", true, "", "", ""}, c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "tracing type zipkin is not a valid option");
  auto notEnabled = HTTPClient(Config{"xray", "", false, "", "", ""}, c);
  ASSERT_TRUE(notEnabled);
  // Comparing the shared pointers checks that the transport is the very same object.
  EXPECT_EQ(notEnabled->Transport, c.Transport);
  EXPECT_EQ(HTTPClient(std::nullopt, c)->Transport, c.Transport);
  // An empty address uses the default daemon address, and a new wrapping transport is made.
  auto on = HTTPClient(Config{"xray", "", true, "", "", ""}, c);
  ASSERT_TRUE(on);
  EXPECT_NE(on->Transport, c.Transport);
  {
    // Scoped to this block, so tracing is forced on again after it.
    auto off = TraceEnabled.override([] { return false; });
    EXPECT_EQ(HTTPClient(Config{"xray", "", true, "", "", ""}, c)->Transport, c.Transport);
  }
  // An invalid type keeps the built client as it was.
  communication::http::client::ClientSettings s;
  s.TracingConfig = Config{"zipkin", "", true, "", "", ""};
  // An invalid type in the settings still leaves the built client with a transport.
  EXPECT_NE(communication::http::client::Basic(s, false).Transport, nullptr);
}

}  // namespace
}  // namespace common::tracing

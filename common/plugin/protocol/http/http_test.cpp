/*
 * Checks the exact bytes clientHTTP writes for a request and how it reads responses: framing,
 * malformed input, header canonicalisation and the memory limits, together with
 * Response::SetError. Responses come from in-memory strings or from EndlessPeer, which keeps
 * sending until a cap and counts what the reader took.
 */
#include "common/plugin/protocol/http/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace common::plugin::protocol::http {
namespace {

std::string written(const Request& req) {
  base::MemoryWriter sink;
  // The empty source is there only because the client needs one; these tests only send.
  base::StringReader none("");
  clientHTTP client(sink, none);
  // A false Error means the request was built and written.
  EXPECT_FALSE(client.SendRequest(req));
  return sink.text();
}

// The Content-Length of 21 is the byte length of the JSON body, and the empty host comes from the
// plain "/" path.
TEST(PluginHttpWrite, CompletionRequestBytes) {
  Request req = NewRequest();
  req.Path = "/installcomplete";
  req.Body = R"({"Name":"","Type":""})";
  EXPECT_EQ(written(req),
            "POST /installcomplete HTTP/1.1\r\nHost: \r\nUser-Agent: Tovrin-http-client/1.1\r\n"
            "Content-Length: 21\r\n\r\n{\"Name\":\"\",\"Type\":\"\"}");
}

// "User-Agent" loses its CR and LF and is trimmed. The exact-case "user-agent", "b" and "B" pass
// through as ordinary keys in byte order, "Content-Length" and "bad key" are dropped, and the
// present empty body forces chunked framing.
TEST(PluginHttpWrite, HeaderRules) {
  Request req;
  req.Path = "http://example.test:8080/install?x=1#frag";
  req.Headers.SetKeyValue("User-Agent", " agent\r\nx ");
  req.Headers.SetKeyValue("user-agent", "lower");
  req.Headers.SetKeyValues("b", {"1", "2"});
  req.Headers.SetKeyValue("B", "cap");
  req.Headers.SetKeyValue("Content-Length", "99");
  req.Headers.SetKeyValue("bad key", "dropped");
  req.Body = "";
  EXPECT_EQ(
      written(req),
      "POST /install?x=1 HTTP/1.1\r\nHost: example.test:8080\r\nUser-Agent: agent  x\r\n"
      "Transfer-Encoding: chunked\r\nB: cap\r\nb: 1\r\nb: 2\r\nuser-agent: lower\r\n\r\n0\r\n\r\n");

  Request quiet;
  quiet.Path = "/p";
  // An empty value list for User-Agent suppresses the line altogether.
  quiet.Headers.SetKeyValues("User-Agent", {});
  EXPECT_EQ(written(quiet), "POST /p HTTP/1.1\r\nHost: \r\nContent-Length: 0\r\n\r\n");
}

TEST(PluginHttpWrite, BadPathsWriteNothing) {
  // These are refused in turn for being empty, having no scheme, containing a space, containing a
  // tab, having an empty scheme and having a scheme that starts with a digit.
  for (std::string path : {"", "install", "/in stall", "/a\tb", "://x", "1http://h/"}) {
    Request req;
    req.Path = path;
    base::MemoryWriter sink;
    base::StringReader none("");
    clientHTTP client(sink, none);
    // Here a true Error is expected, and the sink must stay empty.
    EXPECT_TRUE(client.SendRequest(req)) << path;
    EXPECT_EQ(sink.text(), "") << path;
  }
}

TEST(PluginHttpRead, Framing) {
  struct {
    std::string wire;
    bool ok;
    int status;
    std::string body, txid;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, "", ""},
      {"HTTP/1.1 201 Created\r\nx-request-id: abc\r\nContent-Length: 2\r\n\r\nhiEXTRA", true, 201,
       "hi", "abc"},
      {"HTTP/1.0 500 Oops\r\n\r\nuntil the end", true, 500, "until the end", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: "
       "v\r\n\r\n",
       true, 200, "abcde", ""},
      {"HTTP/1.1 204 No Content\r\n\r\nignored", true, 204, "", ""},
      {"HTTP/1.1 200 OK\nContent-Length: 1\n\nz", true, 200, "z", ""},
      {"HTTP/1.1 2", false, 0, "", ""},
      {"", false, 0, "", ""},
      {"SMTP/1.1 200 OK\r\n\r\n", false, 0, "", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", false, 0, "", ""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", false, 0, "", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", false, 0, "", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 0, "", ""},
  };
  // Only a success case goes on to check status, body and transaction ID; for a failure, the error
  // alone is checked.
  for (const auto& c : cases) {
    base::MemoryWriter sink;
    base::StringReader source(c.wire);
    auto [res, err] = clientHTTP(sink, source).ReceiveResponse();
    EXPECT_EQ(!err, c.ok) << c.wire;
    if (err || !c.ok) continue;
    EXPECT_EQ(res.Status, c.status) << c.wire;
    ASSERT_TRUE(res.Body.has_value());
    EXPECT_EQ(*res.Body, c.body) << c.wire;
    EXPECT_EQ(res.TransactionID, c.txid) << c.wire;
  }
}

// A peer that sends a fixed head and then the same byte without end; it counts what the reader
// took and stops (end of stream) after `limit` bytes, so a reader that never gives up fails
// by running out instead of growing for ever.
class EndlessPeer : public base::Reader {
 public:
  EndlessPeer(std::string head, std::size_t limit) : head_(std::move(head)), limit_(limit) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Once taken_ reaches limit_ each call returns 0, which the reader takes as the end of the
    // stream.
    n = std::min(n, limit_ - std::min(limit_, taken_));
    std::size_t fromHead = taken_ < head_.size() ? std::min(n, head_.size() - taken_) : 0;
    std::memcpy(buf, head_.data() + taken_, fromHead);
    std::memset(buf + fromHead, 'a', n - fromHead);
    taken_ += n;
    return n;
  }
  std::size_t taken() const { return taken_; }

 private:
  std::string head_;
  std::size_t limit_;
  std::size_t taken_ = 0;
};

TEST(PluginHttpRead, ChunkSizesCannotPassTheBodyLimit) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n";
  struct {
    std::string size, error;
  } cases[] = {
      // 1 + this size wraps to 0 in 64 bits.
      {"ffffffffffffffff", "response body too large"},
      {"4000000", "response body too large"},               // 1 + 64 MiB
      {"10000000000000000", "malformed chunked encoding"},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    // Each wire sends one good chunk and then a hostile size line, from a peer capped at 256 MiB.
    EndlessPeer peer(head + c.size + "\r\n", 256u << 20);
    base::MemoryWriter sink;
    auto [res, err] = clientHTTP(sink, peer).ReceiveResponse();
    // The second case shows the cap is cumulative: 1 byte has already been taken, so 0x4000000 (64
    // MiB) no longer fits.
    EXPECT_EQ(err.message(), c.error) << c.size;
    // Taking under 64 KiB shows the size was refused before any of its data was read.
    EXPECT_LT(peer.taken(), 64u << 10) << c.size;
  }
}

TEST(PluginHttpRead, ChunkFramingCountsAgainstTheBodyNotTheHeader) {
  // 1.1 MB in chunks of one byte: over 1 MiB of chunk-size lines, well under the body limit.
  const std::size_t size = 1100000;
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string body;
  for (std::size_t i = 0; i < size; ++i) {
    char c = static_cast<char>('a' + i % 26);
    body += c;
    wire += "1\r\n";
    wire += c;
    wire += "\r\n";
  }
  wire += "0\r\n\r\n";
  base::MemoryWriter sink;
  base::StringReader source(wire);
  auto [res, err] = clientHTTP(sink, source).ReceiveResponse();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(*res.Body, body);

  // The framing is bounded too: endless chunk extensions end at the body limit.
  EndlessPeer peer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", 256u << 20);
  auto [res2, err2] = clientHTTP(sink, peer).ReceiveResponse();
  EXPECT_EQ(err2.message(), "response body too large");
  EXPECT_LT(peer.taken(), kMaxBodyBytes + (64u << 10));
}

TEST(PluginHttpRead, HeadersAreCanonical) {
  base::MemoryWriter sink;
  base::StringReader source(
      "HTTP/1.1 200 OK\r\nx-request-id: t1\r\nset-COOKIE: a\r\nSet-Cookie: b\r\n\r\n");
  auto [res, err] = clientHTTP(sink, source).ReceiveResponse();
  ASSERT_FALSE(err);
  EXPECT_EQ(res.Headers.GetKeyValue("X-Request-Id"), "t1");
  // Both spellings land under the canonical key, with "a" first.
  EXPECT_EQ(res.Headers.GetKeyValues("Set-Cookie"), (std::vector<std::string>{"a", "b"}));
}

TEST(PluginResponse, SetErrorKeepsTheOldBodyInBase64) {
  Response res;
  res.Body = "hi";
  // With a body already set, SetError appends its Base64 form, "aGk=" for "hi", after the error
  // text.
  res.SetError(500, base::Error::New("boom"));
  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(res.Headers.GetKeyValue("Halvex-Plugin-Error-Code"), "boom");
  EXPECT_EQ(*res.Body, "boom\nContent (Base64 Encoded):\naGk=");
}

}  // namespace
}  // namespace common::plugin::protocol::http

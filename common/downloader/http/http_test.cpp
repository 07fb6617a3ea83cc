/*
 * Runs the HTTP downloader end to end against loopback servers and a recording proxy: each test
 * adds routes, starts the server and fetches through a new downloader built for that call. The
 * fixture points every request at a temporary folder and sets the file-creation mask to 022, so
 * created modes are predictable, and it restores the old mask afterwards. Server requests pile up
 * across a table's cases, so the table tests keep a running count and compare only the paths each
 * case added. Names() lists the folder after a failure to check that no temporary or half-written
 * file is left.
 */
#include "common/downloader/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "common/base/times.h"
#include "tests/support/httpservers.h"
#include "tests/support/tempfolder.h"
#include "tests/support/testfiles.h"

namespace common::downloader::http {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The body every route serves; the tests use kBodyMD5 and kBodySHA256 as its MD5 and SHA-256, the
// values a passing check needs.
constexpr char kBody[] = "package bytes\n";
constexpr char kBodyMD5[] = "a7a0db2ccfc2504ae2b1a6ad8c72cfbc";
constexpr char kBodySHA256[] = "40fa264148fd4b9e9bea4447cc4504f68832044997ab4921af95356d05556031";

// The test servers' certificate is self-signed.
webClient::ClientConfig Settings() {
  // Starts from the shared test client settings; the one-minute timeout is the deadline the
  // stalled-body test measures against.
  webClient::ClientConfig c = testhttp::ClientDefaults();
  c.TimeoutMinute = 1;
  c.ValidateSSLCertificate = false;
  return c;
}

// The same settings, with only the proxy set to the recording proxy's address and port and the
// http scheme.
webClient::ClientConfig ThroughProxy(const testhttp::RecordingProxy& proxy) {
  webClient::ClientConfig c = Settings();
  c.ProxySetting = webClient::ProxySetting{proxy.IP(), proxy.Port(), "", std::string(), "http"};
  return c;
}

// An address on a port nothing listens on, so connecting to it is refused rather than left
// waiting.
std::string Refused(const std::string& path = "/f.bin") {
  return "http://127.0.0.1:" + std::to_string(testhttp::ClosedPort()) + path;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    // With a mask of 022 a new file gets 0666 & ~022 = 0644, the mode the naming test checks; the
    // old mask is kept so TearDown can restore it.
    umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(umask_); }

  // Serves body under path with the status and, when given, a Content-Disposition.
  void Serve(const std::string& path, std::string body, int status = 200,
             std::string disposition = "") {
    // The lambda copies status, body and disposition because the route outlives this call.
    server_.Routes().Get(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!disposition.empty()) res.set_header("Content-Disposition", disposition);
      res.set_content(body, "application/octet-stream");
    });
  }

  // A config aimed at path on the fixture server and saving into the temporary folder, with no
  // given checksum, so a checked type has to fetch its side file.
  Config Request(const std::string& path, checksum::Type type = checksum::TypeNone) {
    Config c;
    c.URL = server_.URL(path);
    c.DownloadLocation = dir_;
    c.CheckSumType = type;
    return c;
  }

  static Response Fetch(Config& cfg, const webClient::ClientConfig& settings = Settings(),
                        webClient::ClientType type = webClient::ClientTypeTLS) {
    // A new downloader for each call, so no client state carries over between fetches; by default
    // it uses the TLS client.
    return GetDownloader(type, settings)->Download(cfg);
  }

  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    // Targets keep their query strings and come in the order the server received them, over the
    // whole test.
    for (const auto& s : server_.Requests()) out.push_back(s.Target);
    return out;
  }
  void Redirect(const std::string& from, const std::string& to) {
    server_.Routes().Get(
        from, [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to); });
  }
  // The names in the download folder, sorted: no temporary file may be left.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  testfiles::TempFolder tmp_{"downloader"};
  std::string dir_;
  mode_t umask_ = 0;
  testhttp::LoopbackServer server_;
};

TEST(ChooseFileName, NamingTable) {
  // value() assumes the address parses; every address in the table is well formed.
  auto url = [](std::string_view text) { return chttp::ParseURL(text).value(); };
  const std::string withQuery = "http://h.example/files/pkg.zip?token=a1&x=2";
  const std::string digest = "667fc25553f55b051f3caa19acbd36dc";  // MD5 of withQuery
  // Without keep, the name is the digest of the whole address plus only the candidate's last
  // extension, so agent.tar.gz gives .gz, and a candidate with no extension, such as job or
  // download, gives the bare digest; a filename* value is percent-decoded before use.
  struct Case {
    std::string address, disposition;
    bool keep;
    std::string want;
  } cases[] = {
      {withQuery, "", false, digest + ".zip"},
      {withQuery, "", true, "pkg.zip"},
      {withQuery, "attachment; filename=\"agent.tar.gz\"", true, "agent.tar.gz"},
      {withQuery, "attachment; filename=\"agent.tar.gz\"", false, digest + ".gz"},
      {withQuery, "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.msi", true,
       "r\xC3\xA9sum\xC3\xA9.msi"},
      // Unreadable or empty names fall back to the address.
      {withQuery, "attachment; filename=", true, "pkg.zip"},
      {withQuery, "attachment; filename=\"\"", false, digest + ".zip"},
      // A name never reaches outside the download folder.
      {withQuery, "attachment; filename=\"../../etc/cron.d/job\"", true, "job"},
      {withQuery, "attachment; filename=\"../../etc/cron.d/job\"", false, digest},
      {"http://h.example/download", "", false, "15af7ea3bc953660878b9ef53a361f93"},
  };
  // On failure each case prints its address, its disposition and its keep flag.
  for (const auto& c : cases) {
    EXPECT_EQ(chooseFileName(url(c.address), c.disposition, c.keep), c.want)
        << c.address << " | " << c.disposition << " | " << c.keep;
  }
}

// /start redirects to the real file, so the name must come from the last request's address, whose
// query the digest includes, and not from the first.
TEST_F(DownloadTest, NamesTheFileAfterTheLastRequestAndWritesTheNameBack) {
  Serve("/files/pkg.zip", kBody);
  Redirect("/start", "/files/pkg.zip?token=a1");
  server_.Start();
  Config plain = Request("/start");
  Response r = Fetch(plain);
  ASSERT_FALSE(r.Error) << r.Error.message();
  // The expected name comes from the same function over the final address, so this checks which
  // address was chosen, not the digest itself.
  const std::string name =
      chooseFileName(chttp::ParseURL(server_.URL("/files/pkg.zip?token=a1")).value(), "", false);
  // On success the chosen name is written back into the config.
  EXPECT_EQ(plain.FileName, name);
  EXPECT_EQ(r.Destination, dir_ + "/" + name);
  EXPECT_EQ(testfiles::Content(r.Destination), kBody);
  EXPECT_EQ(testfiles::Mode(r.Destination), 0644u);  // 0666 less the mask

  // The second fetch uses the same route; keeping the original name gives the path's last element
  // without its query, and both files end up side by side.
  Config original = Request("/start");
  original.KeepOriginalName = true;
  r = Fetch(original);
  EXPECT_EQ(original.FileName, "pkg.zip");
  EXPECT_EQ(r.Destination, dir_ + "/pkg.zip");
  EXPECT_EQ(Names(), (std::vector<std::string>{name, "pkg.zip"}));
}

// Each case removes f.bin and fetches with a type and an optional given value, then checks the
// code, the message, the paths the server saw and what is left on disk.
TEST_F(DownloadTest, Checksums) {
  // Side files as they are served; a side file longer than 64 KiB cannot hold the value, even
  // when what follows the digest is white space that MD5 would trim.
  auto padded = [](std::size_t size) {
    // Worked size: padded(65536) is the 33-byte digest line followed by 65503 spaces, exactly 64
    // KiB; padded(65537) is one byte over.
    std::string side = std::string(kBodyMD5) + "\n";
    return side + std::string(size - side.size(), ' ');
  };
  const std::map<std::string, std::string> sides = {
      {"/f.bin.MD5", std::string(kBodyMD5) + "\n"},
      {"/f.bin.SHA256", std::string(kBodySHA256) + "\n"},
      {"/most.bin.MD5", padded(64 * 1024)},
      {"/long.bin.MD5", padded(64 * 1024 + 1)},
  };
  for (const auto& [path, content] : sides) Serve(path, content);
  Serve("/f.bin", kBody);
  Serve("/most.bin", kBody);
  Serve("/long.bin", kBody);
  // The SHA1 side file answers 404, so that case fails while fetching the checksum, before any
  // check.
  Serve("/f.bin.SHA1", "", 404);
  server_.Start();
  checksum::Type unsupported;
  struct Case {
    std::string name;
    checksum::Type type;
    std::string given;
    std::string code, error;
    std::vector<std::string> paths;
    std::string address = "/f.bin";
  } cases[] = {
      {"none fetches no side file", checksum::TypeNone, "", "", "", {"/f.bin"}},
      {"md5 side file with a line end", checksum::TypeMD5, "", "", "", {"/f.bin", "/f.bin.MD5"}},
      {"md5 side file of 64 KiB",
       checksum::TypeMD5,
       "",
       "",
       "",
       {"/most.bin", "/most.bin.MD5"},
       "/most.bin"},
      {"md5 side file longer than 64 KiB",
       checksum::TypeMD5,
       "",
       kChecksumValidationFailed,
       "Checksum validation failed",
       {"/long.bin", "/long.bin.MD5"},
       "/long.bin"},
      {"sha256 side file with a line end",
       checksum::TypeSHA256,
       "",
       kChecksumValidationFailed,
       "ErrChecksumInvalid",
       {"/f.bin", "/f.bin.SHA256"}},
      {"sha256 given in upper case",
       checksum::TypeSHA256,
       base::ToUpper(kBodySHA256),
       "",
       "",
       {"/f.bin"}},
      {"md5 given wrong",
       checksum::TypeMD5,
       std::string(32, '0'),
       kChecksumValidationFailed,
       "Checksum validation failed",
       {"/f.bin"}},
      {"sha1 side file missing",
       checksum::TypeSHA1,
       "",
       kHandleResponseFailed,
       "Failed to download. StatusCode 404",
       {"/f.bin", "/f.bin.SHA1"}},
      {"a kind that is none of the four",
       unsupported,
       "",
       kChecksumServiceCreationFailed,
       "ErrUnsupportedChecksumType",
       {"/f.bin"}},
  };
  // How many server requests earlier cases made, so each case looks only at its own.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed so that a file left by one case's success cannot pass for the next case.
    fs::remove(dir_ + "/f.bin");
    Config cfg = Request(c.address, c.type);
    // A fixed name skips naming, so every case writes f.bin.
    cfg.FileName = "f.bin";
    cfg.CheckSum = c.given;
    Response r = Fetch(cfg);
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_EQ(r.Error.message(), c.error);
    std::vector<std::string> paths = Paths();
    // Only this case's requests: the file, then, when no value is given, the side file at the
    // address with the type's name appended.
    EXPECT_EQ(std::vector<std::string>(paths.begin() + seen, paths.end()), c.paths);
    seen = paths.size();
    if (c.code.empty()) {
      EXPECT_EQ(r.Destination, dir_ + "/f.bin");
      EXPECT_EQ(testfiles::Content(dir_ + "/f.bin"), kBody);
    } else {
      EXPECT_FALSE(fs::exists(dir_ + "/f.bin"));  // a file that failed is never put in place
    }
    // A failed check still reports how many bytes arrived, here the 14 of kBody.
    if (c.code == kChecksumValidationFailed) {
      EXPECT_EQ(r.Size, static_cast<std::int64_t>(sizeof kBody - 1));
    }
    // A missing side file fails with the side file's path as the destination, not the package's.
    if (c.code == kHandleResponseFailed) {
      EXPECT_EQ(r.Destination, dir_ + "/checksumfile");
    } else if (auto side = sides.find(c.paths.back()); side != sides.end()) {
      EXPECT_EQ(testfiles::Content(dir_ + "/checksumfile"), side->second);  // kept whole
    }
  }
  // The last side file fetched stays in the folder, as it came.
  EXPECT_EQ(testfiles::Content(dir_ + "/checksumfile"), std::string(kBodySHA256) + "\n");
  // The 404 for the SHA1 side file left the earlier checksumfile untouched, and the last case
  // failed after f.bin was removed, so checksumfile is the only name.
  EXPECT_EQ(Names(), (std::vector<std::string>{"checksumfile"}));
}

TEST_F(DownloadTest, Statuses) {
  // The clock is fixed at Unix second 1700000000 plus 5 ns, so a download with no name gets
  // "platform" followed by 1700000000 × 10^9 + 5 = 1700000000000000005 as its destination.
  auto clock = base::Now.override([] { return base::Time::FromUnix(1700000000, 5); });
  Serve("/missing", "", 404);
  Serve("/denied", "no", 401);
  Serve("/broken", "oops", 500);
  server_.Routes().Get("/empty",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // Each /loop/N redirects to /loop/N+1, so the chain never ends and only the redirect limit stops
  // it.
  server_.Routes().Get(R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
  });
  server_.Start();
  // The table expects a 401 to count as a proxy error even with no proxy configured, so the direct
  // attempt runs and its failure is reported under the without-proxy code.
  struct Case {
    std::string url;
    std::string code, error, destination;
  } cases[] = {
      {server_.URL("/missing"), kHandleResponseFailed, "Failed to download. StatusCode 404",
       dir_ + "/platform1700000000000000005"},
      {server_.URL("/denied"), kWithoutProxyRequestExecutionFailed, "proxy error status code 401",
       dir_ + "/platform1700000000000000005"},
      {server_.URL("/broken"), kHandleResponseFailed, "Failed to download. StatusCode 500",
       dir_ + "/platform1700000000000000005"},
      {server_.URL("/loop/0"), kRequestExecutionFailed, "stopped after 10 redirects",
       dir_ + "/platform1700000000000000005"},
      {"ftp://127.0.0.1/f", kRequestCreationFailed, "unsupported protocol scheme \"ftp\"",
       dir_ + "/platform1700000000000000005"},
      {"127.0.0.1/f", kRequestCreationFailed, "unsupported protocol scheme \"\"",
       dir_ + "/platform1700000000000000005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Request() only sets the folder; the address is then replaced, including ones that are not
    // HTTP.
    Config cfg = Request("/");
    cfg.URL = c.url;
    Response r = Fetch(cfg);
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_THAT(r.Error.message(), HasSubstr(c.error));
    EXPECT_EQ(r.Destination, c.destination);
    // A name is written back only after success, so every failure leaves FileName empty and, as
    // Names() shows, nothing in the folder.
    EXPECT_TRUE(cfg.FileName.empty());
  }
  EXPECT_TRUE(Names().empty());

  // 204: an empty file, checked like any other.
  Config empty = Request("/empty", checksum::TypeMD5);
  // The test expects this MD5 to match the empty body, so a 204 with no content passes the check
  // and gives an empty file.
  empty.FileName = "empty.bin";
  empty.CheckSum = "d41d8cd98f00b204e9800998ecf8427e";
  Response r = Fetch(empty);
  ASSERT_FALSE(r.Error) << r.Error.message();
  EXPECT_EQ(testfiles::Content(dir_ + "/empty.bin"), "");
}

TEST_F(DownloadTest, TheStalledRestOfAFailureIsNotAwaited) {
  // The server thread writes 10 of the 1000 announced bytes, then blocks on the gate for up to 30
  // seconds.
  testhttp::Gate stalled;
  server_.Routes().Get("/stalled", [stalled](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content_provider(1000, "application/octet-stream",
                             [stalled](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write("0123456789", 10);
                               stalled.Wait(std::chrono::seconds(30));
                               return false;
                             });
  });
  server_.Start();
  // Shortens how long the client keeps reading the rest of a failed response's body before it
  // drops it.
  auto drain = chttp::drainTime.override([] { return std::chrono::milliseconds(100); });
  Config cfg = Request("/stalled");
  cfg.FileName = "f.bin";
  const auto started = std::chrono::steady_clock::now();
  Response r = Fetch(cfg);
  // Far below the request's deadline of a minute: the rest is left once the drain time is up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Opened only after the timing check, so the gate cannot be what let the fetch return, and the
  // server thread can then finish.
  stalled.Open();
  EXPECT_EQ(r.ErrorCode, kHandleResponseFailed);
  EXPECT_EQ(r.Error.message(), "Failed to download. StatusCode 404");
  EXPECT_TRUE(Names().empty());
}

TEST_F(DownloadTest, HeadersGoOnEveryHop) {
  Serve("/f.bin", kBody);
  Redirect("/start", "/f.bin");
  server_.Start();
  Config cfg = Request("/start");
  cfg.FileName = "f.bin";
  // The redirect policy must set this header again on the redirected request, so both hops carry
  // it.
  cfg.Header = {{"x-agent-id", "42"}};
  ASSERT_FALSE(Fetch(cfg).Error);
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // Both the /start request and the /f.bin request it redirects to.
  EXPECT_EQ(seen[0].Header("X-Agent-Id"), "42");
  EXPECT_EQ(seen[1].Header("X-Agent-Id"), "42");
}

TEST_F(DownloadTest, ProxyRefusalThenDirect) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    testhttp::LoopbackServer target(tls);
    std::atomic<int> served{0};
    target.Routes().Get("/f.bin", [&](const httplib::Request&, httplib::Response& res) {
      ++served;
      res.set_content(kBody, "application/octet-stream");
    });
    target.Start();
    testhttp::RecordingProxy proxy;
    // The proxy refuses every request for lack of credentials; the downloader treats that as a
    // proxy error and tries once more without the proxy.
    proxy.AlwaysDemandCredentials();
    Config cfg = Request("/");
    cfg.URL = target.URL("/f.bin");
    cfg.FileName = tls ? "s.bin" : "p.bin";
    cfg.CheckSumType = checksum::TypeSHA256;
    cfg.CheckSum = kBodySHA256;
    Response r = Fetch(cfg, ThroughProxy(proxy));
    ASSERT_FALSE(r.Error) << r.Error.message();
    EXPECT_EQ(testfiles::Content(dir_ + "/" + cfg.FileName), kBody);
    // Exactly one proxied attempt: a CONNECT tunnel for https, a forwarded GET for plain http; the
    // target is reached only by the direct retry.
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].Method, tls ? "CONNECT" : "GET");
    EXPECT_EQ(served, 1);
  }
}

// Both the proxy and the target are refused; the reported error is the direct attempt's, so the
// proxy's own connect failure must not show in the text.
TEST_F(DownloadTest, ProxyUnreachableAndTheDirectTryFailsToo) {
  webClient::ClientConfig settings = Settings();
  settings.ProxySetting =
      webClient::ProxySetting{"127.0.0.1", testhttp::ClosedPort(), "", std::string(), "http"};
  Config cfg = Request("/");
  cfg.URL = Refused();
  Response r = Fetch(cfg, settings);
  EXPECT_EQ(r.ErrorCode, kWithoutProxyRequestExecutionFailed);
  EXPECT_THAT(r.Error.message(), HasSubstr("connection refused"));
  EXPECT_THAT(r.Error.message(), Not(HasSubstr("proxyconnect")));  // the direct try's error
}

TEST_F(DownloadTest, MirrorsTable) {
  Serve("/ok", kBody);
  Serve("/other", kBody);
  Serve("/missing", "", 404);
  server_.Start();
  // Refused addresses never reach the server, so they add no paths to a case's expectations.
  const std::string refused = Refused();
  // Expected sleeps are the gaps between tries of one mirror, so three tries of /missing sleep
  // twice; the table expects MirrorFailure only when every mirror failed to connect and the own
  // address then succeeded.
  struct Case {
    std::string name;
    std::vector<std::string> mirrors;  // paths on the server, or a refused address
    std::int64_t retries;
    std::string own;
    std::string code;
    bool mirrorFailure;
    std::vector<std::string> paths;
    int sleeps;
    std::string urlAfter;  // "" means the caller's own address
  } cases[] = {
      {"an unreachable mirror gives way to the next",
       {refused, "/other"},
       0,
       "/ok",
       "",
       false,
       {"/other"},
       0,
       "/other"},
      {"a retryable status is tried again, then the own address",
       {"/missing"},
       3,
       "/ok",
       "",
       false,
       {"/missing", "/missing", "/missing", "/ok"},
       2,
       ""},
      {"every mirror unreachable", {refused, refused}, 1, "/ok", "", true, {"/ok"}, 0, ""},
      {"every mirror unreachable and the own address fails",
       {refused},
       1,
       "/missing",
       kHandleResponseFailed,
       false,
       {"/missing"},
       0,
       ""},
      {"a negative count tries no mirror", {"/other"}, -1, "/ok", "", false, {"/ok"}, 0, ""},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sleeps = 0;
    // Replaces real waiting; every delay must be the configured 3 seconds.
    auto sleep = base::Sleep.override([&](std::chrono::nanoseconds d) {
      EXPECT_EQ(d, std::chrono::seconds(3));
      ++sleeps;
    });
    Config cfg = Request(c.own, checksum::TypeSHA256);
    cfg.CheckSum = kBodySHA256;
    cfg.FileName = "m.bin";
    cfg.DownloadRetryCount = c.retries;
    cfg.DownloadRetryDelay = std::chrono::seconds(3);
    for (const auto& m : c.mirrors) {
      // Server paths become full addresses; the refused address is used as it is.
      cfg.MirrorSites.push_back({m.starts_with("/") ? server_.URL(m) : m});
    }
    Response r = Fetch(cfg);
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_EQ(r.MirrorFailure, c.mirrorFailure);
    EXPECT_EQ(static_cast<bool>(r.MirrorFailureError), c.mirrorFailure);
    std::vector<std::string> paths = Paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + seen, paths.end()), c.paths);
    seen = paths.size();
    EXPECT_EQ(sleeps, c.sleeps);
    // After a mirror succeeds the config keeps the mirror's address; otherwise the own address is
    // restored.
    EXPECT_EQ(cfg.URL, server_.URL(c.urlAfter.empty() ? c.own : c.urlAfter));
    // The request's own address goes along to the mirrors; a try at the own address copies
    // the request back as it was, headers included.
    if (c.urlAfter.empty()) {
      EXPECT_FALSE(cfg.Header.present());
    } else {
      EXPECT_EQ(cfg.Header.entries().at("url"), server_.URL(c.own));
    }
  }
  // The server's first request in this test is the mirror /other from the first case, so mirror
  // requests are expected to carry the checksum type and value as headers.
  auto first = server_.Requests().front();
  EXPECT_EQ(first.Header("Checksumtype"), "SHA256");
  EXPECT_EQ(first.Header("Checksumvalue"), kBodySHA256);
}

TEST_F(DownloadTest, AnExistingFileSurvivesAFailedDownload) {
  Serve("/f.bin", kBody);
  server_.Routes().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes but stops after 14, so the body arrives cut short.
    res.set_content_provider(1000, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("only the start", 14);
                               return false;  // the connection drops
                             });
  });
  server_.Start();
  // A file holding "old" with mode 0640 sits where both failing downloads would be written.
  const std::string kept = testfiles::Write(dir_ + "/f.bin", "old", 0640);
  for (const std::string path : {"/f.bin", "/cut"}) {
    SCOPED_TRACE(path);
    Config cfg = Request(path, checksum::TypeMD5);
    cfg.FileName = "f.bin";
    // The wrong digest makes the full /f.bin download fail its check, while /cut fails before any
    // check is made.
    cfg.CheckSum = std::string(32, '0');
    Response r = Fetch(cfg);
    EXPECT_EQ(r.ErrorCode, path == "/cut" ? kHandleResponseFailed : kChecksumValidationFailed);
    // Even on failure, the reported destination is the existing file's path.
    EXPECT_EQ(r.Destination, kept);
    EXPECT_EQ(testfiles::Content(kept), "old");
    EXPECT_EQ(Names(), std::vector<std::string>{"f.bin"});
  }
  // A good download replaces it and keeps its mode.
  Config good = Request("/f.bin", checksum::TypeMD5);
  good.FileName = "f.bin";
  good.CheckSum = kBodyMD5;
  ASSERT_FALSE(Fetch(good).Error);
  EXPECT_EQ(testfiles::Content(kept), kBody);
  // The replacement takes the existing file's 0640, not the 0644 the mask would give a new file.
  EXPECT_EQ(testfiles::Mode(kept), 0640u);
}

TEST_F(DownloadTest, ALinkAtTheDestinationIsReplacedNotWrittenThrough) {
  Serve("/f.bin", kBody);
  server_.Start();
  const std::string outside = testfiles::Write(dir_ + "-outside", "precious", 0600);
  // The destination is a link to a file outside the folder; writing through the link would change
  // that file.
  fs::create_symlink(outside, dir_ + "/f.bin");
  Config cfg = Request("/f.bin");
  cfg.FileName = "f.bin";
  ASSERT_FALSE(Fetch(cfg).Error);
  EXPECT_FALSE(fs::is_symlink(dir_ + "/f.bin"));
  EXPECT_EQ(testfiles::Content(dir_ + "/f.bin"), kBody);
  // Putting the new file in place replaces the link itself, so the link's target keeps its
  // content.
  EXPECT_EQ(testfiles::Content(outside), "precious");
  fs::remove(outside);
}

}  // namespace
}  // namespace common::downloader::http

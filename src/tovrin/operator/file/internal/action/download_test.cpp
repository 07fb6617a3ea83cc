/*
 * Tests the file download actions against fakes and a loopback server. The DownloadActionTest
 * fixture installs a recording logger, a fresh configuration, the service base address, agent
 * version, test RSA key and crypto manager. Its TearDown clears all of these, along with any
 * environment variables a test registered. File fetches go to FakeDownloader through an override
 * of the newDownloader hook, which records client types, settings and requests in DownloadCalls.
 * Value fetches in ValueFetchTest go through WatchedCommunication, which forwards to the real
 * request service and wraps each response body to record whether it was closed. Proxy variables
 * from the environment are overridden to nothing.
 */
#include "src/tovrin/operator/file/internal/action/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/strings.h"
#include "common/communication/http/client/client.h"
#include "common/cryptomgr/cryptomgr.h"
#include "common/runtime/logger/recording.h"
#include "src/config/config.h"
#include "src/tovrin/operator/file/internal/action/action.h"
#include "src/util/globals.h"
#include "tests/support/httpservers.h"
#include "tests/support/loggerswap.h"
#include "tests/support/rsakeys.h"
#include "tests/support/watchedbody.h"

namespace tovrin::operators::file::action {
namespace {

namespace base = common::base;
namespace downloader = common::downloader;
namespace http = common::communication::http;
namespace protocol = common::plugin::protocol;
namespace webClient = common::webClient;
using common::runtime::logger::RecordingLog;
using ::testing::HasSubstr;
using ::testing::Not;
using tovrin::manifest::Operation;

// The base address is only compared as text; no request is sent to it.
constexpr char kBase[] = "http://platform.invalid:8443/svc";
constexpr char kEndpoint[] = "E1";

// A downloader that keeps what it was asked for and answers as told.
struct DownloadCalls {
  std::vector<webClient::ClientType> types;
  std::vector<webClient::ClientConfig> settings;
  std::vector<downloader::Config> requests;
  // Returned for every request; a default Response has no Error, so downloads succeed unless a
  // test sets one.
  downloader::Response answer;
};

class FakeDownloader : public downloader::Service {
 public:
  explicit FakeDownloader(DownloadCalls& calls) : calls_(calls) {}
  // The request is copied before answering, so a test can inspect it after DownloadFile returns.
  downloader::Response Download(downloader::Config& cfg) override {
    calls_.requests.push_back(cfg);
    return calls_.answer;
  }

 private:
  // A reference, so the DownloadCalls must outlive every fake made from it.
  DownloadCalls& calls_;
};

// The real request service, with a record of each call and of whether its body was closed.
class WatchedCommunication : public communication::Communication {
 public:
  struct Call {
    std::string method, url, txid, body;
    std::optional<webClient::ProxySetting> proxy;
    // Shared with the WatchedBody, which sets it on close, so the record outlives the response.
    std::shared_ptr<bool> closed;
  };
  std::vector<Call> calls;

  Result<http::ResponsePtr> CreateAndExecuteRequest(
      std::string_view method, std::string_view url, std::string_view txid, std::string_view body,
      const protocol::Headers& headers,
      const std::optional<webClient::ProxySetting>& proxy) override {
    // The call is recorded before forwarding, so a request that fails still appears in calls.
    calls.push_back({std::string(method), std::string(url), std::string(txid), std::string(body),
                     proxy, std::make_shared<bool>(false)});
    // Made on first use, so that it holds the logger the test installed, not the one of the
    // moment the fixture was built.
    if (!real_) real_ = newCommunicationImpl();
    auto resp = real_->CreateAndExecuteRequest(method, url, txid, body, headers, proxy);
    // Only a real response gets its body wrapped; errors and empty responses pass through
    // untouched.
    if (resp && *resp) {
      (*resp)->Body =
          std::make_unique<testhttp::WatchedBody>(std::move((*resp)->Body), calls.back().closed);
    }
    return resp;
  }

 private:
  std::shared_ptr<communication::Communication> real_;
};

class DownloadActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Routes util::processLogger to log_ until logSwap_ is reset in TearDown.
    logSwap_.emplace(util::processLogger, log_);
    config::loadedConfig = model::Config();
    util::serviceBaseURLArg = kBase;
    util::agentVersionArg = "3.4.5";
    util::privateKeyArg = testkeys::Keys::Get().privatePem;
    // Signing in getHeader needs both this manager and the key argument; the failure cases take
    // one or the other away.
    util::cryptoManager =
        common::cryptomgr::GetRSA(std::make_shared<const common::cryptomgr::Config>(
            common::cryptomgr::Config{testkeys::Keys::kPass}));
  }
  void TearDown() override {
    logSwap_.reset();
    config::loadedConfig.reset();
    util::serviceBaseURLArg.clear();
    util::agentVersionArg.clear();
    util::privateKeyArg.clear();
    util::proxySettingArg.clear();
    util::cryptoManager.reset();
    // Variables registered through variable() are removed, so a value set by one test never leaks
    // into the next.
    for (const std::string& name : variables_) ::unsetenv(name.c_str());
  }

  // A variable that the test may set; removed again when the test ends.
  std::string variable(const std::string& name) {
    // Registered and unset before use, so a leftover value from an earlier run cannot pass for a
    // fresh one.
    variables_.push_back(name);
    ::unsetenv(name.c_str());
    return name;
  }
  static std::optional<std::string> env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // nullopt tells an unset variable apart from one set to an empty string.
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  base::Hook<std::unique_ptr<downloader::Service>(webClient::ClientType,
                                                  const webClient::ClientConfig&)>::Override
  fakeDownloads(DownloadCalls& calls) {
    // Each downloader created records the client type and settings it was made with; its requests
    // are then recorded by the fake.
    return newDownloader.override(
        [&calls](webClient::ClientType type, const webClient::ClientConfig& settings) {
          calls.types.push_back(type);
          calls.settings.push_back(settings);
          return std::make_unique<FakeDownloader>(calls);
        });
  }

  // The signature expected for the test key over the empty payload that getHeader signs.
  const std::string& signature() const { return testkeys::Keys::Get().expectedSig; }

  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  // The machine's proxy variables must not steer a request.
  base::Hook<http::client::ProxyEnvironment()>::Override noEnvironmentProxy_ =
      http::client::proxyEnvironment.override([] { return http::client::ProxyEnvironment{}; });

 private:
  std::optional<testlog::LoggerSwap> logSwap_;
  std::vector<std::string> variables_;
};

// Each case sets only the fields it tests; an empty webFunctionURL keeps the configuration's
// default, which the expectations show as base plus
// "/webFunctions/endpoints/E1/providers/P/functions/N".
TEST_F(DownloadActionTest, Addresses) {
  struct Case {
    const char* name;
    std::string broker, url, provider, function, webFunctionURL;
    std::string want;  // or the error
    bool fails = false;
  } cases[] = {
      {"broker path, trimmed", " /agent/%s/config ", "", "", "", "",
       std::string(kBase) + "/agent/E1/config"},
      {"broker path before url", "/b/%s", "http://u/x", "P", "N", "", std::string(kBase) + "/b/E1"},
      {"url before the web function", "", "http://u/x?q=%41", "P", "N", "", "http://u/x?q=%41"},
      {"default web-function address", "", "", "P", "N", "",
       std::string(kBase) + "/webFunctions/endpoints/E1/providers/P/functions/N"},
      {"configured web-function address", "", "", "P", "N", "%s|%s|%s|%s",
       std::string(kBase) + "|E1|P|N"},
      {"values go in unescaped", "", "", "a b/c", "n?x=1", "",
       std::string(kBase) + "/webFunctions/endpoints/E1/providers/a b/c/functions/n?x=1"},
      {"provider alone", "", "", "P", "", "", "ErrInvalidWebFunction", true},
      {"name alone", "", "", "", "N", "", "ErrInvalidWebFunction", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Config cfg;
    // Only a non-empty address replaces the default one.
    if (!c.webFunctionURL.empty()) cfg.WebFunctionURL = c.webFunctionURL;
    Operation op;
    op.PellorBrokerPath = c.broker;
    op.URL = c.url;
    op.WebFunction.Provider = c.provider;
    op.WebFunction.Name = c.function;
    auto url = getURL(kEndpoint, cfg, op);
    if (c.fails) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message(), c.want);
    } else {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(*url, c.want);
    }
  }
  // A stray placeholder in a broker path is harmless: the address still comes out.
  Operation stray;
  // A %d with no argument and a trailing % are left to Sprintf; only the prefix up to the endpoint
  // is checked.
  stray.PellorBrokerPath = "/a/%s/%d%";
  auto url = getURL(kEndpoint, model::Config(), stray);
  ASSERT_TRUE(url);
  EXPECT_THAT(*url, ::testing::StartsWith(std::string(kBase) + "/a/E1/"));
}

TEST_F(DownloadActionTest, HeadersAndSignature) {
  auto headers = getHeader(kEndpoint);
  // Exactly five headers: endpoint, the two Accept headers, version and signature.
  EXPECT_EQ(headers.map().size(), 5u);
  EXPECT_EQ(headers.GetKeyValues("endpointID"), std::vector<std::string>{"E1"});
  EXPECT_EQ(headers.GetKeyValue("Accept-Encoding"), "*");
  EXPECT_EQ(headers.GetKeyValue("Accept"), "*/*");
  EXPECT_EQ(headers.GetKeyValue("Halvex-Agent-Version"), "3.4.5");
  EXPECT_EQ(headers.GetKeyValue("Halvex-Agent-Payload-Sign"), signature()) << "openssl's";

  // A signing failure is silent: the header goes out empty.
  struct {
    const char* name;
    bool manager;
    std::string key;
  } failures[] = {{"no manager", false, testkeys::Keys::Get().privatePem},
                  {"no key", true, ""},
                  {"a key that cannot be opened", true, testkeys::Keys::Get().unencryptedPem}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    if (!f.manager) util::cryptoManager.reset();
    util::privateKeyArg = f.key;
    auto h = getHeader(kEndpoint);
    EXPECT_EQ(h.GetKeyValues("Halvex-Agent-Payload-Sign"), std::vector<std::string>{""});
    EXPECT_EQ(h.map().size(), 5u);
  }
  // A signing failure leaves no log line.
  EXPECT_TRUE(log_->lines().empty());
}

// fetches counts how often the newCommunication hook is asked for a request service, once per
// value fetch.
TEST_F(DownloadActionTest, Dispatch) {
  struct Case {
    const char* action;
    std::string webFunctionPath;
    int downloads, fetches;
    const char* error;
  } cases[] = {
      {"Download", "", 1, 0, ""},
      {"WebFunction", "tools", 1, 0, ""},
      {"WebFunction", "", 0, 1, ""},
      {"download", "", 0, 0, "ErrUnsupportedDownloadLocation"},
      {"Execute", "", 0, 0, "ErrUnsupportedDownloadLocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.webFunctionPath);
    DownloadCalls calls;
    auto downloads = fakeDownloads(calls);
    int fetches = 0;
    auto comm = newCommunication.override([&] {
      ++fetches;
      return std::make_shared<WatchedCommunication>();
    });
    Operation op;
    op.Action = c.action;
    op.URL = "http://127.0.0.1:1/v";  // nothing listens there
    op.WebFunction.InstallationPath = c.webFunctionPath;
    Error err = DownloadAction("tx", kEndpoint, op);
    EXPECT_EQ(static_cast<int>(calls.requests.size()), c.downloads);
    EXPECT_EQ(fetches, c.fetches);
    // Only refused actions and file downloads have their error checked; the value fetch to port 1
    // is counted but its outcome is not asserted.
    if (*c.error) {
      EXPECT_EQ(err.message(), c.error);
    } else if (c.downloads) {
      EXPECT_FALSE(err) << err.message();
    }
  }
}

// Traces how DownloadFile fills the downloader request. The expected folders show the base
// directory as "..", so an empty installation path with web-function path "tools/bin" gives
// "../tools/bin", and an explicit path wins over "ignored".
TEST_F(DownloadActionTest, WhatTheDownloaderIsAskedFor) {
  struct Case {
    std::string installationPath, webFunctionPath, hashType;
    std::string wantFolder;
    const common::checksum::Type& wantKind;
  } cases[] = {
      {"apps/x", "ignored", "SHA256", "apps/x", common::checksum::TypeSHA256},
      {"../apps/dl/", "", " sha1 ", "../apps/dl/", common::checksum::TypeSHA1},
      {"", "", "md5", "..", common::checksum::TypeMD5},
      {"", "tools/bin", "crc32", "../tools/bin", common::checksum::TypeNone},
      {"", "../../x", "", "../../../x", common::checksum::TypeNone},
  };
  // A non-default dial timeout makes the settings comparison show that the configuration's
  // download section is what gets passed on.
  config::loadedConfig->Download.DialTimeoutSecond = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installationPath + "|" + c.webFunctionPath);
    DownloadCalls calls;
    auto downloads = fakeDownloads(calls);
    Operation op;
    op.Action = "Download";
    op.Name = "tool.bin";
    op.URL = "https://files.invalid/tool.bin";
    op.FileHash = "abc123";
    op.FileHashType = c.hashType;
    op.InstallationPath = c.installationPath;
    op.WebFunction.InstallationPath = c.webFunctionPath;
    ASSERT_FALSE(DownloadFile("tx", kEndpoint, op));
    ASSERT_EQ(calls.requests.size(), 1u);
    EXPECT_EQ(calls.types, std::vector<webClient::ClientType>{webClient::ClientTypeTLS});
    EXPECT_EQ(calls.settings.at(0), config::loadedConfig->Download);
    const downloader::Config& r = calls.requests[0];
    EXPECT_EQ(r.URL, op.URL);
    EXPECT_EQ(r.FileName, "tool.bin");
    EXPECT_EQ(r.DownloadLocation, c.wantFolder);
    EXPECT_EQ(r.CheckSum, "abc123");
    // Hash type names match whatever their letter case and surrounding spaces, as " sha1 " shows;
    // crc32 or an empty name gives no checksum kind.
    EXPECT_EQ(r.CheckSumType, c.wantKind);
    // One value per header, with names as getHeader set them.
    EXPECT_EQ(r.Header.entries(),
              (downloader::Header::Map{{"Accept", "*/*"},
                                       {"Accept-Encoding", "*"},
                                       {"Halvex-Agent-Payload-Sign", signature()},
                                       {"Halvex-Agent-Version", "3.4.5"},
                                       {"endpointID", "E1"}}));
    // DownloadFile drops its transaction id and sets no mirrors or retries.
    EXPECT_EQ(r.TransactionID, "");
    EXPECT_TRUE(r.MirrorSites.empty());
    EXPECT_EQ(r.DownloadRetryCount, 0);
    EXPECT_FALSE(r.RetryableStatuses);
  }

  // No address: nothing is asked for.
  DownloadCalls calls;
  auto downloads = fakeDownloads(calls);
  Operation none;
  none.Action = "WebFunction";
  none.WebFunction.InstallationPath = "x";
  none.WebFunction.Provider = "P";
  // A web function with a provider but no name has no address, so the downloader is never asked.
  EXPECT_EQ(DownloadFile("tx", kEndpoint, none).message(),
            "ErrFailedToGetRequestURL: ErrInvalidWebFunction");
  EXPECT_TRUE(calls.requests.empty());
}

// Every case gives the same downloader error text, so only the class prefix changes with the code.
TEST_F(DownloadActionTest, FailedDownloadsAreClassified) {
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"ErrClientOffline", "Network | Connection"},
      {"RequestCreationFailed", "Network | Connection"},
      {"RequestExecutionFailed", "Network | Connection"},
      {"WithoutProxyRequestExecutionFailed", "Network | Proxy"},
      {"FileReadingFailed", "FileSystem | FileNotFound"},
      {"ChecksumValidationFailed", "Download | ChecksumValidationFailed"},
      {"HandleResponseFailed", "Internal | Operational"},
      {"", "Internal | Operational"},
  };
  Operation op;
  op.Action = "Download";
  op.URL = "http://127.0.0.1:1/f";
  op.Name = "f";
  op.InstallationPath = "dl";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    DownloadCalls calls;
    calls.answer.Error = Error::New("Checksum validation failed");
    calls.answer.ErrorCode = c.code;
    auto downloads = fakeDownloads(calls);
    const std::string msg = DownloadFile("tx", kEndpoint, op).message();
    ASSERT_EQ(calls.requests.size(), 1u);
    // The expected message is built from the recorded request with the same %+v formatting.
    EXPECT_EQ(msg, base::Sprintf("%s | Unable to Download file for configuration : %+v with "
                                 "error : Checksum validation failed",
                                 c.want, calls.requests[0]));
    // The signature header shows up masked in the formatted request, and the real signature
    // appears nowhere.
    EXPECT_THAT(msg, HasSubstr("Halvex-Agent-Payload-Sign:********"));
    EXPECT_THAT(msg, Not(HasSubstr(signature())));
  }
}

TEST_F(DownloadActionTest, ProxySettingOfTheCommandLine) {
  const std::string password = "pw-9f3k";
  // want is the setting returned; line is the start of the single error line, empty when nothing
  // should be logged. Every failing case feeds in the password, and the log must not repeat it.
  struct Case {
    const char* name;
    std::string arg;
    std::optional<webClient::ProxySetting> want;
    std::string line;
  } cases[] = {
      {"empty", "", std::nullopt, ""},
      {"not Base64", "eyJJUCI6IjEwLjAuMC4xIn0", std::nullopt,
       "ErrAgentProxy Failed to decrypt base64 proxy setting with err: illegal base64 data"},
      {"not JSON", base::Base64Encode("{\"Password\":\"" + password + "\""), std::nullopt,
       "ErrAgentProxy Failed to Unmarshal Proxy Details with err: not a valid JSON document"},
      {"Port as text", base::Base64Encode("{\"Port\":\"3128\",\"Password\":\"" + password + "\"}"),
       std::nullopt,
       "ErrAgentProxy Failed to Unmarshal Proxy Details with err: json: cannot unmarshal string "
       "into a value of type int"},
      {"keys in any letter case",
       base::Base64Encode("{\"ip\":\"10.0.0.1\",\"PORT\":3128,\"userName\":\"u\",\"password\":\"" +
                          password + "\",\"protocol\":\"https\"}"),
       webClient::ProxySetting{"10.0.0.1", 3128, "u", password, "https"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log per case, so each case sees only its own line.
    log_ = std::make_shared<RecordingLog>();
    util::processLogger = log_;
    util::proxySettingArg = c.arg;
    EXPECT_EQ(GetProxySetting("tx"), c.want);
    auto lines = log_->lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, common::runtime::logger::Level::Error);
      EXPECT_THAT(lines[0].message, ::testing::StartsWith(c.line));
      EXPECT_THAT(lines[0].message, Not(HasSubstr(password)));
    }
  }
}

// Value fetches against a loopback server, through the real request service.
class ValueFetchTest : public DownloadActionTest {
 protected:
  // Routes cover plain text, raw bytes for Base64, a 204, a NUL inside the body, an oversize body,
  // and two bodies sized around the limit for the four-letter name BIGV.
  void SetUp() override {
    DownloadActionTest::SetUp();
    auto answer = [](int status, std::string body) {
      return [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/octet-stream");
      };
    };
    server_.Routes().Get("/plain", answer(200, "{\"dir\":\"fromweb\"}"));
    server_.Routes().Get("/webFunctions/endpoints/E1/providers/Prov/functions/Fn",
                         answer(200, "{\"dir\":\"fromweb\"}"));
    server_.Routes().Get("/binary", answer(200, std::string("\x01\xff=a", 4)));
    server_.Routes().Get("/nothing", answer(204, ""));
    server_.Routes().Get("/nul", answer(200, std::string("ab\0cd", 5)));
    server_.Routes().Get("/huge", answer(200, std::string(300 * 1024, 'h')));
    // 131072 - 2 - 4 = 131066 bytes: with "BIGV=" and the terminating NUL the environment string
    // is exactly 131072, the most allowed, while /onemore is one byte over.
    server_.Routes().Get("/fits", answer(200, std::string(128 * 1024 - 2 - 4, 'f')));
    server_.Routes().Get("/onemore", answer(200, std::string(128 * 1024 - 2 - 4 + 1, 'f')));
    // Promises 1000 bytes but sends 10 and then stops, so the client's body read fails partway.
    server_.Routes().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "text/plain",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write("0123456789", 10);
                                 return true;
                               });
    });
    server_.Start();
  }

  // Builds a WebFunction operation with an explicit url and no installation folder, the shape that
  // DownloadMeta handles.
  Operation fetch(const std::string& path, const std::string& name,
                  const std::string& valueAs = "") {
    Operation op;
    op.Action = "WebFunction";
    op.URL = server_.URL(path);
    op.WebFunction.EnvironmentVariable = name;
    op.WebFunction.ValueAs = valueAs;
    return op;
  }

  testhttp::LoopbackServer server_;
  // One request service for the fixture; tests clear its calls between fetches.
  WatchedCommunication comm_;
};

TEST_F(ValueFetchTest, ValuesAndRefusals) {
  struct Case {
    const char* path;
    std::string name, valueAs;
    std::optional<std::string> want;  // the variable afterwards
    std::string error;                // the start of the error
  } cases[] = {
      {"/plain", "TOVRIN_T_PLAIN", "", "{\"dir\":\"fromweb\"}", ""},
      {"/binary", "TOVRIN_T_B64", "Base64", "Af89YQ==", ""},
      {"/binary", "TOVRIN_T_RAW", "base64", std::string("\x01\xff=a", 4), ""},
      {"/nothing", "TOVRIN_T_204", "", std::nullopt,
       "ErrRequestStatusNotOk: &{Status:204 No Content StatusCode:204 "},
      {"/plain", "", "", std::nullopt, "ErrFailedSetEnv: setenv: invalid argument"},
      {"/plain", "A=B", "", std::nullopt, "ErrFailedSetEnv: setenv: invalid argument"},
      {"/nul", "TOVRIN_T_NUL", "", std::nullopt, "ErrFailedSetEnv: the value holds a NUL byte"},
      {"/huge", "TOVRIN_T_HUGE", "", std::nullopt,
       "ErrFailedSetEnv: the value is too long for an environment variable"},
      {"/fits", "BIGV", "", std::string(128 * 1024 - 2 - 4, 'f'), ""},
      {"/onemore", "BIGV", "", std::nullopt,
       "ErrFailedSetEnv: the value is too long for an environment variable"},
      {"/cut", "TOVRIN_T_CUT", "", std::nullopt, "ErrReadingRequestBody: "},
      {"/missing", "TOVRIN_T_404", "", std::nullopt, "ErrRequestStatusNotOk: &{Status:404 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.name);
    // Registering the name unsets it first, so env afterwards shows only what this fetch did.
    std::string name = variable(c.name);
    comm_.calls.clear();
    Error err = DownloadMeta("tx-7", kEndpoint, comm_, fetch(c.path, name, c.valueAs));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_THAT(err.message(), ::testing::StartsWith(c.error));
      EXPECT_THAT(err.message(), Not(HasSubstr(signature())));
    }
    // An empty name or one holding '=' cannot be looked up, so for those only the error is
    // checked.
    if (!name.empty() && name.find('=') == std::string::npos) {
      EXPECT_EQ(env(name), c.want);
    }
    // Exactly one request per case, even when the value is refused after it was read.
    ASSERT_EQ(comm_.calls.size(), 1u);
    EXPECT_TRUE(*comm_.calls[0].closed) << "the body is closed on every way out";
  }
}

// With the url cleared, the address comes from provider and name on the default web-function
// address, here pointed at the loopback server.
TEST_F(ValueFetchTest, TheRequest) {
  std::string name = variable("TOVRIN_T_REQ");
  Operation op = fetch("", name);
  op.URL.clear();
  op.WebFunction.Provider = "Prov";
  op.WebFunction.Name = "Fn";
  util::serviceBaseURLArg = server_.URL("");
  // A proxy that cannot be read is only logged; the fetch goes on without it.
  util::proxySettingArg = "%%%";
  ASSERT_FALSE(DownloadMeta("tx-7", kEndpoint, comm_, op));
  EXPECT_EQ(env(name), "{\"dir\":\"fromweb\"}");

  ASSERT_EQ(comm_.calls.size(), 1u);
  const auto& call = comm_.calls[0];
  EXPECT_EQ(call.method, "GET");
  EXPECT_EQ(call.txid, "tx-7");
  EXPECT_EQ(call.body, "");
  // The unreadable proxy was dropped, so the request carried none.
  EXPECT_EQ(call.proxy, std::nullopt);
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Target, "/webFunctions/endpoints/E1/providers/Prov/functions/Fn");
  EXPECT_EQ(seen[0].Header("Endpointid"), "E1");
  EXPECT_EQ(seen[0].Header("Accept-Encoding"), "*");
  EXPECT_EQ(seen[0].Header("Accept"), "*/*");
  EXPECT_EQ(seen[0].Header("Halvex-Agent-Version"), "3.4.5");
  EXPECT_EQ(seen[0].Header("Halvex-Agent-Payload-Sign"), signature());
  // getHeader does not set this header, so the request service adds it.
  EXPECT_EQ(seen[0].Header("Halvex-Agent-Os"), "linux");
  EXPECT_THAT(log_->messages(),
              testing::Contains(HasSubstr("Failed to decrypt base64 proxy setting")));

  // The decoded proxy is handed on; a refused connection to it leaves the direct try.
  util::proxySettingArg = base::Base64Encode(base::Sprintf(
      R"({"IP":"127.0.0.1","Port":%d,"UserName":"u","Password":"pw-x1","Protocol":"http"})",
      testhttp::ClosedPort()));
  comm_.calls.clear();
  ASSERT_FALSE(DownloadMeta("tx-7", kEndpoint, comm_, op));
  ASSERT_EQ(comm_.calls.size(), 1u);
  ASSERT_TRUE(comm_.calls[0].proxy);
  // Password is optional in the setting; here it comes from the decoded argument.
  EXPECT_EQ(comm_.calls[0].proxy->Password.value(), "pw-x1");
  // The request service's Debug lines reach the test's log, so the check below sees them.
  EXPECT_THAT(log_->messages(),
              testing::Contains(::testing::StartsWith("Request Without-Proxy: ")));
  EXPECT_THAT(log_->messages(),
              testing::Contains(::testing::StartsWith("Request with proxy failed with error: ")));
  // No log line, Debug lines included, may carry the proxy password or the signature.
  for (const std::string& line : log_->messages()) {
    EXPECT_THAT(line, Not(HasSubstr("pw-x1")));
    EXPECT_THAT(line, Not(HasSubstr(signature())));
  }
}

// A closed port fails the request itself before any status is seen, and the variable stays unset.
TEST_F(ValueFetchTest, UnreachableAddress) {
  Operation op = fetch("", variable("TOVRIN_T_DEAD"));
  op.URL = base::Sprintf("http://127.0.0.1:%d/v", testhttp::ClosedPort());
  EXPECT_THAT(DownloadMeta("tx", kEndpoint, comm_, op).message(),
              ::testing::StartsWith("ErrFailedToExecuteRequestURL: "));
  EXPECT_EQ(env("TOVRIN_T_DEAD"), std::nullopt);
  // Same name, but with no url, provider or name the address step fails before any request is
  // made.
  Operation none = fetch("", "TOVRIN_T_DEAD");
  none.URL.clear();
  EXPECT_EQ(DownloadMeta("tx", kEndpoint, comm_, none).message(),
            "ErrFailedToGetRequestURL: ErrInvalidWebFunction");
}

}  // namespace
}  // namespace tovrin::operators::file::action

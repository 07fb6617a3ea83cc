/*
 * Carries out the "Download" and "WebFunction" file actions. downloadAction picks the path by
 * action name. A file goes through DownloadFile to a downloader made by the newDownloader hook. A
 * value goes through DownloadMeta to a request service made by newCommunication. Both paths build
 * their address with getURL and their headers with getHeader, reading the current configuration
 * and the process-wide arguments in util. DownloadMeta reads the response body only up to the
 * longest value an environment variable can hold, then hands it to setVariable, which checks name,
 * NUL bytes and length before calling setenv.
 */
#include "src/tovrin/operator/file/internal/action/download.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/base/path.h"
#include "common/base/strings.h"
#include "common/checksum/checksum.h"
#include "common/downloader/http/http.h"
#include "common/json/bind.h"
#include "common/json/json.h"
#include "src/config/config.h"
#include "src/tovrin/operator/file/internal/action/action.h"
#include "src/util/globals.h"

namespace tovrin::operators::file::action {

namespace base = common::base;
namespace downloader = common::downloader;
namespace http = common::communication::http;
namespace protocol = common::plugin::protocol;
namespace webClient = common::webClient;
using tovrin::manifest::Operation;

namespace {

// Action names and the ValueAs choice are compared exactly, so "download" or "base64" do not
// match.
constexpr std::string_view kDownload = "Download";
constexpr std::string_view kWebFunction = "WebFunction";
constexpr std::string_view kBase64 = "Base64";

constexpr std::string_view kUnsupportedDownloadLocation = "ErrUnsupportedDownloadLocation";
constexpr std::string_view kInvalidWebFunction = "ErrInvalidWebFunction";
// These formats are filled by Error::Errorf; kUnableToDownload takes class, sub-class, the
// downloader request and its error, in that order.
constexpr std::string_view kFailedToGetRequestURL = "ErrFailedToGetRequestURL: %+v";
constexpr std::string_view kUnableToDownload =
    "%s | %s | Unable to Download file for configuration : %+v with error : %v";
constexpr std::string_view kFailedToExecuteRequestURL = "ErrFailedToExecuteRequestURL: %+v";
constexpr std::string_view kRequestStatusNotOk = "ErrRequestStatusNotOk: %+v";
constexpr std::string_view kReadingRequestBody = "ErrReadingRequestBody: %+v";
constexpr std::string_view kFailedSetEnv = "ErrFailedSetEnv: %+v";
constexpr std::string_view kAgentProxyCode = "ErrAgentProxy";
constexpr std::string_view kProxyNotBase64 = "Failed to decrypt base64 proxy setting with err: %v";
constexpr std::string_view kProxyNotJSON = "Failed to Unmarshal Proxy Details with err: %v";

// The longest environment string that a program start accepts, its terminating NUL included.
// A longer one would make every later installer start fail.
constexpr std::size_t kMaxEnvString = 128 * 1024;

// The class and sub-class of a failed download, by the downloader's code.
std::pair<std::string_view, std::string_view> classify(std::string_view code) {
  // Codes are compared as strings; anything not listed, an empty code included, falls to
  // Internal/Operational.
  if (code == "ErrClientOffline" || code == downloader::kRequestCreationFailed ||
      code == downloader::kRequestExecutionFailed) {
    return {"Network", "Connection"};
  }
  if (code == downloader::kWithoutProxyRequestExecutionFailed) return {"Network", "Proxy"};
  if (code == downloader::kFileReadingFailed) return {"FileSystem", "FileNotFound"};
  if (code == downloader::kChecksumValidationFailed) {
    return {"Download", "ChecksumValidationFailed"};
  }
  return {"Internal", "Operational"};
}

// Reads the body, at most limit bytes; the rest stays unread.
Result<std::string> readUpTo(http::Body& body, std::size_t limit) {
  std::string out;
  char buf[16 * 1024];
  // Each read asks for no more than what is left under limit, so out never grows past it; with
  // limit 131067 that is seven full 16 KiB reads, then one of 16379 bytes.
  while (out.size() < limit) {
    auto n = body.Read(buf, std::min(sizeof buf, limit - out.size()));
    // A read error is passed on and whatever was read so far is dropped.
    if (!n) return std::unexpected(n.error());
    // A zero-byte read is the end of the body.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Sets name=value in this process's environment, whole or not at all.
Error setVariable(const std::string& name, const std::string& value) {
  // The two-character set makes find_first_of look for both '=' and NUL, so an empty name or one
  // holding either is refused before setenv sees it.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
    return Error::New("setenv: invalid argument");
  }
  if (value.find('\0') != std::string::npos) {
    return Error::New("the value holds a NUL byte, which an environment variable cannot");
  }
  // Counts name, '=', value and the terminating NUL: with name "BIGV", a 131066-byte value totals
  // exactly 131072 and passes, while one byte more is refused.
  if (name.size() + 1 + value.size() + 1 > kMaxEnvString) {
    return Error::New("the value is too long for an environment variable");
  }
  // The third argument 1 replaces any value the variable already has.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return Error::New("setenv: " + base::ErrnoText(errno));
  }
  return Error();
}

}  // namespace

Error downloadAction(const std::string& txid, const std::string& endpointID, const Operation& op) {
  // A WebFunction with its own installation folder is a file fetch; without one, its value goes to
  // an environment variable through a request service made fresh for each call.
  if (op.Action == kDownload) return DownloadFile(txid, endpointID, op);
  if (op.Action == kWebFunction) {
    if (!op.WebFunction.InstallationPath.empty()) return DownloadFile(txid, endpointID, op);
    return DownloadMeta(txid, endpointID, *newCommunication(), op);
  }
  // Any other action name, including one that differs only in letter case, is refused.
  return Error::New(std::string(kUnsupportedDownloadLocation));
}

protocol::Headers getHeader(const std::string& endpointID) {
  std::string signature;
  // The payload signed is empty; without a crypto manager, or when signing yields nothing, the
  // header is still sent with an empty value.
  if (util::cryptoManager) signature = util::cryptoManager->SignData("", util::privateKeyArg).first;
  protocol::Headers h;
  h.SetKeyValue("endpointID", endpointID);
  h.SetKeyValue("Accept-Encoding", "*");
  h.SetKeyValue("Accept", "*/*");
  h.SetKeyValue("Halvex-Agent-Version", util::agentVersionArg);
  h.SetKeyValue("Halvex-Agent-Payload-Sign", std::move(signature));
  return h;
}

Result<std::string> getURL(const std::string& endpointID, const model::Config& cfg,
                           const Operation& op) {
  // Precedence is broker path, then the operation's url, then the web-function address; the url is
  // returned as written, with no placeholder filled.
  if (!op.PellorBrokerPath.empty()) {
    // The trimmed broker path gets endpointID in its placeholder, is appended to the service base
    // address and trimmed again, so " /agent/%s/config " becomes the base plus "/agent/E1/config".
    std::string path = base::Sprintf(base::TrimSpace(op.PellorBrokerPath), endpointID);
    return std::string(base::TrimSpace(util::serviceBaseURLArg + path));
  }
  if (!op.URL.empty()) return op.URL;
  const auto& wf = op.WebFunction;
  // Provider and name are both needed; either one alone is an error.
  if (!wf.Provider.empty() && !wf.Name.empty()) {
    return base::Sprintf(cfg.WebFunctionURL, util::serviceBaseURLArg, endpointID, wf.Provider,
                         wf.Name);
  }
  return std::unexpected(Error::New(std::string(kInvalidWebFunction)));
}

// The transaction id is unnamed and unused, so the downloader request carries none.
Error DownloadFile(const std::string&, const std::string& endpointID, const Operation& op) {
  const protocol::Headers headers = getHeader(endpointID);
  const model::Config cfg = config::CurrentConfig();
  auto url = getURL(endpointID, cfg, op);
  if (!url) return Error::Errorf(kFailedToGetRequestURL, url.error());

  downloader::Config request;
  request.URL = *url;
  request.FileName = op.Name;
  // An explicit installation path is used as given; otherwise the web-function path is joined onto
  // the base directory.
  request.DownloadLocation =
      !op.InstallationPath.empty()
          ? op.InstallationPath
          : base::path::Join(util::baseDirectory, op.WebFunction.InstallationPath);
  request.CheckSum = op.FileHash;
  request.CheckSumType = common::checksum::GetType(op.FileHashType);
  // The downloader's header takes only the first value of each key; getHeader sets one value per
  // key.
  for (const auto& [key, values] : headers.map()) {
    request.Header.Set(key, values.empty() ? std::string() : values.front());
  }

  // A new downloader on each call, over a TLS client with the configuration's download settings.
  auto service = newDownloader(webClient::ClientTypeTLS, cfg.Download);
  const downloader::Response resp = service->Download(request);
  // An unset Error means the download succeeded.
  if (!resp.Error) return Error();
  auto [kind, subKind] = classify(resp.ErrorCode);
  // The request prints its signature header masked.
  return Error::Errorf(kUnableToDownload, kind, subKind, request, resp.Error);
}

std::optional<webClient::ProxySetting> GetProxySetting(const std::string& txid) {
  // With no proxy argument the request goes direct, and nothing is logged.
  if (util::proxySettingArg.empty()) return std::nullopt;
  const auto& log = util::processLogger;
  std::string decoded;
  if (!base::Base64Decode(util::proxySettingArg, decoded)) {
    log->Error(txid, kAgentProxyCode, kProxyNotBase64, Error::New("illegal base64 data"));
    return std::nullopt;
  }
  // The reader's own messages may quote what it read, which here holds a password; the lines
  // name the cause only.
  auto doc = common::json::Parse(std::move(decoded));
  if (!doc) {
    log->Error(txid, kAgentProxyCode, kProxyNotJSON, Error::New("not a valid JSON document"));
    return std::nullopt;
  }
  webClient::ProxySetting proxy;
  // A document of the wrong shape, such as a port given as text, fails here and the binding error
  // is logged.
  if (Error err = common::json::Bind(*doc, proxy)) {
    log->Error(txid, kAgentProxyCode, kProxyNotJSON, err);
    return std::nullopt;
  }
  return proxy;
}

Error DownloadMeta(const std::string& txid, const std::string& endpointID,
                   communication::Communication& comm, const Operation& op) {
  const protocol::Headers headers = getHeader(endpointID);
  const model::Config cfg = config::CurrentConfig();
  auto url = getURL(endpointID, cfg, op);
  if (!url) return Error::Errorf(kFailedToGetRequestURL, url.error());
  // An unreadable proxy yields none, so the request then goes out without a proxy.
  const auto proxy = GetProxySetting(txid);

  auto resp = comm.CreateAndExecuteRequest("GET", *url, txid, "", headers, proxy);
  // Both a failed call and an empty response pointer are treated as an execution failure.
  if (!resp || !*resp) {
    return Error::Errorf(kFailedToExecuteRequestURL,
                         resp ? Error::New("no response") : resp.error());
  }
  // Whatever happens below, the rest of the body is drained (within the client's bound) and
  // the body closed.
  http::BodyCloser closer(*resp);
  const http::Response& response = **resp;

  // Only 200 is accepted; a 204 with an empty body is still refused.
  if (response.StatusCode != 200) return Error::Errorf(kRequestStatusNotOk, *resp);

  const std::string& name = op.WebFunction.EnvironmentVariable;
  // A value is never shorter than its body: one byte past the longest value that fits is
  // enough to refuse it.
  const std::size_t longest = kMaxEnvString - 2 - std::min(name.size(), kMaxEnvString - 2);
  std::string body;
  if (response.Body) {
    // Reading one byte past longest is enough to detect an over-long value, so a 300 KiB body is
    // cut there and setVariable then refuses it.
    auto read = readUpTo(*response.Body, longest + 1);
    if (!read) return Error::Errorf(kReadingRequestBody, read.error());
    body = std::move(*read);
  }
  // Only the exact ValueAs "Base64" encodes; any other setting stores the raw bytes.
  const std::string value = op.WebFunction.ValueAs == kBase64 ? base::Base64Encode(body) : body;
  if (Error err = setVariable(name, value)) return Error::Errorf(kFailedSetEnv, err);
  return Error();
}

// Default target of the newDownloader hook; tests replace it with a fake.
std::unique_ptr<downloader::Service> newDownloaderImpl(webClient::ClientType clientType,
                                                       const webClient::ClientConfig& conf) {
  return downloader::http::GetDownloader(clientType, conf);
}

// Default target of newCommunication; it takes util::processLogger as it stands at call time.
std::shared_ptr<communication::Communication> newCommunicationImpl() {
  return std::make_shared<communication::communication>(
      std::make_shared<webClient::ClientFactoryImpl>(), util::processLogger);
}

}  // namespace tovrin::operators::file::action

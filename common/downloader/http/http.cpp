#include "common/downloader/http/http.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/base/file.h"
#include "common/base/path.h"
#include "common/base/strings.h"
#include "common/base/times.h"
#include "common/checksum/digest.h"
#include "common/communication/http/mediatype.h"

namespace common::downloader::http {

namespace {

constexpr std::string_view kCreateRequestLine =
    "Failed to create request for url : %s with Error : %v";
constexpr std::string_view kWithoutProxyLine =
    "Failed to execute request without Proxy for url : %s with Error : %v";
constexpr std::string_view kRetryingLine =
    "Failed to execute request with Proxy for url : %s with Error : %v retrying without Proxy ";
constexpr std::string_view kRetryFailedLine =
    "Failed to execute request without Proxy for url  : %s with Error : %v \n ";
constexpr std::string_view kExecuteLine =
    "Failed to execute request with or without proxy for url : %s with Error : %v";
constexpr std::string_view kReceivedLine = "Received Response with status %s for url : %s";
constexpr std::string_view kCreateFileLine = "Failed to create File : %s with Error : %v";
constexpr std::string_view kCopyFileLine = "Failed to copy File : %s with Error %v";
constexpr std::string_view kCopiedLine = "%d of bytes copied for File : %s";
constexpr std::string_view kStatusError = "Failed to download. StatusCode %d";
constexpr std::string_view kProxyStatusError = "proxy error status code %d";
const Error errNoBody = Error::New("Failed to download. Response and body does not exist");
// Tells ReplaceFile that the check refused the file; never leaves this file.
const Error errRejected = Error::New("rejected by its check");

constexpr char kSideFileName[] = "checksumfile";
// More than any digest and its line end take: a longer side file cannot match, and is not
// read further, whatever its size.
constexpr std::size_t kSideFileLimit = 64 * 1024;
constexpr std::size_t kCopyBufferSize = 256 * 1024;

bool isProxyError(const chttp::Response* resp, const Error& err) {
  return (err && base::Contains(err.message(), "proxyconnect")) ||
         (resp != nullptr && chttp::proxyErrorStatusCodes.contains(resp->StatusCode));
}

bool isExecutionFailure(const Response& r) {
  return r.ErrorCode == kRequestExecutionFailed ||
         r.ErrorCode == kWithoutProxyRequestExecutionFailed;
}

// The GET request of an attempt, with the headers of cfg under their canonical names.
base::Result<chttp::Request> newRequest(const Config& cfg) {
  auto req = chttp::NewRequest("GET", cfg.URL);
  if (!req) return req;
  for (const auto& [key, value] : cfg.Header.entries()) req->Header.Set(key, value);
  return req;
}

// The settings of the try without the proxy: the connection settings and certificate check
// of the first try, the whole-request time-out in minutes, no proxy of our own (the
// environment's applies) and no tracing.
webClient::ClientConfig withoutProxy(const webClient::ClientConfig& c) {
  webClient::ClientConfig out;
  out.MaxIdleConns = c.MaxIdleConns;
  out.MaxIdleConnsPerHost = c.MaxIdleConnsPerHost;
  out.IdleConnTimeoutMinute = c.IdleConnTimeoutMinute;
  out.TimeoutMinute = c.TimeoutMinute;
  out.DialTimeoutSecond = c.DialTimeoutSecond;
  out.DialKeepAliveSecond = c.DialKeepAliveSecond;
  out.TLSHandshakeTimeoutSecond = c.TLSHandshakeTimeoutSecond;
  out.ExpectContinueTimeoutSecond = c.ExpectContinueTimeoutSecond;
  out.ValidateSSLCertificate = c.ValidateSSLCertificate;
  return out;
}

// Every field of from but the memo goes back into to.
void copyBack(Config& to, const Config& from) {
  std::string memo = std::move(to.generatedFileName);
  to = from;
  to.generatedFileName = std::move(memo);
}

// Hashes a download on a task of its own while the caller receives and writes it, so that
// the digest adds no time of its own. Feed hands over one piece and returns once the piece
// before it has been hashed: the caller alternates two buffers and may reuse a buffer once
// the next Feed has returned. Used by one caller task.
class BackgroundHasher {
 public:
  explicit BackgroundHasher(std::unique_ptr<checksum::Hasher> hasher)
      : hasher_(std::move(hasher)), worker_([this] { run(); }) {}
  ~BackgroundHasher() { stop(); }
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  void Feed(std::string_view piece) {
    std::unique_lock<std::mutex> hold(lock_);
    idle_.wait(hold, [&] { return !pending_; });
    piece_ = piece;
    pending_ = true;
    busy_.notify_one();
  }
  // The digest of everything fed.
  base::Result<std::string> Finish() {
    stop();
    return hasher_->HexFinal();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      busy_.wait(hold, [&] { return pending_ || done_; });
      if (!pending_) return;
      hold.unlock();
      hasher_->Update(piece_);
      hold.lock();
      pending_ = false;
      idle_.notify_one();
    }
  }
  void stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
      busy_.notify_one();
    }
    if (worker_.joinable()) worker_.join();
  }

  std::unique_ptr<checksum::Hasher> hasher_;
  std::mutex lock_;
  std::condition_variable busy_, idle_;
  std::string_view piece_;
  bool pending_ = false;
  bool done_ = false;
  std::thread worker_;  // last: starts once the rest is made
};

}  // namespace

// What an attempt put into its file: the size and, for a kind that has one, the digest.
struct serviceImpl::Written {
  std::int64_t size = 0;
  std::string digest;
};

// The result of one attempt.
struct serviceImpl::Outcome {
  Response response;
  bool transferred = false;  // the body arrived whole: response is what its check said
  bool retryable = false;    // failed with a status of the retryable set
};

std::unique_ptr<Service> GetDownloader(webClient::ClientType clientType,
                                       const webClient::ClientConfig& clientConf) {
  return std::make_unique<serviceImpl>(
      webClient::ClientFactoryImpl().GetClientServiceByType(clientType, clientConf), clientConf,
      clientType);
}

serviceImpl::serviceImpl(std::unique_ptr<webClient::HTTPClientService> client,
                         webClient::ClientConfig clientConf, webClient::ClientType clientType)
    : client_(std::move(client)), clientConf_(std::move(clientConf)), clientType_(clientType) {}

chttp::CheckRedirectFunc defaultRedirectPolicy(const Header& header) {
  return [header](chttp::Request& next, const std::vector<chttp::Request>& via) -> Error {
    if (Error err = chttp::DefaultCheckRedirect(next, via)) return err;
    for (const auto& [key, value] : header.entries()) next.Header.Set(key, value);
    return Error();
  };
}

std::string chooseFileName(const chttp::URL& last, std::string_view contentDisposition,
                           bool keepOriginalName) {
  std::string candidate = last.WithoutQuery();
  if (!contentDisposition.empty()) {
    if (auto mt = chttp::ParseMediaType(contentDisposition)) {
      auto it = mt->Params.find("filename");
      if (it != mt->Params.end() && !it->second.empty()) candidate = it->second;
    }
  }
  if (keepOriginalName) return base::path::Base(candidate);
  checksum::Hasher md5(checksum::Digest::MD5);
  md5.Update(last.String());
  return md5.HexFinal().value_or("") + base::path::Ext(candidate);
}

Response serviceImpl::Download(Config& cfg) {
  if (!cfg.MirrorSites.empty()) return downloadWithMirrors(cfg);
  Config copy = cfg;
  Outcome out = downloadFile(copy, true);
  copyBack(cfg, copy);
  return out.response;
}

Response serviceImpl::downloadWithMirrors(Config& cfg) {
  Config copy = cfg;
  cfg.Header.Set("url", cfg.URL);
  cfg.Header.Set("checksumValue", cfg.CheckSum);
  cfg.Header.Set("checksumType", cfg.CheckSumType.Name);

  std::optional<Outcome> last;
  const std::vector<MirrorSites> mirrors = cfg.MirrorSites;
  for (const MirrorSites& mirror : mirrors) {
    cfg.URL = mirror.MirrorURL;
    last.reset();
    for (std::int64_t n = 0; n < cfg.GetDownloadRetryCount(); ++n) {
      if (n > 0) base::Sleep(cfg.DownloadRetryDelay);
      last = downloadFile(cfg, true);
      if (!last->retryable) break;
    }
    if (!last || last->transferred || !isExecutionFailure(last->response)) break;
  }
  if (last && last->transferred) return last->response;

  Outcome own = downloadFile(copy, true);
  copyBack(cfg, copy);
  if (own.transferred && last && isExecutionFailure(last->response)) {
    own.response.MirrorFailure = true;
    own.response.MirrorFailureError = last->response.Error;
  }
  return own.response;
}

serviceImpl::Outcome serviceImpl::downloadFile(Config& cfg, bool check) {
  const auto log = cfg.Logger();
  auto fail = [&](Error err, const char* code) {
    Outcome out;
    out.response = Response{std::move(err), code, cfg.Destination()};
    return out;
  };

  auto req = newRequest(cfg);
  if (!req) {
    log->Trace(cfg.TransactionID, kCreateRequestLine, cfg.URL, req.error());
    return fail(req.error(), kRequestCreationFailed);
  }
  client_->Create();
  client_->SetCheckRedirect(redirectPolicy(cfg.Header));
  auto [resp, err] = client_->Do(std::move(*req));
  chttp::BodyCloser closeFirst(resp);

  if (!isProxyError(resp.get(), err)) {
    if (err) {
      log->Trace(cfg.TransactionID, kExecuteLine, cfg.URL, err);
      return fail(err, kRequestExecutionFailed);
    }
    return handleResponse(cfg, resp.get(), check);
  }
  if (clientConf_.ProxySetting.IP.empty()) {
    if (!err) err = Error::Errorf(kProxyStatusError, resp->StatusCode);
    log->Trace(cfg.TransactionID, kWithoutProxyLine, cfg.URL, err);
    return fail(err, kWithoutProxyRequestExecutionFailed);
  }

  log->Trace(cfg.TransactionID, kRetryingLine, cfg.URL, err);
  auto direct =
      webClient::ClientFactoryImpl().GetClientServiceByType(clientType_, withoutProxy(clientConf_));
  direct->Create();
  direct->SetCheckRedirect(redirectPolicy(cfg.Header));
  auto retryReq = newRequest(cfg);
  if (!retryReq) {
    log->Trace(cfg.TransactionID, kCreateRequestLine, cfg.URL, retryReq.error());
    return fail(retryReq.error(), kWithoutProxyRequestExecutionFailed);
  }
  auto [retryResp, retryErr] = direct->Do(std::move(*retryReq));
  chttp::BodyCloser closeRetry(retryResp);
  if (retryErr) {
    log->Trace(cfg.TransactionID, kRetryFailedLine, cfg.URL, retryErr);
    return fail(retryErr, kWithoutProxyRequestExecutionFailed);
  }
  return handleResponse(cfg, retryResp.get(), check);
}

serviceImpl::Outcome serviceImpl::handleResponse(Config& cfg, chttp::Response* resp, bool check) {
  auto fail = [&](Error err) {
    Outcome out;
    out.response = Response{std::move(err), kHandleResponseFailed, cfg.Destination()};
    return out;
  };
  if (!chttp::HasBody(resp)) return fail(errNoBody);
  // The retryable statuses come first: a caller may count a success status among them.
  if (cfg.GetRetryableStatuses().contains(resp->StatusCode)) {
    Outcome out = fail(Error::Errorf(kStatusError, resp->StatusCode));
    out.retryable = true;
    return out;
  }
  if (!chttp::successStatusCodes.contains(resp->StatusCode)) {
    return fail(Error::Errorf(kStatusError, resp->StatusCode));
  }
  if (Error err = base::MakeDirs(cfg.DownloadLocation, 0777)) return fail(err);
  if (cfg.FileName.empty()) {
    cfg.FileName = chooseFileName(resp->Request.URL, resp->Header.Get("Content-Disposition"),
                                  cfg.KeepOriginalName);
    // A name made up by an earlier failure no longer stands for this file.
    cfg.generatedFileName.clear();
  }
  cfg.Logger()->Trace(cfg.TransactionID, kReceivedLine, resp->Status, cfg.URL);
  return createFile(cfg, *resp->Body, check);
}

serviceImpl::Outcome serviceImpl::createFile(Config& cfg, chttp::Body& body, bool check) {
  const auto log = cfg.Logger();
  const std::string path = cfg.DownloadLocation + "/" + cfg.FileName;
  // Two buffers: one is hashed while the other is filled. Made before the hasher, so that
  // they outlive the piece it may still be reading when a copy fails.
  auto buf = std::make_unique<char[]>(2 * kCopyBufferSize);
  std::optional<BackgroundHasher> hasher;
  if (check) {
    if (auto svc = checksum::GetService(cfg.CheckSumType)) {
      if (auto h = (*svc)->NewHasher()) hasher.emplace(std::move(h));
    }
  }

  Written written;
  bool opened = false;
  std::optional<Response> checked;
  Error err = base::ReplaceFile(
      path,
      [&](base::Writer& out) -> Error {
        opened = true;
        for (std::size_t turn = 0;; turn ^= 1) {
          char* into = buf.get() + turn * kCopyBufferSize;
          auto n = body.Read(into, kCopyBufferSize);
          if (!n) return n.error();
          if (*n == 0) break;
          std::string_view piece(into, *n);
          if (hasher) hasher->Feed(piece);
          if (Error e = out.Write(piece)) return e;
          written.size += static_cast<std::int64_t>(*n);
        }
        if (hasher) {
          auto digest = hasher->Finish();
          if (!digest) return digest.error();
          written.digest = std::move(*digest);
        }
        log->Trace(cfg.TransactionID, kCopiedLine, written.size, path);
        if (!check) return Error();
        checked = validate(cfg, written);
        return checked->Error ? errRejected : Error();
      },
      0666, base::Links::Replace);

  Outcome out;
  if (checked && checked->Error) {
    out.response = std::move(*checked);
    out.transferred = true;
    return out;
  }
  if (err) {
    log->Trace(cfg.TransactionID, opened ? kCopyFileLine : kCreateFileLine, path, err);
    out.response = Response{err, kHandleResponseFailed, cfg.Destination()};
    return out;
  }
  out.response = checked ? std::move(*checked) : Response{Error(), "", cfg.Destination()};
  out.transferred = true;
  return out;
}

Response serviceImpl::validate(Config& cfg, const Written& written) {
  auto svc = checksum::GetService(cfg.CheckSumType);
  if (!svc) return Response{svc.error(), kChecksumServiceCreationFailed, cfg.Destination()};
  std::string expected = cfg.CheckSum;
  if (expected.empty() && cfg.CheckSumType != checksum::TypeNone) {
    // The expected value lies beside the file on the server, under the kind's name.
    Config side;
    side.URL = base::Sprintf("%s.%s", cfg.URL, cfg.CheckSumType.Name);
    side.FileName = kSideFileName;
    side.DownloadLocation = cfg.DownloadLocation;
    side.TransactionID = cfg.TransactionID;
    side.CheckSum = cfg.CheckSum;
    side.KeepOriginalName = cfg.KeepOriginalName;
    side.CheckSumType = cfg.CheckSumType;
    Outcome fetched = downloadFile(side, false);
    if (fetched.response.Error) return fetched.response;
    auto content =
        base::ReadFileUpTo(cfg.DownloadLocation + "/" + kSideFileName, kSideFileLimit + 1);
    if (!content) return Response{content.error(), kFileReadingFailed, cfg.Destination()};
    if (content->size() > kSideFileLimit) {
      return Response{checksum::ErrChecksumValidationFailed, kChecksumValidationFailed,
                      cfg.Destination(), written.size};
    }
    expected = std::move(*content);
  }
  auto [ok, err] = (*svc)->Match(written.digest, expected);
  if (err) return Response{err, kChecksumValidationFailed, cfg.Destination(), written.size};
  return Response{Error(), "", cfg.Destination()};
}

}  // namespace common::downloader::http

#include "common/communication/http/client/platform/libcurl/transport.h"

#include <curl/curl.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/base/strings.h"
#include "common/base/times.h"

namespace common::communication::http::client::libcurl {

using base::Error;
using base::Result;

namespace {

constexpr std::size_t kBodyBuffer = 128 * 1024;  // what a body holds between two reads
constexpr long kReceiveChunk = 64 * 1024;        // what libcurl hands over at once
constexpr std::size_t kDrainLimit = 64 * 1024;   // the rest of a closed body worth reading

std::once_flag globalInit;

// What one transport's handles share: TLS sessions, resolved names and the pool of multi
// handles, each with its own connection cache. A request leases a multi handle and gives it
// back when its body is closed, so concurrent requests never share a connection cache.
class Core {
 public:
  Core(const ClientSettings& s, bool leaveOutProxy, bool verifyTLS)
      : settings(s), leaveOutProxy(leaveOutProxy), verifyTLS(verifyTLS) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() {
    for (CURLM* m : idle_) curl_multi_cleanup(m);
    curl_share_cleanup(share_);
  }

  CURLSH* share() const { return share_; }

  CURLM* lease() {
    {
      std::lock_guard<std::mutex> hold(poolLock_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    if (m != nullptr && settings.MaxIdleConns > 0) {
      curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(settings.MaxIdleConns));
    }
    return m;
  }

  void release(CURLM* m) {
    std::lock_guard<std::mutex> hold(poolLock_);
    idle_.push_back(m);
  }

  const ClientSettings settings;
  const bool leaveOutProxy;
  const bool verifyTLS;

 private:
  static void lockShare(CURL*, curl_lock_data d, curl_lock_access, void* self) {
    static_cast<Core*>(self)->shareLocks_[d].lock();
  }
  static void unlockShare(CURL*, curl_lock_data d, void* self) {
    static_cast<Core*>(self)->shareLocks_[d].unlock();
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  std::mutex poolLock_;
  std::vector<CURLM*> idle_;
};

std::string hostPort(const URL& u) {
  std::string host = u.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + u.PortOrDefault();
}

bool isTLSError(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return true;
    default:
      return false;
  }
}

// One exchange: the easy handle, its request data and what has arrived of the answer.
class Transfer {
 public:
  Transfer(std::shared_ptr<Core> core, const Request& req, const base::Deadline& deadline)
      : core_(std::move(core)), deadline_(deadline), body_(req.Body) {
    errbuf_[0] = '\0';
    target_ = hostPort(req.URL);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { finish(); }

  // Prepares the handle; an error means nothing was sent.
  Error setUp(const Request& req, const std::optional<Proxy>& proxy);
  // Drives the exchange until its head is complete.
  Error awaitHead();
  Response head() const;
  Result<std::size_t> read(char* buf, std::size_t n);
  // Reads and drops a rest of up to kDrainLimit bytes that arrives within drainTime, then
  // ends the exchange.
  void discard();

 private:
  static std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* self);
  static std::size_t onBody(char* p, std::size_t size, std::size_t n, void* self);
  static int onPrerequest(void* self, char*, char*, int, int) {
    static_cast<Transfer*>(self)->requestStarted_ = true;
    return CURL_PREREQFUNC_OK;
  }

  std::size_t available() const { return end_ - start_; }
  void resume();
  // Runs the exchange until ready() holds or it ends; the time-out error once until passes.
  template <class Ready>
  Error drive(Ready ready, const base::Deadline& until);
  void collect();
  bool inProxyPhase() const;
  Error failure() const;
  Error timeout() const;
  void finish();

  std::shared_ptr<Core> core_;
  base::Deadline deadline_;
  std::string body_;
  std::string url_;
  std::string target_;  // host:port of the server
  bool proxied_ = false;
  bool tunnel_ = false;
  std::string proxyAt_;  // host:port of the proxy
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* proxyHeaders_ = nullptr;
  bool attached_ = false;
  char errbuf_[CURL_ERROR_SIZE];

  bool requestStarted_ = false;  // connected (through any proxy) and sending
  bool headDone_ = false;
  int status_ = 0;
  std::string statusText_;
  std::string proto_;
  Header header_;
  std::string lastKey_;

  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

std::size_t Transfer::onHeader(char* p, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t len = size * n;
  if (t->headDone_) return len;  // trailers
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new head: an interim answer may have come before
    t->header_ = Header();
    t->lastKey_.clear();
    auto blank = line.find(' ');
    t->proto_ = std::string(line.substr(0, blank));
    std::string_view rest =
        blank == std::string_view::npos ? std::string_view() : base::TrimSpace(line.substr(blank));
    t->statusText_ = std::string(rest);
    std::int64_t code = 0;
    base::ParseInt64(rest.substr(0, rest.find(' ')), code);
    t->status_ = static_cast<int>(code);
  } else if (line.empty()) {
    if (t->status_ >= 200) t->headDone_ = true;
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!t->lastKey_.empty()) {
      auto values = t->header_.Values(t->lastKey_);
      if (!values.empty()) {
        values.back() += " " + std::string(base::TrimSpace(line));
        t->header_.Del(t->lastKey_);
        for (auto& v : values) t->header_.Add(t->lastKey_, std::move(v));
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->lastKey_ = std::string(line.substr(0, colon));
    t->header_.Add(t->lastKey_, std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

// Takes a whole chunk or, when it does not fit beside what the reader has not taken yet,
// none of it: libcurl then hands the same chunk over again once resumed.
std::size_t Transfer::onBody(char* p, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t len = size * n;
  if (t->available() == 0) {
    t->start_ = t->end_ = 0;
    if (t->buf_.size() < len) t->buf_.resize(std::max(len, kBodyBuffer));
  } else if (t->buf_.size() - t->end_ < len) {
    if (t->buf_.size() - t->available() < len) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    std::memmove(t->buf_.data(), t->buf_.data() + t->start_, t->available());
    t->end_ = t->available();
    t->start_ = 0;
  }
  std::memcpy(t->buf_.data() + t->end_, p, len);
  t->end_ += len;
  return len;
}

Error Transfer::setUp(const Request& req, const std::optional<Proxy>& proxy) {
  for (const auto& [key, values] : req.Header.map()) {
    if (!base::ValidHeaderName(key)) {
      return Error::Errorf("invalid header field name \"%s\"", key);
    }
    for (const auto& v : values) {
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return Error::Errorf("invalid header field value for \"%s\"", key);
      }
    }
  }
  multi_ = core_->lease();
  easy_ = curl_easy_init();
  if (multi_ == nullptr || easy_ == nullptr) return Error::New("cannot make a transfer handle");
  const ClientSettings& s = core_->settings;
  const bool https = req.URL.Scheme == "https";
  url_ = req.URL.WithoutUserInfo();

  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy_, CURLOPT_SHARE, core_->share());
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, onPrerequest);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveChunk);

  // The method and the body.
  const bool sendsBody =
      !body_.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  if (sendsBody) {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    if (req.Method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    if (req.Method != "GET") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  // The header lines go out as given; "Name;" sends an empty value, "Name:" removes a line
  // that libcurl would add of its own.
  auto line = [&](const std::string& text) {
    headers_ = curl_slist_append(headers_, text.c_str());
  };
  for (const auto& [key, values] : req.Header.map()) {
    for (const auto& v : values) line(v.empty() ? key + ";" : key + ": " + v);
  }
  if (!req.Header.Has("Accept")) line("Accept:");
  if (!req.Header.Has("Expect")) line("Expect:");
  if (sendsBody && !req.Header.Has("Content-Type")) line("Content-Type:");
  if (req.URL.HasUser && !req.Header.Has("Authorization")) {
    line("Authorization: Basic " + base::Base64Encode(req.URL.User + ":" + req.URL.Password));
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

  // The proxy: always set, so that libcurl never reads the environment on its own.
  std::string proxyURL;
  if (proxy) {
    proxied_ = true;
    proxyURL = proxy->Address.Scheme + "://" + proxy->Address.Host;
    proxyAt_ = proxy->Address.Host;
    const bool httpProxy = proxy->Address.Scheme == "http" || proxy->Address.Scheme == "https";
    tunnel_ = https && httpProxy;
    if (proxy->HasCredentials && httpProxy) {
      // The credentials go in a header of our own: some libcurl releases percent-decode the
      // proxy user name and password options (and refuse a %00), which changes credentials
      // that hold a "%". As a proxy header it goes on the tunnel request alone, or on each
      // request that the proxy forwards, and never to the server.
      const std::string credentials = base::Base64Encode(proxy->UserName + ":" + proxy->Password);
      proxyHeaders_ =
          curl_slist_append(proxyHeaders_, ("Proxy-Authorization: Basic " + credentials).c_str());
      curl_easy_setopt(easy_, CURLOPT_PROXYHEADER, proxyHeaders_);
      curl_easy_setopt(easy_, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    } else if (proxy->HasCredentials) {
      curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, proxy->UserName.c_str());
      curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, proxy->Password.c_str());
    }
  }
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxyURL.c_str());
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");

  const long verify = core_->verifyTLS ? 1L : 0L;
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, verify * 2);
  curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);

  // Time limits. The connect time-out covers the TLS handshake too.
  if (deadline_) {
    int left = base::PollTimeout(deadline_);
    if (left == 0) return timeout();
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }
  if (s.DialTimeoutSecond > 0) {
    bool tls = https || (proxy && proxy->Address.Scheme == "https");
    std::int64_t ms = s.DialTimeoutSecond * 1000;
    if (tls && s.TLSHandshakeTimeoutSecond > 0) ms += s.TLSHandshakeTimeoutSecond * 1000;
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  }
  if (s.DialKeepAliveSecond > 0) {
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.DialKeepAliveSecond));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.DialKeepAliveSecond));
  }
  if (s.IdleConnTimeoutMinute > 0) {
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(s.IdleConnTimeoutMinute * 60));
  }
  if (s.ExpectContinueTimeoutSecond > 0) {
    curl_easy_setopt(easy_, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(s.ExpectContinueTimeoutSecond * 1000));
  }

  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return Error::New("cannot start the transfer");
  }
  attached_ = true;
  return {};
}

void Transfer::collect() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
      done_ = true;
      result_ = m->data.result;
    }
  }
}

template <class Ready>
Error Transfer::drive(Ready ready, const base::Deadline& until) {
  while (!ready() && !done_) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      return Error::New(curl_multi_strerror(mc));
    }
    collect();
    if (ready() || done_) break;
    int wait = base::PollTimeout(until);
    if (wait == 0) return timeout();
    if (wait < 0 || wait > 1000) wait = 1000;
    curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
  }
  return {};
}

void Transfer::resume() {
  if (!paused_ || done_) return;
  paused_ = false;  // the chunk may come back inside the call and pause again
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

Error Transfer::awaitHead() {
  if (Error err = drive([this] { return headDone_; }, deadline_)) return err;
  if (headDone_) return {};
  if (result_ != CURLE_OK) return failure();
  return Error::New("malformed HTTP response: no response head");
}

Response Transfer::head() const {
  Response r;
  r.Status = statusText_;
  r.StatusCode = status_;
  r.Proto = proto_;
  r.Header = header_;
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
    r.ContentLength = length;
  }
  return r;
}

Result<std::size_t> Transfer::read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  if (available() == 0 && !done_) {
    resume();
    if (Error err = drive([this] { return available() > 0; }, deadline_)) {
      return std::unexpected(err);
    }
  }
  if (available() == 0) {
    if (result_ != CURLE_OK) return std::unexpected(failure());
    return 0;
  }
  std::size_t k = std::min(n, available());
  std::memcpy(buf, buf_.data() + start_, k);
  start_ += k;
  return k;
}

void Transfer::discard() {
  // A rest that is slow to come is not worth the wait either: the connection goes instead.
  base::Deadline until = base::Now().Add(drainTime());
  if (deadline_ && *deadline_ < *until) until = deadline_;
  std::size_t drained = available();
  start_ = end_ = 0;
  while (!done_ && drained <= kDrainLimit) {
    resume();
    if (drive([this] { return available() > 0; }, until)) break;
    drained += available();
    start_ = end_ = 0;
  }
  finish();
}

void Transfer::finish() {
  if (easy_ != nullptr) {
    // Removing an unfinished transfer closes its connection; a finished one stays pooled.
    if (attached_) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  attached_ = false;
  if (headers_ != nullptr) {
    curl_slist_free_all(headers_);
    headers_ = nullptr;
  }
  if (proxyHeaders_ != nullptr) {
    curl_slist_free_all(proxyHeaders_);
    proxyHeaders_ = nullptr;
  }
  if (multi_ != nullptr) {
    core_->release(multi_);
    multi_ = nullptr;
  }
}

// Before the request went out, and the proxy's part not yet done: on the way to the proxy or
// in its tunnel set-up.
bool Transfer::inProxyPhase() const {
  if (!proxied_ || requestStarted_) return false;
  long connectCode = 0;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  return !(tunnel_ && connectCode == 200);
}

// The wording of transport failures. Refused connections, unresolved names and time-outs read
// as the offline detection expects ("connection refused", "no such host", "timeout"); every
// failure to reach or tunnel through a proxy starts with "proxyconnect".
Error Transfer::failure() const {
  const CURLcode c = result_;
  long osErrno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
  long connectCode = 0;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  const std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(c);
  const std::string reason = osErrno != 0 ? base::ErrnoText(static_cast<int>(osErrno)) : detail;
  const bool proxyPhase = inProxyPhase();
  const std::string via = proxyPhase ? "proxyconnect " : "";

  if (proxied_ && connectCode >= 300) {
    return Error::Errorf("proxyconnect tcp %s: the proxy refused the tunnel with status %d",
                         proxyAt_, static_cast<int>(connectCode));
  }
  switch (c) {
    case CURLE_OPERATION_TIMEDOUT:
      return timeout();
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error::Errorf("proxyconnect tcp: lookup %s: no such host",
                           proxyAt_.substr(0, proxyAt_.rfind(':')));
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error::Errorf("lookup %s: no such host", target_.substr(0, target_.rfind(':')));
    case CURLE_COULDNT_CONNECT:
      if (proxied_) return Error::Errorf("proxyconnect tcp %s: %s", proxyAt_, reason);
      return Error::Errorf("connect tcp %s: %s", target_, reason);
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error::Errorf("%stls: failed to verify certificate: %s", via, detail);
    case CURLE_GOT_NOTHING:
      return Error::Errorf("%sEOF: the server closed the connection without an answer", via);
    case CURLE_SEND_ERROR:
      return Error::Errorf("%swrite tcp %s: %s", via, proxyPhase ? proxyAt_ : target_, reason);
    case CURLE_RECV_ERROR:
      return Error::Errorf("%sread tcp %s: %s", via, proxyPhase ? proxyAt_ : target_, reason);
    case CURLE_PARTIAL_FILE:
      return Error::New("unexpected EOF");
    case CURLE_OUT_OF_MEMORY:
#if CURL_AT_LEAST_VERSION(8, 6, 0)
    case CURLE_TOO_LARGE:
#endif
      // What libcurl gives for a response header line past its limit while the head arrives.
      if (requestStarted_ && !headDone_) return Error::New("response header too large");
      return Error::Errorf("%s%s", via, detail);
    default:
      if (isTLSError(c)) return Error::Errorf("%stls: %s", via, detail);
      return Error::Errorf("%s%s", via, detail);
  }
}

Error Transfer::timeout() const {
  if (inProxyPhase()) return Error::Errorf("proxyconnect tcp %s: i/o timeout", proxyAt_);
  if (!requestStarted_) return Error::Errorf("connect tcp %s: i/o timeout", target_);
  if (!headDone_) return Error::New("timeout awaiting response headers");
  return Error::New("timeout exceeded while reading body");
}

class CurlBody : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBody() override { Close(); }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!t_) return std::unexpected(Error::New("http: read on closed response body"));
    return t_->read(buf, n);
  }

  Error Close() override {
    if (t_) {
      t_->discard();
      t_.reset();
    }
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

class CurlTransport : public RoundTripper {
 public:
  explicit CurlTransport(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  Exchange RoundTrip(const Request& req, const base::Deadline& deadline) override {
    auto proxy = ProxyFor(core_->settings, core_->leaveOutProxy, proxyEnvironment(), req.URL);
    if (!proxy) return {nullptr, proxy.error()};
    auto t = std::make_unique<Transfer>(core_, req, deadline);
    if (Error err = t->setUp(req, *proxy)) return {nullptr, err};
    if (Error err = t->awaitHead()) return {nullptr, err};
    auto resp = std::make_unique<Response>(t->head());
    resp->Request = req;
    resp->Body = std::make_unique<CurlBody>(std::move(t));
    return {std::move(resp), Error()};
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<RoundTripper> NewTransport(const ClientSettings& s, bool leaveOutProxy,
                                           bool verifyTLS) {
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlTransport>(std::make_shared<Core>(s, leaveOutProxy, verifyTLS));
}

}  // namespace common::communication::http::client::libcurl

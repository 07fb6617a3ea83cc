/*
 * Wraps an HTTP client's transport so that each exchange is reported to a tracing daemon by UDP.
 * HTTPClient decides whether to wrap, based on TraceEnabled and the config. TracingTransport
 * resolves the daemon address once in its constructor and opens a non-blocking datagram socket. On
 * each RoundTrip it forwards the request to the inner transport, then builds one JSON segment from
 * the request, the response and the times, and sends it. If resolution or socket creation fails,
 * fd_ stays -1 and exchanges pass through without a segment.
 */
#include "common/tracing/tracing.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "common/base/strings.h"
#include "common/base/times.h"
#include "common/json/value.h"

namespace common::tracing {

namespace http = communication::http;
using base::Error;

// Reads the environment on every call, and tests can override it.
base::Hook<bool()> TraceEnabled{[] {
  const char* v = std::getenv("TRACING_ENABLED");
  return v != nullptr && base::ToLower(v) == "true";
}};

namespace {

std::string randomHex(std::size_t digits) {
  // Each thread has its own generator, so concurrent exchanges share no state.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  while (out.size() < digits) {
    std::uint64_t r = gen();
    // Each 64-bit draw yields 16 hex digits, lowest nibble first. The 24 digits of a trace id take
    // two draws, and 8 digits of the second are discarded.
    for (int i = 0; i < 16 && out.size() < digits; ++i, r >>= 4) out += kHex[r & 15];
  }
  return out;
}

// Seconds since the epoch with microseconds, as the daemon reads times.
std::string epochSeconds(const base::Time& t) {
  std::string micros = std::to_string(t.Nanos() / 1000);
  // Pads the microseconds to six digits: 42 microseconds gives ".000042".
  return std::to_string(t.UnixSeconds()) + "." + std::string(6 - micros.size(), '0') + micros;
}

// Sends each exchange's segment to the daemon and passes the exchange on unchanged.
class TracingTransport : public http::RoundTripper {
 public:
  TracingTransport(std::shared_ptr<http::RoundTripper> inner, const std::string& address)
      : inner_(std::move(inner)) {
    std::string_view a = address.empty() ? kDefaultDaemonAddress : std::string_view(address);
    // Splits at the last colon, so "[::1]:2000" gives host "[::1]", which the bracket strip turns
    // into "::1", and port "2000". An address without a colon leaves tracing off.
    auto colon = a.rfind(':');
    if (colon == std::string_view::npos) return;
    std::string host(a.substr(0, colon)), port(a.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // A failed lookup leaves fd_ at -1, and send then returns at once.
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return;
    fd_ = ::socket(found->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Only the first resolved address is used.
    std::memcpy(&addr_, found->ai_addr, found->ai_addrlen);
    addrLen_ = found->ai_addrlen;
    ::freeaddrinfo(found);
  }
  ~TracingTransport() override {
    if (fd_ >= 0) ::close(fd_);
  }

  http::Exchange RoundTrip(const http::Request& req, const base::Deadline& deadline) override {
    const base::Time start = base::Now();
    // The start time is taken before the inner call. A missing inner transport still produces an
    // exchange, with a null response, and that exchange is still traced.
    http::Exchange ex = inner_ ? inner_->RoundTrip(req, deadline)
                               : http::Exchange{nullptr, Error::New("no transport")};
    // The segment goes out after the inner call returns, and the exchange is returned exactly as
    // the inner transport produced it.
    send(req, ex.first.get(), start, base::Now());
    return ex;
  }

 private:
  void send(const http::Request& req, const http::Response* resp, const base::Time& start,
            const base::Time& end) const {
    if (fd_ < 0) return;
    // The daemon's header line, a newline, then the segment document.
    std::string seg = "{\"format\":\"json\",\"version\":1}\n{\"name\":";
    json::AppendQuoted(seg, req.URL.Hostname());
    // The segment id is 16 random hex digits. The trace id is "1-", then the start second as 8 hex
    // digits, then "-" and 24 random hex digits.
    seg += ",\"id\":\"" + randomHex(16) + "\",\"trace_id\":\"1-";
    char epoch[16];
    std::snprintf(epoch, sizeof epoch, "%08llx",
                  static_cast<unsigned long long>(start.UnixSeconds()));
    seg += std::string(epoch) + "-" + randomHex(24) + "\"";
    seg += ",\"start_time\":" + epochSeconds(start) + ",\"end_time\":" + epochSeconds(end);
    seg += ",\"http\":{\"request\":{\"method\":";
    json::AppendQuoted(seg, req.Method);
    seg += ",\"url\":";
    // The query string is left out, so query values never reach the daemon.
    json::AppendQuoted(seg, req.URL.WithoutQuery());
    seg += "}";
    if (resp != nullptr)
      seg += ",\"response\":{\"status\":" + std::to_string(resp->StatusCode) + "}";
    seg += "}";
    // With no response, the segment gets no response block and is marked as a fault instead.
    if (resp == nullptr) seg += ",\"fault\":true";
    seg += "}";
    // Never waits: a full socket buffer or an absent daemon only loses the segment.
    (void)::sendto(fd_, seg.data(), seg.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr_), addrLen_);
  }

  std::shared_ptr<http::RoundTripper> inner_;
  int fd_ = -1;
  sockaddr_storage addr_{};
  socklen_t addrLen_ = 0;
};

}  // namespace

base::Result<http::Client> HTTPClient(const std::optional<Config>& cfg,
                                      const http::Client& client) {
  try {
    // Whenever tracing is off, the same client comes back, with the same transport pointer. The
    // type is checked only when tracing is on.
    if (!TraceEnabled() || !cfg || !cfg->Enabled) return client;
    if (cfg->Type != "xray") {
      return std::unexpected(Error::Errorf("tracing type %s is not a valid option", cfg->Type));
    }
    // A copy in which only Transport is replaced; the caller's client keeps its own transport.
    http::Client traced = client;
    traced.Transport = std::make_shared<TracingTransport>(client.Transport, cfg->Address);
    return traced;
  } catch (const std::exception& e) {
    return std::unexpected(Error::Errorf("panic occurred: %v", std::string(e.what())));
  } catch (...) {
    return std::unexpected(Error::New("panic occurred: unknown failure"));
  }
}

}  // namespace common::tracing

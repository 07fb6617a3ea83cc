// Servers for the tests of HTTP clients, all on 127.0.0.1 and stopped when they go out of scope:
// a cpp-httplib server, plain or TLS (with a self-signed certificate for 127.0.0.1 that the
// openssl command makes once per test program), and a forward proxy on plain sockets that
// records every request head it receives, forwards plain requests, tunnels CONNECT and answers
// 407 when asked to. The proxy reaches only loopback targets, kProxiedLoopbackName among them.
//
// Register a server's routes before Start. A handler that must hold its answer waits on a
// Gate that its route captures by value.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base/strings.h"
#include "common/process/process.h"
#include "common/webClient/webClient.h"
#include "tests/support/tempfolder.h"

namespace testhttp {

// A name for 127.0.0.1 that only the recording proxy knows: a request to it goes through a proxy
// of the environment, which a loopback address would bypass.
inline constexpr char kProxiedLoopbackName[] = "loopback.invalid";

// One request head as a server or the proxy saw it; header names in canonical form.
struct Seen {
  std::string Method;
  std::string Target;  // the path (server) or the request target as sent (proxy)
  std::map<std::string, std::string> Headers;

  std::string Header(const std::string& name) const {
    auto it = Headers.find(common::base::CanonicalHeaderKey(name));
    return it == Headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const {
    return Headers.contains(common::base::CanonicalHeaderKey(name));
  }
};

// Client settings for tests: the defaults of the configuration file's download settings
// (certificates checked, a whole-request time-out of 15 minutes).
inline common::webClient::ClientConfig ClientDefaults() {
  common::webClient::ClientConfig c;
  c.MaxIdleConns = 20;
  c.MaxIdleConnsPerHost = 20;
  c.IdleConnTimeoutMinute = 3;
  c.TimeoutMinute = 15;
  c.DialTimeoutSecond = 30;
  c.DialKeepAliveSecond = 30;
  c.TLSHandshakeTimeoutSecond = 30;
  c.ExpectContinueTimeoutSecond = 1;
  c.ValidateSSLCertificate = true;
  return c;
}

// A self-signed certificate and key for 127.0.0.1, made once per test program.
struct Certificate {
  std::string CertFile, KeyFile;

  static const Certificate& Get() {
    static const Certificate made = Make();
    return made;
  }

 private:
  static Certificate Make() {
    // Kept until the test program ends, as the servers read the files when they start.
    static const testfiles::TempFolder dir("tovrin-tls");
    Certificate c{dir.Path() + "/cert.pem", dir.Path() + "/key.pem"};
    common::process::Command cmd(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c.KeyFile, "-out", c.CertFile,
         "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    common::process::Output out;
    if (auto err = common::process::Run(cmd, out, {.timeout = std::chrono::seconds(60)})) {
      throw std::runtime_error("openssl: " + err.message());
    }
    return c;
  }
};

// Holds handlers until it opens; opening is for good. Copies share one gate, and a route
// captures its gate by value: the server's thread may reach the gate after the test's own copy
// is gone (the test no longer waits for that answer), and the gate lives while a copy does.
// The test's copy opens the gate when it goes, so that the server can stop.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate& other) : state_(other.state_), owner_(false) {}
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    if (owner_) Open();
  }
  void Open() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->open = true;
    state_->cv.notify_all();
  }
  // Waits until the gate opens, at most `limit`.
  void Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> hold(state_->lock);
    state_->cv.wait_for(hold, limit, [&] { return state_->open; });
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool owner_ = true;  // made by the test, not copied into a route
};

class LoopbackServer {
 public:
  explicit LoopbackServer(bool tls = false) : tls_(tls) {
    if (tls) {
      const Certificate& c = Certificate::Get();
      server_ = std::make_unique<httplib::SSLServer>(c.CertFile.c_str(), c.KeyFile.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    // Recorded before the route runs, so a request is on the list before its answer leaves.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      Seen s{req.method, req.path, {}};
      for (const auto& [k, v] : req.headers) s.Headers[common::base::CanonicalHeaderKey(k)] = v;
      std::lock_guard<std::mutex> hold(lock_);
      seen_.push_back(std::move(s));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // A client that keeps its connection open holds a worker this long after stop.
    server_->set_keep_alive_timeout(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Where routes are registered, before Start.
  httplib::Server& Routes() { return *server_; }
  void Start() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }

  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://" + HostPort() + path;
  }
  std::vector<Seen> Requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<Seen> seen_;
};

// Binds the socket to a free port on 127.0.0.1; the port, or 0 when that fails.
inline int BindLoopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

// A port on 127.0.0.1 where nothing listens.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = BindLoopback(fd);
  ::close(fd);
  return port;
}

// A forward proxy. Each connection serves one request: a plain request is sent on to its
// target with "Connection: close" and the answer relayed back; CONNECT opens a tunnel.
class RecordingProxy {
 public:
  RecordingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    port_ = BindLoopback(listener_);
    if (port_ == 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("cannot start the proxy");
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;
  ~RecordingProxy() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> hold(lock_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(listener_);
  }

  // Every request is answered 407.
  void AlwaysDemandCredentials() { always407_ = true; }
  // A request without "Proxy-Authorization: <value>" is answered 407.
  void RequireAuthorization(std::string value) {
    std::lock_guard<std::mutex> hold(lock_);
    required_ = std::move(value);
  }

  int Port() const { return port_; }
  std::string IP() const { return "127.0.0.1"; }
  std::vector<Seen> Requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }

 private:
  static constexpr int kTick = 50;  // ms between looks at the stop flag

  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, kTick) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> hold(lock_);
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Waits for fd to become readable; false once stopping or after about ten seconds.
  bool readable(int fd) {
    for (int waited = 0; !stop_ && waited < 10000; waited += kTick) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kTick) > 0) return true;
    }
    return false;
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static int connectLoopback(const std::string& hostPort) {
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = hostPort.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost" && host != kProxiedLoopbackName) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Copies bytes both ways until one side closes or the proxy stops.
  void relay(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, kTick) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !sendAll(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
          return;
        }
      }
    }
  }

  void serve(int client) {
    std::string data;
    char buf[8192];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > 65536 || !readable(client)) return;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, end);
    std::string rest = data.substr(end + 4);
    Seen s;
    std::vector<std::pair<std::string, std::string>> lines;
    std::size_t pos = head.find("\r\n");
    std::string requestLine = head.substr(0, pos);
    while (pos != std::string::npos) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = common::base::CanonicalHeaderKey(line.substr(0, colon));
      std::string value(common::base::TrimSpace(std::string_view(line).substr(colon + 1)));
      s.Headers[key] = value;
      lines.emplace_back(key, value);
    }
    auto sp1 = requestLine.find(' ');
    auto sp2 = requestLine.find(' ', sp1 + 1);
    s.Method = requestLine.substr(0, sp1);
    s.Target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string required;
    {
      std::lock_guard<std::mutex> hold(lock_);
      seen_.push_back(s);
      required = required_;
    }
    if (always407_ || (!required.empty() && s.Header("Proxy-Authorization") != required)) {
      sendAll(client,
              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
              "realm=\"test\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (s.Method == "CONNECT") {
      int up = connectLoopback(s.Target);
      if (up < 0) {
        sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      if (sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && sendAll(up, rest)) {
        relay(client, up);
      }
      ::close(up);
      return;
    }
    // http://host:port/path -> /path, sent to host:port.
    std::string target = s.Target;
    if (!target.starts_with("http://")) {
      sendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    std::string afterScheme = target.substr(7);
    auto slash = afterScheme.find('/');
    std::string hostPort = afterScheme.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : afterScheme.substr(slash);
    int up = connectLoopback(hostPort);
    if (up < 0) {
      sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    std::string out = s.Method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [k, v] : lines) {
      if (k == "Proxy-Authorization" || k == "Proxy-Connection" || k == "Connection") continue;
      out += k + ": " + v + "\r\n";
    }
    out += "Connection: close\r\n\r\n" + rest;
    if (sendAll(up, out)) relay(client, up);
    ::close(up);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> always407_{false};
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
  std::string required_;
};

}  // namespace testhttp

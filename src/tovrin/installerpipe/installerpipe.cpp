/*
 * Client for the core program's installer pipe. `dialUnix` connects a unix stream socket with the
 * connect bounded by a send time-out, reads the peer's credentials and wraps the socket in a
 * `Connection` that speaks HTTP under one deadline for the whole exchange. `Client` posts a JSON
 * body of name and type to a path and logs the outcome. `sendMessage` picks the done or next step
 * through replaceable hooks, and `SendCompletion` waits, dials up to twice and sends the done
 * request.
 */
#include "src/tovrin/installerpipe/installerpipe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base/io.h"
#include "common/base/times.h"
#include "common/json/value.h"
#include "common/plugin/protocol/http/http.h"
#include "src/util/globals.h"

namespace tovrin::installerpipe {

namespace protocol = common::plugin::protocol;
namespace base = common::base;

namespace {

// One connection to the core program; it is closed when the client goes.
class Connection : public ProtocolClient {
 public:
  // Members are built in declaration order, so `reader_` and `writer_` exist before `http_` takes
  // them. A set `refused` makes every exchange fail, yet the socket is still owned and closed
  // here.
  Connection(int fd, const std::string& path, Error refused)
      : fd_(fd), reader_(fd, path), writer_(fd), http_(writer_, reader_), refused_(refused) {}
  // The socket closes when the last shared owner drops the connection.
  ~Connection() override { ::close(fd_); }

  Error SendRequest(const protocol::Request& req) override {
    // Returning before `http_` is used means a refused peer receives no bytes at all.
    if (refused_) return refused_;
    return http_.SendRequest(req);
  }
  std::pair<protocol::Response, Error> ReceiveResponse() override {
    if (refused_) return {protocol::Response{}, refused_};
    return http_.ReceiveResponse();
  }
  // The same deadline goes on both directions; if the reader rejects it, the writer is left
  // untouched and the error is returned.
  Error SetDeadline(const base::Time& deadline) {
    if (Error err = reader_.SetDeadline(deadline)) return err;
    return writer_.SetDeadline(deadline);
  }

 private:
  int fd_;
  base::FdReader reader_;
  base::FdWriter writer_;
  protocol::http::clientHTTP http_;
  Error refused_;
};

}  // namespace

// Both values are quoted with escaping. An empty name and type give {"Name":"","Type":""}, a
// 21-byte body.
std::string pluginInfoJSON(const PluginInfo& info) {
  std::string out = "{\"Name\":";
  common::json::AppendQuoted(out, info.Name, true);
  out += ",\"Type\":";
  common::json::AppendQuoted(out, info.Type, true);
  out += '}';
  return out;
}

std::pair<std::shared_ptr<ProtocolClient>, Error> dialUnix(
    const std::string& socketPath, std::chrono::milliseconds connectTimeout,
    std::chrono::milliseconds answerTimeout) {
  // Builds a path error such as "dial unix connect" for the socket path; the length check passes
  // an empty operation.
  auto fail = [&](const char* op, int e) {
    return std::make_pair(std::shared_ptr<ProtocolClient>(),
                          base::PathError(std::string("dial unix ") + op, socketPath, e));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `sun_path` must also hold the terminating NUL, so a path exactly as long as the field is
  // rejected.
  if (socketPath.size() >= sizeof addr.sun_path) return fail("", ENAMETOOLONG);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // `SOCK_CLOEXEC` keeps the socket out of any program this process executes.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  // A blocking connect bounded by the send time-out: a listener whose queue is full makes
  // the connect wait, and fail at the time-out, rather than count as connected.
  auto bound = [fd](int option, std::chrono::milliseconds limit) {
    // Splits milliseconds into a timeval; for example, 1500 ms becomes 1 s and 500000 µs.
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
  };
  bound(SO_SNDTIMEO, connectTimeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    // The socket is closed before returning. A wait that ran out is reported as `ETIMEDOUT`,
    // whatever code the kernel gave.
    return fail("connect", e == EINPROGRESS || e == EAGAIN ? ETIMEDOUT : e);
  }
  // The pipe lies in a folder that every user can write: talk only to a listener that runs as
  // root or as this system's own user.
  ucred peer{};
  socklen_t plen = sizeof peer;
  Error refused;
  // `SO_PEERCRED` yields the listener's credentials as of the connect. A refusal does not fail the
  // dial: it travels inside the connection and surfaces as the send error, which callers log like
  // any other.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &plen) != 0) {
    refused = base::PathError("getsockopt SO_PEERCRED", socketPath, errno);
  } else if (peer.uid != 0 && peer.uid != ::geteuid()) {
    refused =
        Error::Errorf("installer pipe %s is served by uid %d, not by root or this system's user",
                      socketPath, static_cast<int>(peer.uid));
  }
  // From here the whole exchange, the request and every byte of the answer, has one
  // deadline: a listener that paces its answer cannot stretch it.
  auto conn = std::make_shared<Connection>(fd, socketPath, refused);
  // The deadline is computed once, as now plus `answerTimeout`. On failure the connection is
  // dropped, which closes the socket.
  if (Error err = conn->SetDeadline(base::Now().Add(answerTimeout))) {
    return {std::shared_ptr<ProtocolClient>(), err};
  }
  return {conn, Error()};
}

// One request, then one response. A send failure returns an empty response with the error, and
// nothing is read.
std::pair<protocol::Response, Error> Client::SendToKestrum(const std::string& name,
                                                           const std::string& type,
                                                           const std::string& path) {
  protocol::Request req = protocol::NewRequest();
  req.Path = path;
  req.Body = pluginInfoJSON(PluginInfo{name, type});
  if (Error e = client_->SendRequest(req)) return {protocol::Response{}, e};
  return client_->ReceiveResponse();
}

// Logs exactly one Info line tagged with the txid, for a send error, status 200 or any other
// status.
void Client::SendDone(const std::string& name, const std::string& type, const std::string& txid) {
  auto [res, err] = SendToKestrum(name, type, "/installcomplete");
  if (err) {
    log_->Info(txid, "Error sending done to Kestrum %v", err);
  } else if (res.Status == 200) {
    log_->Info(txid, "installation done sent to core");
  } else {
    log_->Info(txid, "non-ok status returned from sending done to core - status %v", res.Status);
  }
}

// Errors are logged under the TQUpdateInstallStatusUpdateError code without a txid; the final Info
// line is written even after a failure.
void Client::SendNext(const std::string& name, const std::string& type) {
  auto [res, err] = SendToKestrum(name, type, "/installpackage");
  if (err) {
    log_->Error("", "TQUpdateInstallStatusUpdateError",
                "error on calling Kestrum to begin installation %v", err);
  } else if (res.Status != 200) {
    log_->Error("", "TQUpdateInstallStatusUpdateError",
                "non-ok status returned from sending install name to Nuvarra - status %v",
                res.Status);
  }
  log_->Info("", "Sent message with package name to Kestrum %v of type: %s", name, type);
}

// Dispatching through the `sendDone` and `sendNext` hooks lets tests replace either step; the
// `Client` and its reference to the connection end with this call.
void sendMessage(const std::string& name, const std::string& type, const std::string& txid,
                 std::shared_ptr<common::runtime::logger::Log> log, bool done,
                 std::shared_ptr<ProtocolClient> client) {
  Client c(std::move(client), std::move(log));
  if (done) {
    sendDone(c, name, type, txid);
  } else {
    sendNext(c, name, type);
  }
}

// Sleeps 2 s before each of at most two dials; if both fail, it returns without sending or logging
// anything.
void SendCompletion(const std::string& txid) {
  base::Sleep(std::chrono::seconds(2));
  auto [client, err] = dialInstallerPipe();
  if (err) {
    base::Sleep(std::chrono::seconds(2));
    std::tie(client, err) = dialInstallerPipe();
    if (err) return;
  }
  // Empty name and type: the completion request carries only the txid-tagged logging on this side.
  sendMessage("", "", txid, util::processLogger, true, client);
  // Drops this last reference, closing the socket before the final log line.
  client.reset();
  // `Now()` is passed as an extra argument that the format has no verb for, so the logger appends
  // it after the message.
  util::processLogger->Info(txid, "done sent to Kestrum", base::Now());
}

}  // namespace tovrin::installerpipe

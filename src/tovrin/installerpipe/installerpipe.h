// The report to the core program over its installer pipe, a local unix-domain socket: one
// plugin-protocol request per connection, its answer only logged.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/base/record.h"
#include "common/plugin/protocol/protocol.h"
#include "common/runtime/logger/log.h"

namespace tovrin::installerpipe {

using common::base::Error;
using ProtocolClient = common::plugin::protocol::Client;

inline constexpr const char* kInstallerPipe = "/tmp/installerpipe";
inline constexpr std::chrono::seconds kConnectTimeout{60};
// How long the exchange may take once connected: the request and the whole answer, however
// the core program paces its bytes.
inline constexpr std::chrono::seconds kAnswerTimeout{60};

struct PluginInfo {
  std::string Name;
  std::string Type;
};
TOVRIN_RECORD(PluginInfo, field("Name", &PluginInfo::Name), field("Type", &PluginInfo::Type))

class Client {
 public:
  Client(std::shared_ptr<ProtocolClient> client, std::shared_ptr<common::runtime::logger::Log> log)
      : client_(std::move(client)), log_(std::move(log)) {}

  std::pair<common::plugin::protocol::Response, Error> SendToKestrum(const std::string& name,
                                                                     const std::string& type,
                                                                     const std::string& path);
  void SendDone(const std::string& name, const std::string& type, const std::string& txid);
  void SendNext(const std::string& name, const std::string& type);

 private:
  std::shared_ptr<ProtocolClient> client_;
  std::shared_ptr<common::runtime::logger::Log> log_;
};

// Connects to a unix stream socket. The answer's peer must run as root or as this process's
// user; a connection to any other peer refuses to send.
std::pair<std::shared_ptr<ProtocolClient>, Error> dialUnix(const std::string& socketPath,
                                                           std::chrono::milliseconds connectTimeout,
                                                           std::chrono::milliseconds answerTimeout);

inline common::base::Hook<std::pair<std::shared_ptr<ProtocolClient>, Error>()> dialInstallerPipe{
    [] { return dialUnix(kInstallerPipe, kConnectTimeout, kAnswerTimeout); }};

inline common::base::Hook<void(Client&, const std::string&, const std::string&, const std::string&)>
    sendDone{[](Client& c, const std::string& name, const std::string& type,
                const std::string& txid) { c.SendDone(name, type, txid); }};
inline common::base::Hook<void(Client&, const std::string&, const std::string&)> sendNext{
    [](Client& c, const std::string& name, const std::string& type) { c.SendNext(name, type); }};

void sendMessage(const std::string& name, const std::string& type, const std::string& txid,
                 std::shared_ptr<common::runtime::logger::Log> log, bool done,
                 std::shared_ptr<ProtocolClient> client);

// The done step at the end of the pipeline: two connection tries 2 seconds apart, then the
// completion request.
void SendCompletion(const std::string& txid);

// The JSON body of a request: {"Name":"...","Type":"..."}.
std::string pluginInfoJSON(const PluginInfo& info);

}  // namespace tovrin::installerpipe

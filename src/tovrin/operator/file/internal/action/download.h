// "Download" stores a file from the platform through the downloader, checked against its
// checksum; "WebFunction" either does the same or asks a web function for a value and puts it
// into an environment variable of this process, where later templates and every installer
// program started afterwards find it. Every request carries the agent's signed headers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/downloader/downloader.h"
#include "common/plugin/protocol/protocol.h"
#include "common/webClient/service.h"
#include "common/webClient/webClient.h"
#include "src/communication/communication.h"
#include "src/model/config.h"
#include "src/tovrin/manifest/manifest.h"

namespace tovrin::operators::file::action {

using common::base::Error;
using common::base::Result;

// Fetches the file of a "Download" (or of a "WebFunction" with a folder) into its folder.
Error DownloadFile(const std::string& txid, const std::string& endpointID,
                   const tovrin::manifest::Operation& op);

// Fetches the value of a "WebFunction" through comm and sets it as the environment variable
// that the operation names. A value is set whole or not at all: one that holds a NUL byte, or
// that would make the environment string "NAME=value" longer than a program start takes
// (128 KiB with its terminating NUL), is refused.
Error DownloadMeta(const std::string& txid, const std::string& endpointID,
                   communication::Communication& comm, const tovrin::manifest::Operation& op);

// The agent's request headers, with the payload signature of the command line's private key;
// the signature is empty when signing fails.
common::plugin::protocol::Headers getHeader(const std::string& endpointID);

// The request address: the broker path on the service address, else the operation's url,
// else the web-function address of the configuration; nothing in it is escaped.
Result<std::string> getURL(const std::string& endpointID, const model::Config& cfg,
                           const tovrin::manifest::Operation& op);

// The proxy of the command line, decoded anew on each call; none when it is empty or cannot
// be read, the latter logged without quoting what was read.
std::optional<common::webClient::ProxySetting> GetProxySetting(const std::string& txid);

std::unique_ptr<common::downloader::Service> newDownloaderImpl(
    common::webClient::ClientType clientType, const common::webClient::ClientConfig& conf);
inline common::base::Hook<std::unique_ptr<common::downloader::Service>(
    common::webClient::ClientType, const common::webClient::ClientConfig&)>
    newDownloader{newDownloaderImpl};

// A request service over the process's logger and the client factory.
std::shared_ptr<communication::Communication> newCommunicationImpl();
inline common::base::Hook<std::shared_ptr<communication::Communication>()> newCommunication{
    newCommunicationImpl};

}  // namespace tovrin::operators::file::action

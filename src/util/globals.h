// Process-wide settings: filled by the start-up from the command line and read by the engine.
// They are written before any package is processed and only read afterwards.
#pragma once

#include <memory>
#include <string>

#include "common/cryptomgr/cryptomgr.h"
#include "common/runtime/logger/log.h"

namespace util {

inline std::string coreServiceName = "Nuvarra";
inline std::string serviceBaseURLArg;
inline std::string privateKeyArg;
inline std::string proxySettingArg;
inline std::string agentVersionArg;
inline std::string endpointIDArg;
inline std::string backupSuffix = ".BK";
inline const std::string baseDirectory = "../";
// Signs the payload of agent-service requests with the private key of the command line.
inline std::shared_ptr<common::cryptomgr::CryptoMgr> cryptoManager;

// The system's logger; both hold the same logger once the start-up has made it. Until then
// they discard, so that nothing registers a logger before the start-up does.
inline std::shared_ptr<common::runtime::logger::Log> processLogger =
    common::runtime::logger::Discard();
inline std::shared_ptr<common::runtime::logger::Log> fileutilsLogger =
    common::runtime::logger::Discard();

}  // namespace util

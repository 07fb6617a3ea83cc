// Control of installed operating-system services: look one up by name, ask whether it is
// running or stopped, start it, stop it. Every operation is a hook.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/servicemanager/platform/library.h"

namespace common::servicemanager {

using base::Error;

// The handle on one installed service.
struct ServiceManager {
  std::shared_ptr<platform::Library> service;  // none once released
  std::string Name;
};

std::pair<std::shared_ptr<ServiceManager>, Error> getServiceManager(const std::string& name);
std::pair<bool, Error> isServiceRunning(ServiceManager& s);
std::pair<bool, Error> isServiceStopped(ServiceManager& s);
Error startService(ServiceManager& s);
std::pair<bool, Error> stopService(ServiceManager& s);
Error releaseService(ServiceManager& s);

inline base::Hook<std::pair<std::shared_ptr<ServiceManager>, Error>(const std::string&)>
    GetServiceManager{getServiceManager};
inline base::Hook<std::pair<bool, Error>(ServiceManager&)> IsServiceRunning{isServiceRunning};
inline base::Hook<std::pair<bool, Error>(ServiceManager&)> IsServiceStopped{isServiceStopped};
inline base::Hook<Error(ServiceManager&)> StartService{startService};
inline base::Hook<std::pair<bool, Error>(ServiceManager&)> StopService{stopService};
inline base::Hook<Error(ServiceManager&)> ReleaseService{releaseService};

}  // namespace common::servicemanager

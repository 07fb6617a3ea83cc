/*
 * Looks up an installed service by name and carries out the start, stop and status operations that
 * the header's hooks call. getServiceManager wraps the machine's platform library in a Handle
 * bound to that name. It probes the status once to confirm that the service exists. Every later
 * call goes through the shared `service` pointer until releaseService resets it; after that, each
 * operation returns "the service handle was released".
 */
#include "common/servicemanager/servicemanager.h"

namespace common::servicemanager {

namespace {

// The library's handle on one named service.
class Handle : public platform::Library {
 public:
  Handle(std::unique_ptr<platform::Library> lib, std::string name)
      : lib_(std::move(lib)), name_(std::move(name)) {}
  // The argument is ignored, and each of the three calls uses the name fixed at construction. A
  // name that platform::SafeName rejects is an error, and the library is not called.
  base::Result<platform::Status> StatusOf(const std::string&) override {
    // A name that could make a tool act on something else is no service of this machine.
    if (!platform::SafeName(name_))
      return std::unexpected(Error::Errorf("invalid service name %s", name_));
    return lib_->StatusOf(name_);
  }
  Error Start(const std::string&) override {
    if (!platform::SafeName(name_)) return Error::Errorf("invalid service name %s", name_);
    return lib_->Start(name_);
  }
  Error Stop(const std::string&) override {
    if (!platform::SafeName(name_)) return Error::Errorf("invalid service name %s", name_);
    return lib_->Stop(name_);
  }

 private:
  std::unique_ptr<platform::Library> lib_;
  std::string name_;
};

// Shared by isServiceRunning and isServiceStopped, so both report the same error once
// releaseService has reset the handle.
base::Result<platform::Status> statusOf(ServiceManager& s) {
  if (!s.service) return std::unexpected(Error::New("the service handle was released"));
  return s.service->StatusOf(s.Name);
}

}  // namespace

std::pair<std::shared_ptr<ServiceManager>, Error> getServiceManager(const std::string& name) {
  if (name.empty()) {
    return {nullptr, Error::Errorf("Failed to create service reference: %s error: %+v", name,
                                   Error::New("service name must not be empty"))};
  }
  auto handle = std::make_shared<Handle>(platform::ForMachine(), name);
  // The status query doubles as an existence probe. Any failure, including a name SafeName
  // refuses, becomes "Unable to find ... Service", and no manager is returned.
  if (!handle->StatusOf(name)) return {nullptr, Error::Errorf("Unable to find %s Service", name)};
  return {std::make_shared<ServiceManager>(ServiceManager{handle, name}), Error()};
}

std::pair<bool, Error> isServiceRunning(ServiceManager& s) {
  auto st = statusOf(s);
  if (!st) return {false, st.error()};
  return {*st == platform::Status::Running, Error()};
}

std::pair<bool, Error> isServiceStopped(ServiceManager& s) {
  auto st = statusOf(s);
  if (!st) return {false, st.error()};
  return {*st == platform::Status::Stopped, Error()};
}

Error startService(ServiceManager& s) {
  if (!s.service) return Error::New("the service handle was released");
  return s.service->Start(s.Name);
}

std::pair<bool, Error> stopService(ServiceManager& s) {
  if (!s.service) return {false, Error::New("the service handle was released")};
  // A stop that the library accepts can still report false: the following status query decides,
  // and it says false until the service reads as Stopped.
  if (Error e = s.service->Stop(s.Name)) return {false, e};
  return isServiceStopped(s);
}

Error releaseService(ServiceManager& s) {
  // Releasing twice returns no error, since reset on an empty pointer does nothing; later
  // operations fail on the null check.
  s.service.reset();
  return Error();
}

}  // namespace common::servicemanager

// The service operator: starts and stops operating-system services with a pause first and
// long back-off retries.
#pragma once

#include <string>

#include "common/base/hook.h"
#include "common/servicemanager/servicemanager.h"
#include "src/tovrin/operator/operator.h"

namespace tovrin::operators::service {

class Operator : public operators::Operator {
 public:
  explicit Operator(OperatorRecord r) : record_(std::move(r)) {}
  Outcome Process(const std::string& txid, const std::string& baseDir) override;

 private:
  OperatorRecord record_;
};

using common::servicemanager::ServiceManager;

// Up to `attempts` tries after back-off waits; true exactly when the error is absent.
std::pair<bool, Error> startAction(const std::string& txid, int attempts, ServiceManager& svc);
std::pair<bool, Error> stopAction(const std::string& txid, int attempts, ServiceManager& svc);
inline common::base::Hook<std::pair<bool, Error>(const std::string&, int, ServiceManager&)>
    StartAction{startAction};
inline common::base::Hook<std::pair<bool, Error>(const std::string&, int, ServiceManager&)>
    StopAction{stopAction};

}  // namespace tovrin::operators::service

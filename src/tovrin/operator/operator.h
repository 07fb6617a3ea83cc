// Operators: one small value per manifest operation that knows how to run it. The factory
// picks the operator by the operation's type.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/autoupdate/autoupdate.h"
#include "common/base/error.h"
#include "common/base/hook.h"
#include "src/tovrin/manifest/manifest.h"

namespace tovrin::operators {

using common::autoupdate::PackageInstallationStatus;
using common::base::Error;
using tovrin::manifest::Operation;

// What an operator's Process answers: whether the package must be rolled back, and whether
// the operation failed. Either may come without the other.
struct Outcome {
  bool restore = false;
  Error err;
};

class Operator {
 public:
  virtual ~Operator() = default;
  virtual Outcome Process(const std::string& txid, const std::string& baseDir) = 0;
};

// The common content of operators: the operation, the extracted package folder and a copy of
// the package row (whose installation variables it shares with the caller's row).
struct OperatorRecord {
  Operation Operation_;
  std::string ManifestPath;
  PackageInstallationStatus Status;
};

// Whether a failed operation asks for a roll-back: its restoreOnFailure, which in a
// "package-vendor" package counts only when the configuration's ConsiderRestoreOnFailure is on
// too.
bool restoreWanted(const OperatorRecord& r);

// The steps that both "Configuration" operators share around their own change of the target:
// the start line (a format taking the operation), the delivered file's checksum (a failed or
// wrong check always asks for a roll-back), then `change`. A failed change asks for a roll-back
// when `restore` is set; otherwise it is logged and the operation counts as done.
Outcome processConfiguration(const std::string& txid, std::string_view startLine,
                             const std::string& deliveredFile, const Operation& op, bool restore,
                             const std::function<Error()>& change);

// Any operation type that the system does not know: does nothing and succeeds.
class DefaultOperator : public Operator {
 public:
  explicit DefaultOperator(OperatorRecord r) : record_(std::move(r)) {}
  Outcome Process(const std::string&, const std::string&) override { return {}; }

 private:
  OperatorRecord record_;
};

std::unique_ptr<Operator> getOperator(const std::string& manifestVersion,
                                      const std::string& operationType,
                                      const std::string& manifestPath,
                                      const PackageInstallationStatus& row, const Operation& op);
inline common::base::Hook<std::unique_ptr<Operator>(
    const std::string&, const std::string&, const std::string&, const PackageInstallationStatus&,
    const Operation&)>
    GetOperator{getOperator};

}  // namespace tovrin::operators

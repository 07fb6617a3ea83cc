#include "src/tovrin/operator/operator.h"

#include "src/tovrin/operator/file/file.h"
#include "src/tovrin/operator/jsonPatch/jsonPatch.h"
#include "src/tovrin/operator/service/service.h"

namespace tovrin::operators {

namespace {

// Stands in for an operator that this build does not have yet: it fails the operation
// without asking for a roll-back, so that nothing counts as done that was not done.
class UnsupportedOperator : public Operator {
 public:
  explicit UnsupportedOperator(std::string type) : type_(std::move(type)) {}
  Outcome Process(const std::string&, const std::string&) override {
    return {false, Error::Errorf("%s | %s | %s : Operation type %s is not supported", "Internal",
                                 "Operational", "TQOperatorError", type_)};
  }

 private:
  std::string type_;
};

}  // namespace

std::unique_ptr<Operator> getOperator(const std::string& manifestVersion,
                                      const std::string& operationType,
                                      const std::string& manifestPath,
                                      const PackageInstallationStatus& row, const Operation& op) {
  OperatorRecord r{op, manifestPath, row};
  if (operationType == "File") return std::make_unique<file::Operator>(std::move(r));
  if (operationType == "Service") return std::make_unique<service::Operator>(std::move(r));
  if (operationType == "Configuration") {
    if (manifestVersion == "2.0") return std::make_unique<jsonPatch::Operator>(op, manifestPath);
    // the merge operator for every other version
    return std::make_unique<UnsupportedOperator>(operationType);
  }
  return std::make_unique<DefaultOperator>(std::move(r));
}

}  // namespace tovrin::operators

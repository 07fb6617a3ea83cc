#include "src/tovrin/operator/operator.h"

#include "src/config/config.h"
#include "src/fileutils/fileutils.h"
#include "src/tovrin/operator/conf/conf.h"
#include "src/tovrin/operator/file/file.h"
#include "src/tovrin/operator/jsonPatch/jsonPatch.h"
#include "src/tovrin/operator/service/service.h"
#include "src/util/globals.h"

namespace tovrin::operators {

namespace {
// The texts that both "Configuration" operators share.
namespace configText {
constexpr std::string_view kChecksumError =
    "%s : Error while validating Checksum for operation: %+v, Error : %v";
constexpr std::string_view kChecksumInvalid = "%s : Checksum invalid for config operation: %+v";
constexpr std::string_view kOperationFailed =
    "%s : Config operation failed. Error:- %v Operation: %+v";
constexpr std::string_view kChecksumCode = "TQConfigOperationChecksumError";
constexpr std::string_view kOperationCode = "TQConfigOperationError";
}  // namespace configText
}  // namespace

bool restoreWanted(const OperatorRecord& r) {
  if (!r.Operation_.RestoreOnFailure) return false;
  if (r.Status.Type == "package-vendor") return config::CurrentConfig().ConsiderRestoreOnFailure;
  return true;
}

Outcome processConfiguration(const std::string& txid, std::string_view startLine,
                             const std::string& deliveredFile, const Operation& op, bool restore,
                             const std::function<Error()>& change) {
  using namespace configText;
  util::processLogger->Info(txid, startLine, op);
  auto [valid, err] = fileutils::ValidateChecksum(deliveredFile, op.FileHash, op.FileHashType);
  if (err) return {true, Error::Errorf(kChecksumError, kChecksumCode, op, err)};
  if (!valid) return {true, Error::Errorf(kChecksumInvalid, kChecksumCode, op)};
  Error cause = change();
  if (!cause) return {};
  if (restore) return {true, Error::Errorf(kOperationFailed, kOperationCode, cause, op)};
  util::processLogger->Error(txid, kOperationCode, kOperationFailed, kOperationCode, cause, op);
  return {};
}

std::unique_ptr<Operator> getOperator(const std::string& manifestVersion,
                                      const std::string& operationType,
                                      const std::string& manifestPath,
                                      const PackageInstallationStatus& row, const Operation& op) {
  OperatorRecord r{op, manifestPath, row};
  if (operationType == "File") return std::make_unique<file::Operator>(std::move(r));
  if (operationType == "Service") return std::make_unique<service::Operator>(std::move(r));
  if (operationType == "Configuration") {
    // The JSON-patch operator for exactly "2.0", the merge operator for any other version.
    if (manifestVersion == "2.0") return std::make_unique<jsonPatch::Operator>(op, manifestPath);
    return std::make_unique<conf::ConfigOperator>(std::move(r));
  }
  return std::make_unique<DefaultOperator>(std::move(r));
}

}  // namespace tovrin::operators

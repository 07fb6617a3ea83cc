#include "src/tovrin/operator/file/internal/action/action.h"

namespace tovrin::operators::file::action {

// Interim: installer programs are not run yet.
Error executeAction(const std::string&, const std::string&, common::autoupdate::PackageInstallationStatus&,
                    const tovrin::manifest::Operation& op) {
  return Error::Errorf("%s | %s | %s : Unsupported action : %s for File Operation", "Internal", "Operational",
                       "TQFileOperationError", op.Action);
}

}  // namespace tovrin::operators::file::action

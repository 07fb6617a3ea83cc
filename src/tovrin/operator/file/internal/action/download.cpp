#include "src/tovrin/operator/file/internal/action/action.h"

namespace tovrin::operators::file::action {

// Downloads and web-function values are not part of this build: the action fails like an
// unsupported one, so that nothing counts as fetched.
Error downloadAction(const std::string&, const std::string&,
                     const tovrin::manifest::Operation& op) {
  return Error::Errorf("%s | %s | %s : Unsupported action : %s for File Operation", "Internal",
                       "Operational", "TQFileOperationError", op.Action);
}

}  // namespace tovrin::operators::file::action

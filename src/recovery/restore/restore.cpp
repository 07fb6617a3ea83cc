#include "src/recovery/restore/restore.h"

namespace recovery::restore {

// Interim: nothing can be rolled back yet, which is reported as a failed roll-back.
Error restore(const std::string&, const std::string&, const tovrin::manifest::PackageManifest&, const std::string&,
              const common::autoupdate::PackageInstallationStatus&) {
  return Error::New("TQRestoreError: roll-back is not supported yet");
}

}  // namespace recovery::restore

#include "src/recovery/backup/backup.h"

namespace recovery::backup {

void ClearRecords() {
  newFileList.clear();
  renamedFileList.clear();
  backupFileList.clear();
  serviceActionList.clear();
}

// Interim: the restore point is not taken yet, so a package that lists files for backup fails
// before any operation runs.
Error backup(const std::string&, const std::string&, const std::vector<std::string>& paths) {
  if (paths.empty()) return Error();
  return Error::New("TQManifestBackupError : restore points are not supported yet");
}

Error destroyRestorePoint(const std::string&, const tovrin::manifest::PackageManifest&, const std::string&) {
  return Error();
}

}  // namespace recovery::backup

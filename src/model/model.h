// Records of the roll-back: a file and its other path, a service and the action done to it.
#pragma once

#include <string>

#include "common/base/record.h"

namespace model {

struct BackupFile {
  std::string OldName;
  std::string NewName;
  friend bool operator==(const BackupFile&, const BackupFile&) = default;
};
TOVRIN_RECORD(BackupFile, field("OldName", &BackupFile::OldName),
              field("NewName", &BackupFile::NewName))

struct BackupServices {
  std::string Name;
  std::string Action;
  friend bool operator==(const BackupServices&, const BackupServices&) = default;
};
TOVRIN_RECORD(BackupServices, field("Name", &BackupServices::Name),
              field("Action", &BackupServices::Action))

}  // namespace model

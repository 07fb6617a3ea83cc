// Small file helpers shared by the tests that build trees on disk.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/base/file.h"

namespace testfiles {

// Writes a file, making its folders first; answers its path.
inline std::string Write(const std::string& path, const std::string& content,
                         unsigned mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (common::base::WriteWholeFile(path, content, mode)) return "";
  ::chmod(path.c_str(), mode);
  return path;
}

// The file's content, or "<missing>".
inline std::string Content(const std::string& path) {
  auto d = common::base::ReadWholeFile(path);
  return d ? *d : "<missing>";
}

// The file's permission bits (with setuid, setgid and sticky), or 0 when it cannot be read.
inline unsigned Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace testfiles

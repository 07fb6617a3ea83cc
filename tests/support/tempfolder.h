// Fresh temporary folders for tests and benchmarks: each is made with a name of its own, so that
// runs side by side never share one, under TMPDIR when it is set, and is removed with what it
// holds when its guard ends. A folder that cannot be made throws, which fails the test that
// asked for it (or ends the benchmark) instead of letting it write elsewhere.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testfiles {

// The folder for temporary files: TMPDIR, or /tmp when it is unset or empty.
inline std::string TempRoot() {
  const char* dir = ::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

class TempFolder {
 public:
  // Makes the folder <parent>/<prefix>-XXXXXX (mode 0700); parent defaults to TempRoot().
  explicit TempFolder(const std::string& prefix, const std::string& parent = TempRoot()) {
    const std::string pattern = parent + "/" + prefix + "-XXXXXX";
    std::string made = pattern;  // mkdtemp fills in the Xs, also when it fails
    if (::mkdtemp(made.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder " + pattern + ": " +
                               std::strerror(errno));
    }
    // Absolute and without doubled or trailing slashes, whatever TMPDIR holds, so that paths
    // made from it compare as text.
    path_ = std::filesystem::absolute(made).lexically_normal().string();
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testfiles

// A scoped change of the working folder for tests: the process has one working folder, so a
// test that leaves it changed breaks every later test that uses relative paths.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace testfiles {

// Enters dir for the guard's life and goes back to the earlier working folder when it ends.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& dir)
      : saved_(std::filesystem::current_path()), entered_(::chdir(dir.c_str()) == 0) {}
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() {
    if (::chdir(saved_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << saved_;
  }

  // False when dir could not be entered; the working folder is then unchanged.
  bool Entered() const { return entered_; }

 private:
  std::filesystem::path saved_;
  bool entered_;
};

}  // namespace testfiles

// Zip archives for tests, made by the zip program from files written to a scratch folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "common/base/path.h"
#include "common/process/process.h"
#include "tests/support/testfiles.h"

namespace testfiles {

// Writes the files (relative name -> content) under the folder src, which must not exist yet,
// and zips them into archive; answers the zip program's output on failure, "" on success.
inline std::string MakeZip(const std::string& src, const std::string& archive,
                           const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) {
    if (Write(src + "/" + name, content).empty()) return "cannot write " + name;
  }
  std::filesystem::create_directories(src);
  // zip adds ".zip" to a name without it, so the archive is made under that name first.
  const std::string made = src + ".zip";
  common::process::Command zip("/usr/bin/zip", {"-q", "-r", made, "."});
  zip.Dir = src;
  common::process::Output out;
  if (common::base::Error err = common::process::Run(zip, out)) return err.message() + out.Stdout;
  std::filesystem::rename(made, archive);
  return "";
}

}  // namespace testfiles

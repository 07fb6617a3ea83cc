// Time and peak memory of a benchmark step that runs as a program of its own: our steps run
// this benchmark again with a flag and print their high-water mark, so that peers and our
// code are measured the same way.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/file.h"
#include "common/process/process.h"

namespace bench {

struct ProgramSample {
  double seconds;
  long rssKiB;
};

// Runs argv to its end; a failure ends the benchmark.
inline ProgramSample runProgram(const std::vector<std::string>& argv) {
  namespace process = common::process;
  process::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.Stderr = process::Stdio::Inherit;
  auto start = std::chrono::steady_clock::now();
  process::Output out;
  if (common::base::Error err = process::Run(cmd, out)) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), err.message().c_str());
    std::exit(1);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Our own steps report their high-water mark since exec; for other programs the kernel's
  // figure also counts the spawning process's pages, so it is an upper bound.
  long rss = cmd.MaxResidentKiB();
  if (auto at = out.Stdout.rfind("hwm="); at != std::string::npos) {
    rss = std::stol(out.Stdout.substr(at + 4));
  }
  return ProgramSample{s, rss};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Prints the process's peak resident memory in KiB, from /proc/self/status, for runProgram.
inline void printHighWater() {
  auto status = common::base::ReadWholeFile("/proc/self/status");
  if (!status) return;
  auto at = status->find("VmHWM:");
  if (at == std::string::npos) return;
  std::printf("hwm=%ld\n", std::stol(status->substr(at + 6)));
}

}  // namespace bench

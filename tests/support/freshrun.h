// A part of a test that must run in a process of its own that nothing ran in before, such as
// what a process does only once: a new run of this test program that runs the current test
// alone, reaches the same call and runs the part there. Unlike a death test, it writes no
// files (GoogleTest captures a child's output in /tmp).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process/process.h"

namespace testfiles {

// In the new run, runs fn and ends that run: with exit status 0 when fn returns, or with the
// status that fn exits with. Here, answers the new run's exit status, or -1 when it could not
// be started or a signal ended it.
inline int ExitStatusInFreshRun(const std::function<void()>& fn) {
  // Names the test that the new run is for.
  static constexpr const char* kVariable = "TOVRIN_FRESH_RUN";
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* mark = ::getenv(kVariable); mark != nullptr && test == mark) {
    fn();
    std::exit(0);
  }
  // GoogleTest's variables stay behind: sharding could leave the test out of the new run.
  const std::string prefix = std::string(kVariable) + "=";
  std::vector<std::string> env{prefix + test};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with(prefix) && !entry.starts_with("GTEST_")) env.emplace_back(entry);
  }
  common::process::Command run("/proc/self/exe", {"--gtest_filter=" + test});
  run.Env = env;
  run.Stderr = common::process::Stdio::Inherit;
  if (run.Start()) return -1;
  const common::base::Error err = run.Wait();
  if (!err) return 0;
  const auto* exit = err.As<common::process::ExitError>();
  return exit != nullptr ? exit->ExitCode() : -1;
}

}  // namespace testfiles

// Time and peak memory of one step, measured in a forked child so that the peak is the step's
// own: the child resets its high-water mark, takes its resident size as the baseline, runs the
// step, and reports the step's time and its high-water mark less the baseline. The child ends
// without freeing what the step made, so freeing is not counted either.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/programs.h"

namespace bench {

inline long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  }
  return -1;
}

struct Sample {
  double seconds = 0;
  long peakKiB = 0;
};

// Runs step in a child, which holds its own copy of everything; a step that answers false
// ends the benchmark.
inline Sample measure(const std::function<bool()>& step) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    close(fds[0]);
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";  // resets the high-water mark to the current resident size
    }
    const long base = statusKiB("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    bool ok = step();
    Sample s;
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.peakKiB = ok ? statusKiB("VmHWM:") - base : -1;
    if (write(fds[1], &s, sizeof s) != sizeof s) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Sample s;
  if (read(fds[0], &s, sizeof s) != sizeof s) std::exit(1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (s.peakKiB < 0) {
    std::fprintf(stderr, "a measured step failed\n");
    std::exit(1);
  }
  return s;
}

// Measures step runs times: the median time and the highest peak.
inline Sample measureRuns(int runs, const std::function<bool()>& step) {
  std::vector<double> times;
  long peak = 0;
  for (int r = 0; r < runs; ++r) {
    Sample s = measure(step);
    times.push_back(s.seconds);
    peak = std::max(peak, s.peakKiB);
  }
  return Sample{median(std::move(times)), peak};
}

}  // namespace bench

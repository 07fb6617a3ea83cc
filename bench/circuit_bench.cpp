// The cost of the circuit hook over a run of about one microsecond.
//
//   circuit_bench [--calls 200000] [--commands 20000]
//
// Off: the hook against calling the same run directly, in alternating rounds; the best
// round of each counts. On: the cost per command of the breaker (a runner and a watcher task
// per command), for one caller and for four callers at once, with the metrics counted as usual
// and with the metric monitor stalled so that its queue fills and stays full (as a slow
// collector would leave it: collectors are fed only by that monitor).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/options.h"
#include "common/circuit/circuit.h"
#include "common/trevik/trevik.h"

namespace {

using Clock = std::chrono::steady_clock;
using common::base::Error;

// About a microsecond of work.
Error run() {
  const auto until = Clock::now() + std::chrono::microseconds(1);
  while (Clock::now() < until) {
  }
  return Error();
}

template <class F>
double nanosPerCall(long n, F&& f) {
  const auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

struct Spread {
  double mean, p50, p99, wallPerCommand;
  long refused;  // "max concurrency"
};

// Commands of one name from `callers` tasks at once; the time of each command as its caller
// sees it.
Spread commands(common::trevik::Breaker& breaker, const std::string& name, long n, int callers) {
  std::vector<std::vector<double>> times(callers);
  std::vector<std::thread> tasks;
  const auto start = Clock::now();
  std::atomic<long> failed{0};
  std::string firstError;
  std::mutex mu;
  for (int c = 0; c < callers; ++c) {
    tasks.emplace_back([&, c] {
      times[c].reserve(n / callers);
      for (long i = 0; i < n / callers; ++i) {
        const auto t0 = Clock::now();
        if (Error err = breaker.Do(name, run)) {
          if (failed++ == 0) {
            std::lock_guard<std::mutex> lock(mu);
            firstError = err.message();
          }
        }
        times[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : tasks) t.join();
  const double wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double t : all) sum += t;
  if (failed && firstError != "trevik: max concurrency") {
    std::printf("  (%ld commands failed, first: %s)\n", failed.load(), firstError.c_str());
  }
  return {sum / all.size(), all[all.size() / 2], all[all.size() * 99 / 100], wall / all.size(),
          failed.load()};
}

void print(const char* what, int callers, const Spread& s, long n) {
  std::printf(
      "breaker on, %s, %d caller(s): %.1f us/command as the caller sees it (p50 %.1f, p99 "
      "%.1f), %.1f us of wall time per command, %ld of %ld refused for max concurrency\n",
      what, callers, s.mean, s.p50, s.p99, s.wallPerCommand, s.refused, n);
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 200000, cmds = 20000;
  bench::Options options("circuit_bench");
  options.add("--calls", calls);
  options.add("--commands", cmds);
  options.read(argc, argv);

  const std::string host = "bench.example";
  double direct = 1e18, hook = 1e18;
  for (int round = 0; round < 5; ++round) {
    direct = std::min(direct, nanosPerCall(calls, [] { (void)run(); }));
    hook = std::min(hook, nanosPerCall(calls, [&] {
      (void)common::circuit::Do(host, false, run, nullptr);
    }));
  }
  std::printf("hook off: direct %.1f ns/call, hook %.1f ns/call, ratio %.3f\n", direct, hook,
              hook / direct);

  common::trevik::Breaker breaker;
  for (int callers : {1, 4}) {
    Spread s = commands(breaker, "counted", cmds, callers);
    print("metrics counted", callers, s, cmds);
  }
  auto stalled = std::get<0>(breaker.GetCircuit("stalled"));
  stalled->metrics().stop();
  for (int callers : {1, 4}) {
    Spread s = commands(breaker, "stalled", cmds, callers);
    print("metric queue full", callers, s, cmds);
  }
  return 0;
}

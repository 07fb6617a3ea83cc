// Speed and memory of a one-member JSON patch of a large configuration file: our engine
// (decode the patch, apply it, write with four blanks of indent) against nlohmann's parse +
// patch + dump(4) of the same bytes, in the same run.
//
//   patch_bench [--mib 10] [--runs 5]
//
// The configuration is generated: sections of settings with strings, numbers, flags, lists
// and nested objects. Each step runs in a forked child (bench/measure.h); the ratios are
// ours / theirs of the median time and of the highest peak.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/measure.h"
#include "bench/options.h"
#include "bench/random.h"
#include "src/quillet/quillet.h"

namespace {

using bench::measureRuns;
using bench::Random;
using bench::Sample;

// {"section-0":{"name":"service-0","port":8080,"ratio":0.42,"enabled":true,
//   "hosts":["h0.example","h1.example"],"limits":{"cpu":3,"memory":"512Mi"},...},...}
std::string configuration(std::size_t size) {
  Random r(3);
  std::string out = "{";
  out.reserve(size + 512);
  for (std::uint64_t id = 0; out.size() + 300 < size; ++id) {
    if (out.size() > 1) out += ',';
    const std::string n = std::to_string(id);
    out += "\n  \"section-" + n + "\": {\"name\": \"service-" + n +
           "\", \"port\": " + std::to_string(1024 + r.next() % 60000) + ", \"ratio\": 0." +
           std::to_string(r.next() % 1000) + ", \"enabled\": " + (r.next() % 2 ? "true" : "false") +
           ", \"hosts\": [\"h" + std::to_string(r.next() % 100) + ".example\", \"h" +
           std::to_string(r.next() % 100) +
           ".example\"], \"limits\": {\"cpu\": " + std::to_string(r.next() % 16) +
           ", \"memory\": \"" + std::to_string(r.next() % 4096) +
           "Mi\"}, \"path\": \"/opt/agent/plugins/p" + n +
           "/bin\", \"timeoutSeconds\": " + std::to_string(r.next() % 600) + "}";
  }
  out += "\n}\n";
  return out;
}

// Keeps a result alive until the child ends, so that the optimiser keeps the work.
std::string* volatile kept = nullptr;

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 10;
  int runs = 5;
  bench::Options options("patch_bench");
  options.add("--mib", mib);
  options.add("--runs", runs);
  options.read(argc, argv);
  const std::string doc = configuration(mib << 20);
  const std::string patch =
      R"([{"op":"replace","path":"/section-17/limits/memory","value":"1024Mi"}])";

  auto ours = [&] {
    auto p = quillet::DecodePatch(patch);
    if (!p) return false;
    auto out = p->ApplyIndentAllowRemove(doc, "    ", true);
    if (!out) return false;
    kept = new std::string(std::move(*out));
    return true;
  };
  auto theirs = [&] {
    nlohmann::json j = nlohmann::json::parse(doc);
    j = j.patch(nlohmann::json::parse(patch));
    kept = new std::string(j.dump(4));
    return true;
  };

  struct Step {
    const char* name;
    std::function<bool()> run;
  } steps[] = {{"nlohmann parse+patch+dump(4)", theirs}, {"ours", ours}};
  std::printf("configuration: %.1f MiB, one-member patch, %d runs (median time, highest peak)\n",
              doc.size() / 1048576.0, runs);
  double theirTime = 0;
  long theirPeak = 0;
  for (const Step& s : steps) {
    const Sample m = measureRuns(runs, s.run);
    const double t = m.seconds;
    const long peak = m.peakKiB;
    if (theirTime == 0) {
      theirTime = t;
      theirPeak = peak;
    }
    std::printf("  %-30s %7.3f s  %7.1f MiB   time x%.2f  memory x%.2f\n", s.name, t, peak / 1024.0,
                t / theirTime, static_cast<double>(peak) / theirPeak);
  }
  // Both gave the same document (member order and escapes aside); checked last, so that the
  // measured children do not inherit this check's freed heap.
  {
    auto p = quillet::DecodePatch(patch);
    auto out = p->ApplyIndentAllowRemove(doc, "    ", true);
    if (!out || nlohmann::json::parse(*out) !=
                    nlohmann::json::parse(doc).patch(nlohmann::json::parse(patch))) {
      std::fprintf(stderr, "the two results differ\n");
      return 1;
    }
  }
}

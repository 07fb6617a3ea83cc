// Speed and memory of archive extraction and file checksums against the usual command-line
// tools, on the same data in the same run.
//
//   files_bench [--archive-mib 150] [--file-mib 1024] [--runs 5] [--dir $TMPDIR or /tmp]
//
// The archive packs a generated tree of twice --archive-mib MiB; --file-mib is the size of the
// file whose checksums are taken. Everything is written in a fresh folder inside --dir, which
// is removed at the end.
//
// Each measured step runs in a process of its own, so that its peak resident memory is its
// own. The ratios are ours / theirs of the median wall time.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/options.h"
#include "bench/programs.h"
#include "bench/random.h"
#include "common/base/file.h"
#include "common/base/io.h"
#include "common/checksum/checksum.h"
#include "common/process/process.h"
#include "src/util/util.h"

namespace {

namespace fs = std::filesystem;
namespace process = common::process;

using Sample = bench::ProgramSample;
using bench::median;
using bench::printHighWater;

// A fast generator for data that compresses to about half: each block is half random bytes,
// half words from a small vocabulary.
class Data : public bench::Random {
 public:
  using Random::Random;
  void fill(std::string& out, std::size_t n) {
    static const char* kWords[] = {"install ", "package ",  "agent ",  "config ", "service ",
                                   "value ",   "manifest ", "backup ", "\n"};
    out.clear();
    out.reserve(n);
    while (out.size() < n) {
      for (int i = 0; i < 256 && out.size() < n; ++i) {
        std::uint64_t r = next();
        out.append(reinterpret_cast<const char*>(&r), std::min<std::size_t>(8, n - out.size()));
      }
      const std::size_t boundary = (out.size() / 4096 + 1) * 4096;
      while (out.size() < n && out.size() < boundary) {
        out += kWords[next() % 9];
      }
    }
    out.resize(n);
  }
};

void writeFile(const std::string& path, std::size_t size, Data& gen) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::string chunk;
  for (std::size_t done = 0; done < size;) {
    std::size_t n = std::min<std::size_t>(size - done, 1 << 20);
    gen.fill(chunk, n);
    if (common::base::WriteAll(fd, chunk, path)) std::exit(1);
    done += n;
  }
  ::close(fd);
}

Sample run(const std::vector<std::string>& argv) { return bench::runProgram(argv); }

struct Series {
  std::vector<double> times;
  long rssKiB = 0;
  void add(const Sample& s) {
    times.push_back(s.seconds);
    rssKiB = std::max(rssKiB, s.rssKiB);
  }
};

void report(const std::string& what, const Series& ours,
            const std::map<std::string, Series>& peers) {
  double best = 1e100;
  std::string bestName;
  for (const auto& [name, s] : peers) {
    double m = median(s.times);
    std::printf("  %-28s %8.3f s  peak <= %5.1f MiB\n", name.c_str(), m, s.rssKiB / 1024.0);
    if (m < best) {
      best = m;
      bestName = name;
    }
  }
  double m = median(ours.times);
  std::printf("  %-28s %8.3f s  peak    %5.1f MiB\n", ("ours: " + what).c_str(), m,
              ours.rssKiB / 1024.0);
  std::printf("  ratio ours / %s = %.3f\n\n", bestName.c_str(), m / best);
}

int childUnzip(const std::string& archive, const std::string& target) {
  common::base::Error err = util::Unzip("bench", archive, target);
  if (err) std::fprintf(stderr, "%s\n", err.message().c_str());
  printHighWater();
  return err ? 1 : 0;
}

int childDigest(const std::string& kind, const std::string& path) {
  namespace checksum = common::checksum;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  common::base::FdReader in(fd, path);
  auto sum = (*checksum::GetService(checksum::GetType(kind)))->Calculate(in);
  ::close(fd);
  if (!sum) return 1;
  std::printf("%s  %s\n", sum->c_str(), path.c_str());
  printHighWater();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--unzip") == 0) return childUnzip(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--digest") == 0) return childDigest(argv[2], argv[3]);

  std::size_t archiveMiB = 150, fileMiB = 1024;
  int runs = 5;
  std::string parent = testfiles::TempRoot();
  bench::Options options("files_bench");
  options.add("--archive-mib", archiveMiB);
  options.add("--file-mib", fileMiB);
  options.add("--runs", runs);
  options.add("--dir", parent);
  options.read(argc, argv);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const auto folder = bench::workFolder("files_bench", parent);
  const std::string dir = folder->Path();
  fs::create_directories(dir + "/tree/small");
  Data gen(42);

  // The tree: about twice the archive size unpacked, a third in thousands of small files and
  // the rest in four large ones.
  const std::size_t unpacked = archiveMiB * 2 << 20;
  std::size_t smallTotal = 0;
  int smallCount = 0;
  while (smallTotal < unpacked / 3) {
    std::size_t size = 1024 + gen.next() % (63 * 1024);
    std::string sub = dir + "/tree/small/d" + std::to_string(smallCount % 50);
    fs::create_directories(sub);
    writeFile(sub + "/f" + std::to_string(smallCount) + ".dat", size, gen);
    smallTotal += size;
    ++smallCount;
  }
  for (int i = 0; i < 4; ++i) {
    writeFile(dir + "/tree/large" + std::to_string(i) + ".bin", (unpacked - smallTotal) / 4, gen);
  }
  const std::string archive = dir + "/bench.zip";
  {
    process::Command zip("/usr/bin/zip", {"-q", "-r", archive, "."});
    zip.Dir = dir + "/tree";
    process::Output out;
    if (process::Run(zip, out)) return 1;
  }
  std::printf("archive: %.1f MiB, %d small files + 4 large, %.1f MiB unpacked; %d runs\n\n",
              fs::file_size(archive) / 1048576.0, smallCount, unpacked / 1048576.0, runs);

  Series oursUnzip;
  std::map<std::string, Series> peerUnzip;
  for (int r = 0; r < runs; ++r) {
    for (int which = 0; which < 2; ++which) {
      std::string target = dir + "/out";
      fs::remove_all(target);
      ::sync();
      if ((which + r) % 2 == 0) {
        oursUnzip.add(run({self, "--unzip", archive, target}));
      } else {
        peerUnzip["unzip -o -q"].add(run({"/usr/bin/unzip", "-o", "-q", archive, "-d", target}));
      }
    }
  }
  std::printf("extraction\n");
  report("Unzip", oursUnzip, peerUnzip);

  const std::string big = dir + "/big.bin";
  writeFile(big, fileMiB << 20, gen);
  run({"/usr/bin/cat", big});  // into the page cache
  struct Kind {
    std::string name;
    std::vector<std::vector<std::string>> peers;
  };
  const Kind kinds[] = {
      {"MD5", {{"/usr/bin/openssl", "dgst", "-md5", big}, {"/usr/bin/md5sum", big}}},
      {"SHA1", {{"/usr/bin/openssl", "dgst", "-sha1", big}, {"/usr/bin/sha1sum", big}}},
      {"SHA256", {{"/usr/bin/openssl", "dgst", "-sha256", big}, {"/usr/bin/sha256sum", big}}},
  };
  std::printf("checksum of %zu MiB\n", fileMiB);
  for (const Kind& k : kinds) {
    Series ours;
    std::map<std::string, Series> peers;
    for (int r = 0; r < runs; ++r) {
      ours.add(run({self, "--digest", k.name, big}));
      for (const auto& p : k.peers) {
        std::string name = fs::path(p[0]).filename().string();
        if (p.size() > 2) name += " " + p[1] + " " + p[2];
        peers[name].add(run(p));
      }
    }
    std::printf("%s\n", k.name.c_str());
    report("Calculate " + k.name, ours, peers);
  }
  return 0;
}

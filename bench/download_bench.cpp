// Speed and memory of a checked download against the usual command-line tools, on the same
// data from the same loopback server in the same run: Download with SHA-256 validation
// against `curl -o` followed by `openssl dgst -sha256`.
//
//   download_bench [--mib 1024] [--runs 5] [--dir $TMPDIR or /tmp]
//
// Everything is written in a fresh folder inside --dir, which is removed at the end.
//
// Each measured step runs in a process of its own, so that its peak resident memory is its
// own. The ratio is ours / theirs of the median wall time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/options.h"
#include "bench/programs.h"
#include "bench/random.h"
#include "common/base/io.h"
#include "common/checksum/digest.h"
#include "common/downloader/http/http.h"

namespace {

namespace fs = std::filesystem;

using Sample = bench::ProgramSample;
using bench::median;
using bench::printHighWater;

Sample run(const std::vector<std::string>& argv) { return bench::runProgram(argv); }

// Serves one file to every GET on 127.0.0.1 with sendfile, one request per connection.
class FileServer {
 public:
  // The address is zeroed, so its port is 0 and the kernel picks a free loopback port, which
  // getsockname writes back into a. A failed bind, listen or getsockname ends the program with
  // status 1 before any thread starts.
  explicit FileServer(std::string path) : path_(std::move(path)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    // The thread starts last because loop reads listener_, which must already be listening.
    thread_ = std::thread([this] { loop(); });
  }
  // loop notices stop_ within one 50 ms poll timeout. The join comes before close so that the
  // thread never polls a closed descriptor.
  ~FileServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/data.bin"; }

 private:
  // Connections are served one at a time on this single thread; a failed accept is skipped and the
  // loop polls again.
  void loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms timeout lets the loop recheck stop_ when no client arrives. Timeouts and poll
      // errors both just go round again.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }
  // The request is read only until the blank line that ends the header, or until 64 KiB. It is
  // never parsed, so any path gets the file. A client that closes early gets no answer.
  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    int file = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0) return;
    // Content-Length comes from fstat. Connection: close matches loop, which closes the socket
    // after each request.
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
    // WriteAll is truthy on failure, as where the source file is written, so the body is sent only
    // after the whole header went out.
    if (!common::base::WriteAll(fd, answer, "socket")) {
      off_t off = 0;
      while (off < st.st_size) {
        // sendfile moves off forward by the bytes it sent, so partial sends continue where they
        // stopped. A return of zero or an error ends the body early, short of Content-Length.
        ssize_t n = ::sendfile(fd, file, &off, static_cast<std::size_t>(st.st_size - off));
        if (n <= 0) break;
      }
    }
    ::close(file);
  }

  std::string path_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// This is the child side of a measured step. On success it reports its own high-water mark; on
// failure it prints the error code and message and exits 1.
int childDownload(const std::string& url, const std::string& dir, const std::string& sum) {
  namespace downloader = common::downloader;
  common::webClient::ClientConfig settings;
  settings.TimeoutMinute = 15;
  settings.DialTimeoutSecond = 30;
  downloader::Config cfg;
  cfg.URL = url;
  cfg.FileName = "ours.bin";
  cfg.DownloadLocation = dir;
  cfg.CheckSum = sum;
  cfg.CheckSumType = common::checksum::TypeSHA256;
  auto r =
      downloader::http::GetDownloader(common::webClient::ClientTypeTLS, settings)->Download(cfg);
  if (r.Error) {
    std::fprintf(stderr, "%s: %s\n", r.ErrorCode.c_str(), r.Error.message().c_str());
    return 1;
  }
  printHighWater();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The parent re-runs this binary with exactly these four arguments. That argv shape picks child
  // mode before Options parsing, so the child's arguments never reach the option checks.
  if (argc == 5 && std::strcmp(argv[1], "--download") == 0) {
    return childDownload(argv[2], argv[3], argv[4]);
  }
  std::size_t mib = 1024;
  int runs = 5;
  std::string parent = testfiles::TempRoot();
  bench::Options options("download_bench");
  options.add("--mib", mib);
  options.add("--runs", runs);
  options.add("--dir", parent);
  options.read(argc, argv);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const auto folder = bench::workFolder("download_bench", parent);
  const std::string dir = folder->Path();
  fs::create_directories(dir + "/out");
  const std::string source = dir + "/data.bin";
  {
    // The fixed seed gives the same data on every run. Hashing each block as it is written gives
    // the expected sum without reading the file again.
    bench::Random gen(42);
    common::checksum::Hasher sha(common::checksum::Digest::SHA256);
    int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // One block is 1 MiB held as 131072 64-bit words, so mib blocks make a file of mib MiB.
    std::vector<std::uint64_t> block((1 << 20) / 8);
    for (std::size_t m = 0; m < mib; ++m) {
      for (auto& w : block) w = gen.next();
      std::string_view bytes(reinterpret_cast<const char*>(block.data()), 1 << 20);
      sha.Update(bytes);
      if (common::base::WriteAll(fd, bytes, source)) return 1;
    }
    ::close(fd);
    const std::string sum = sha.HexFinal().value();

    FileServer server(source);
    const std::string ours = dir + "/out/ours.bin", theirs = dir + "/out/theirs.bin";
    std::vector<double> oursTimes, theirTimes;
    long oursRss = 0, theirRss = 0;
    for (int r = 0; r < runs; ++r) {
      for (int which = 0; which < 2; ++which) {
        // Both outputs are removed before each step, so neither tool writes over an earlier file.
        fs::remove(ours);
        fs::remove(theirs);
        // (which + r) % 2 alternates which tool goes first: in run 0 ours runs before
        // curl+openssl, in run 1 after it. Neither side is always the one that starts cold.
        if ((which + r) % 2 == 0) {
          Sample s = run({self, "--download", server.URL(), dir + "/out", sum});
          oursTimes.push_back(s.seconds);
          oursRss = std::max(oursRss, s.rssKiB);
        } else {
          Sample get = run({"/usr/bin/curl", "-s", "-f", "-o", theirs, server.URL()});
          Sample dgst = run({"/usr/bin/openssl", "dgst", "-sha256", theirs});
          // Their time is the sum of two processes, but their memory is the higher of the two
          // peaks. That is why their memory is printed as "peak <=".
          theirTimes.push_back(get.seconds + dgst.seconds);
          theirRss = std::max({theirRss, get.rssKiB, dgst.rssKiB});
        }
      }
    }
    double mo = median(oursTimes), mt = median(theirTimes);
    std::printf("download of %zu MiB from 127.0.0.1 with SHA-256, %d runs\n", mib, runs);
    std::printf("  %-36s %8.3f s  peak <= %5.1f MiB\n", "curl -o, then openssl dgst -sha256", mt,
                theirRss / 1024.0);
    std::printf("  %-36s %8.3f s  peak    %5.1f MiB\n", "ours: Download", mo, oursRss / 1024.0);
    std::printf("  ratio ours / curl+openssl = %.3f\n", mo / mt);
  }
  return 0;
}

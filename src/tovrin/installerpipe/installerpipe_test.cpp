#include "src/tovrin/installerpipe/installerpipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/base/times.h"
#include "common/runtime/logger/recording.h"
#include "src/util/globals.h"
#include "tests/support/loggerswap.h"
#include "tests/support/tempfolder.h"

namespace tovrin::installerpipe {
namespace {

using common::runtime::logger::RecordingLog;

// The address of a socket at path, which the temporary folder's place may make too long.
sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    throw std::runtime_error("socket path too long (TMPDIR names a deep folder): " + path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// A stand-in for the core program's listener: accepts one connection, keeps the request
// bytes and answers with the given bytes, all at once or one byte per `gap`.
class Listener {
 public:
  explicit Listener(std::string answer, std::chrono::milliseconds gap = {})
      : path_(tmp_.Path() + "/pipe") {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = unixAddress(path_);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this, answer, gap] {
      int c = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      // The request is complete once its 21-byte body follows the header block.
      while (received_.find("\r\n\r\n") == std::string::npos ||
             received_.size() < received_.find("\r\n\r\n") + 4 + 21) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        received_.append(buf, static_cast<std::size_t>(n));
      }
      if (!answer.empty()) {
        // Until the client has gone; its closed end must not end this process.
        for (std::size_t at = 0; at < answer.size();) {
          std::size_t n = gap.count() > 0 ? 1 : answer.size() - at;
          if (::send(c, answer.data() + at, n, MSG_NOSIGNAL) <= 0) break;
          at += n;
          if (gap.count() > 0) std::this_thread::sleep_for(gap);
        }
      } else {
        // Never answer: hold the connection until the client gives up and closes it.
        while (::read(c, buf, sizeof buf) > 0) {
        }
      }
      ::close(c);
    });
  }
  ~Listener() {
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  testfiles::TempFolder tmp_{"tovrin-pipe-test"};
  std::string path_;
  int fd_;
  std::thread thread_;
  std::string received_;
};

class Completion : public ::testing::Test {
 protected:
  void SetUp() override { logSwap_.emplace(util::processLogger, log_); }
  void TearDown() override { logSwap_.reset(); }
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::optional<testlog::LoggerSwap> logSwap_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  common::base::Hook<void(std::chrono::nanoseconds)>::Override noSleep_ =
      common::base::Sleep.override([this](std::chrono::nanoseconds d) { sleeps_.push_back(d); });
};

TEST_F(Completion, SendsOneRequestAndLogsTheStatus) {
  struct {
    std::string answer, line;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "installation done sent to core"},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       "non-ok status returned from sending done to core - status 500"},
  };
  for (const auto& c : cases) {
    log_ = std::make_shared<RecordingLog>();
    util::processLogger = log_;
    Listener listener(c.answer);
    auto dial = dialInstallerPipe.override([&] {
      return dialUnix(listener.path(), std::chrono::seconds(5), std::chrono::seconds(5));
    });
    SendCompletion("tx-1");
    EXPECT_EQ(listener.request(),
              "POST /installcomplete HTTP/1.1\r\nHost: \r\nUser-Agent: Tovrin-http-client/1.1\r\n"
              "Content-Length: 21\r\n\r\n{\"Name\":\"\",\"Type\":\"\"}");
    auto lines = log_->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, c.line);
    EXPECT_EQ(lines[0].txid, "tx-1");
    EXPECT_TRUE(lines[1].message.starts_with("done sent to Kestrum%!(EXTRA Time="))
        << lines[1].message;
  }
}

TEST_F(Completion, RetriesTheConnectionOnceThenGivesUpSilently) {
  int tries = 0;
  auto dial = dialInstallerPipe.override([&] {
    ++tries;
    return dialUnix("/tmp/tovrin-no-such-pipe", std::chrono::seconds(1), std::chrono::seconds(1));
  });
  SendCompletion("tx");
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2),
                                                            std::chrono::seconds(2)}));
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(Completion, AListenerThatNeverAnswersCannotHoldTheRun) {
  Listener silent("");
  auto [client, err] =
      dialUnix(silent.path(), std::chrono::seconds(1), std::chrono::milliseconds(200));
  ASSERT_FALSE(err);
  Client c(client, log_);
  c.SendDone("", "", "tx");
  ASSERT_EQ(log_->lines().size(), 1u);
  EXPECT_TRUE(log_->lines()[0].message.starts_with("Error sending done to Kestrum"))
      << log_->lines()[0].message;
}

TEST_F(Completion, TheWholeAnswerHasOneDeadline) {
  // The answer comes one byte every 2 ms, each well within any bound for a single read; the
  // clock moves 2 s at every look, so the 60 s for the whole answer pass after some thirty.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 160\r\n\r\n" + std::string(160, 'x');
  Listener slow(answer, std::chrono::milliseconds(2));
  const auto t0 = common::base::Time::FromUnix(1700000000);
  int looks = 0;
  auto clock =
      common::base::Now.override([&] { return t0.Add(std::chrono::seconds(2 * looks++)); });
  auto [client, err] = dialUnix(slow.path(), std::chrono::seconds(5), kAnswerTimeout);
  ASSERT_FALSE(err) << err.message();
  Client(client, log_).SendDone("", "", "tx");
  client.reset();
  ASSERT_EQ(log_->lines().size(), 1u);
  EXPECT_EQ(log_->lines()[0].message,
            "Error sending done to Kestrum read " + slow.path() + ": i/o timeout");
  EXPECT_LE(looks, 40);
}

TEST_F(Completion, AListenerGoneBeforeTheRequestIsALoggedError) {
  // The listener goes away between the connect and the request, and the connection waiting
  // in its queue with it: writing the request must fail with an error that is logged, not end
  // the process by SIGPIPE.
  testfiles::TempFolder tmp("tovrin-pipe-gone");
  const std::string path = tmp.Path() + "/pipe";
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = unixAddress(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto dial = dialInstallerPipe.override([&] {
    auto connected = dialUnix(path, std::chrono::seconds(1), std::chrono::seconds(1));
    ::close(fd);
    return connected;
  });
  SendCompletion("tx");
  ::unlink(path.c_str());
  auto lines = log_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].message.starts_with("Error sending done to Kestrum write fd ") &&
              lines[0].message.ends_with(": broken pipe"))
      << lines[0].message;
  EXPECT_TRUE(lines[1].message.starts_with("done sent to Kestrum")) << lines[1].message;
}

}  // namespace
}  // namespace tovrin::installerpipe

namespace tovrin::installerpipe {
namespace {

// A listener that runs as another user gets nothing: the pipe's folder is open to everyone.
TEST(InstallerPipePeer, AListenerOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
  // Open to everyone, as /tmp is, so that the other user can make the socket there.
  testfiles::TempFolder tmp("tovrin-pipe-peer");
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 01777), 0);
  std::string path = tmp.Path() + "/pipe";
  ::unlink(path.c_str());
  sockaddr_un addr = unixAddress(path);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
      _exit(3);
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[256];
    long total = 0;
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) total += n;
    (void)!::write(report[1], &total, sizeof total);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  auto log = std::make_shared<RecordingLog>();
  {
    auto [client, err] = dialUnix(path, std::chrono::seconds(2), std::chrono::seconds(2));
    ASSERT_FALSE(err) << err.message();
    Client(client, log).SendDone("", "", "tx");
  }
  long received = -1;
  ASSERT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::unlink(path.c_str());
  EXPECT_EQ(received, 0);
  ASSERT_EQ(log->lines().size(), 1u);
  EXPECT_TRUE(log->lines()[0].message.starts_with("Error sending done to Kestrum installer pipe"))
      << log->lines()[0].message;
}

}  // namespace
}  // namespace tovrin::installerpipe

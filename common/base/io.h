// Byte readers and writers: the ends through which log lines, checksums, processes, the
// version record and the plugin protocol read and write.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/times.h"

namespace common::base {

// The point by the clock (Now) past which a read or write that has to wait gives up; none
// waits as long as it takes. A deadline bounds a wait only on a non-blocking descriptor.
using Deadline = std::optional<Time>;
// The cause of the error of a read or write whose deadline has passed.
extern const Error ErrDeadlineExceeded;
// The time-out for poll(2) that waits up to the deadline: -1 without one, 0 once it has
// passed, else the milliseconds left, rounded up.
int PollTimeout(const Deadline& deadline);

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 means the end of the stream.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Error Write(std::string_view data) = 0;
};

class WriteCloser : public Writer {
 public:
  virtual Error Close() = 0;
};

// Reads from a descriptor that the caller owns; errors are PathErrors on `name`.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  // Bounds every later read; the descriptor becomes non-blocking.
  Error SetDeadline(Deadline deadline);

 private:
  int fd_;
  std::string name_;
  Deadline deadline_;
};

// Reads a text held in memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Writes to a file descriptor; closing closes the descriptor only when the writer owns it.
class FdWriter : public WriteCloser {
 public:
  explicit FdWriter(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  Error Write(std::string_view data) override;
  Error Close() override;
  // Bounds every later write; the descriptor becomes non-blocking.
  Error SetDeadline(Deadline deadline);

 private:
  int fd_;
  bool owned_;
  Deadline deadline_;
};

// Keeps everything written, for tests and for building output in memory.
class MemoryWriter : public WriteCloser {
 public:
  Error Write(std::string_view data) override;
  Error Close() override;
  std::string text() const;
  bool closed() const;

 private:
  mutable std::mutex lock_;
  std::string text_;
  bool closed_ = false;
};

// read(2) and write(2) that retry on EINTR and wait on a non-blocking descriptor, up to the
// deadline when one is given. WriteAll writes every byte; to a socket it sends without
// SIGPIPE, so a peer that has gone is the error EPIPE and never ends this process.
Result<std::size_t> ReadFd(int fd, char* buf, std::size_t n, const std::string& name,
                           const Deadline& deadline = std::nullopt);
Error WriteAll(int fd, std::string_view data, const std::string& name,
               const Deadline& deadline = std::nullopt);
// Makes a descriptor non-blocking, for reads and writes with a deadline.
Error SetNonBlocking(int fd, const std::string& name);

}  // namespace common::base

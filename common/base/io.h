// Byte readers and writers: the ends through which log lines, checksums, processes, the
// version record and the plugin protocol read and write.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace common::base {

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

 private:
  int fd_;
  std::string name_;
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

 private:
  int fd_;
  bool owned_;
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

// read(2) and write(2) that retry on EINTR; WriteAll writes every byte.
Result<std::size_t> ReadFd(int fd, char* buf, std::size_t n, const std::string& name);
Error WriteAll(int fd, std::string_view data, const std::string& name);

}  // namespace common::base

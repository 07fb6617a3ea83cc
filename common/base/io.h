// Byte streams: the reading and writing ends that checksums, processes and the protocol
// share.
#pragma once

#include <cstddef>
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

// Reads from a descriptor that the caller owns; errors are PathErrors on `name`.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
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

// read(2) and write(2) that retry on EINTR; WriteAll writes every byte.
Result<std::size_t> ReadFd(int fd, char* buf, std::size_t n, const std::string& name);
Error WriteAll(int fd, std::string_view data, const std::string& name);

}  // namespace common::base

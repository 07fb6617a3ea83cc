// Byte sources and sinks over file descriptors and memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace common::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; 0 at the end of the stream.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data.
  virtual Error Write(std::string_view data) = 0;
};

// A descriptor that belongs to the caller; neither class closes it.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  int fd_;
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;

 private:
  int fd_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class StringWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    data_ += data;
    return Error();
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace common::base

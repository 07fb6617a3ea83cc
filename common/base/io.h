// Byte writers: the small interface through which log lines, the version record and other
// output reach a file, a stream or a buffer.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace common::base {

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

}  // namespace common::base

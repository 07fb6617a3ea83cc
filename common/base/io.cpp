#include "common/base/io.h"

#include <unistd.h>

#include <cerrno>

namespace common::base {

Error FdWriter::Write(std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", "fd " + std::to_string(fd_), errno);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Error();
}

Error FdWriter::Close() {
  if (!owned_ || fd_ < 0) return Error();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return PathError("close", "fd " + std::to_string(fd), errno);
  return Error();
}

Error MemoryWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> guard(lock_);
  text_ += data;
  return Error();
}

Error MemoryWriter::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  closed_ = true;
  return Error();
}

std::string MemoryWriter::text() const {
  std::lock_guard<std::mutex> guard(lock_);
  return text_;
}

bool MemoryWriter::closed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return closed_;
}

}  // namespace common::base

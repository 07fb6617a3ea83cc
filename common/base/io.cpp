#include "common/base/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace common::base {

Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return std::unexpected(PathError("read", "fd " + std::to_string(fd_), errno));
  }
}

Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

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

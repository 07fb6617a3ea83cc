#include "common/base/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace common::base {

Result<std::size_t> ReadFd(int fd, char* buf, std::size_t n, const std::string& name) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(PathError("read", name, errno));
  }
}

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", name, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  return ReadFd(fd_, buf, n, name_);
}

Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Error FdWriter::Write(std::string_view data) {
  return WriteAll(fd_, data, "fd " + std::to_string(fd_));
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

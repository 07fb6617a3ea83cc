/*
 * Implements the descriptor reader and writer with POSIX read and write, and a reader that hands
 * out its string in order.
 */
#include "common/base/stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common::base {

Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A read cut short by a signal is retried instead of reported.
    if (errno == EINTR) continue;
    return std::unexpected(PathError("read", "", errno));
  }
}

Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", "", errno);
    // write may accept only part of the data, so the rest goes out on the next pass.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  // Once pos_ reaches the end, k is 0, which the Reader contract treats as end of stream.
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace common::base

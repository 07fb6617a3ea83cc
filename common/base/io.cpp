/*
 * Wraps read(2), send(2) and write(2) in loops that retry EINTR and, when a non-blocking
 * descriptor reports EAGAIN, wait in poll(2) up to an optional deadline. FdReader and FdWriter
 * keep a deadline per object and turn the descriptor non-blocking when one is set; StringReader
 * and MemoryWriter serve the same interfaces from memory, the writer behind a mutex.
 */
#include "common/base/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace common::base {

const Error ErrDeadlineExceeded = Error::New("i/o timeout");

// Rounding up keeps a wait of 0.4 ms at 1 instead of 0, which would count as passed; the cap fits
// poll's int argument.
int PollTimeout(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = deadline->Sub(Now());
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

namespace {

// Waits until fd is ready for events (or has an error or hang-up, which the next call
// reports), up to the deadline.
Error awaitReady(int fd, short events, const Deadline& deadline, const char* op,
                 const std::string& name) {
  // Each pass recomputes the time-out, so after an EINTR or a poll that timed out the next
  // PollTimeout is taken again; once that is 0 the deadline error is returned.
  for (;;) {
    int waitMs = PollTimeout(deadline);
    if (waitMs == 0) return Error::Errorf("%s %s: %w", op, name, ErrDeadlineExceeded);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, waitMs);
    if (rc > 0) return Error();
    if (rc < 0 && errno != EINTR) return PathError(op, name, errno);
  }
}

}  // namespace

Result<std::size_t> ReadFd(int fd, char* buf, std::size_t n, const std::string& name,
                           const Deadline& deadline) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    // EAGAIN arises only on a non-blocking descriptor; the read is retried once poll reports the
    // descriptor ready.
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(PathError("read", name, errno));
    }
    if (Error err = awaitReady(fd, POLLIN, deadline, "read", name)) return std::unexpected(err);
  }
}

Error WriteAll(int fd, std::string_view data, const std::string& name, const Deadline& deadline) {
  // Sent as to a socket until the descriptor turns out to be none.
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                       : ::write(fd, data.data(), data.size());
    // The failed send wrote nothing, so the same bytes go again through write, as does every later
    // chunk.
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error err = awaitReady(fd, POLLOUT, deadline, "write", name)) return err;
      continue;
    }
    if (n < 0) return PathError("write", name, errno);
    // A short write advances past the bytes that went out and loops for the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

Error SetNonBlocking(int fd, const std::string& name) {
  int flags = ::fcntl(fd, F_GETFL);
  // Keeps the existing flags; errno comes from whichever fcntl call failed.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return PathError("set non-blocking", name, errno);
  }
  return Error();
}

Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  return ReadFd(fd_, buf, n, name_, deadline_);
}

Error FdReader::SetDeadline(Deadline deadline) {
  // Clearing the deadline leaves the descriptor non-blocking; later reads then wait in poll
  // without a time-out.
  if (deadline) {
    if (Error err = SetNonBlocking(fd_, name_)) return err;
  }
  deadline_ = deadline;
  return Error();
}

Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  // At the end k is 0, which readers take as the end of the stream.
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Error FdWriter::Write(std::string_view data) {
  return WriteAll(fd_, data, "fd " + std::to_string(fd_), deadline_);
}

Error FdWriter::SetDeadline(Deadline deadline) {
  if (deadline) {
    if (Error err = SetNonBlocking(fd_, "fd " + std::to_string(fd_))) return err;
  }
  deadline_ = deadline;
  return Error();
}

Error FdWriter::Close() {
  if (!owned_ || fd_ < 0) return Error();
  int fd = fd_;
  // fd_ is cleared before close, so a second Close returns no error and never closes the number
  // again, even when the first close failed.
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
  // Only recorded; Write still appends after Close.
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

#include "common/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace common::base {

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Error WriteWholeFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return PathError("write", path, e);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return PathError("close", path, errno);
  return Error();
}

Error MakeDirs(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, ENOTDIR);
  }
  // The kernel refuses the whole path, so making its upper folders would only leave them behind.
  if (path.size() >= PATH_MAX) return PathError("mkdir", path, ENAMETOOLONG);
  // Where each element ends; trailing slashes do not make an element.
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/' && (i + 1 == path.size() || path[i + 1] == '/')) ends.push_back(i + 1);
  }
  if (ends.empty()) return PathError("mkdir", path, ENOENT);
  // One copy of the path serves every level: a NUL at an element's end makes that prefix.
  std::string prefix = path;
  auto statAt = [&](std::size_t end) {
    char kept = prefix[end];
    prefix[end] = '\0';
    int rc = ::stat(prefix.c_str(), &st);
    prefix[end] = kept;
    return rc;
  };
  // The whole path is missing; walk up to the deepest folder that exists.
  std::size_t first = ends.size() - 1;
  for (; first > 0; --first) {
    if (statAt(ends[first - 1]) != 0) continue;
    if (!S_ISDIR(st.st_mode)) return PathError("mkdir", path.substr(0, ends[first - 1]), ENOTDIR);
    break;
  }
  // Then make the missing ones from the top down.
  for (std::size_t k = first; k < ends.size(); ++k) {
    const bool last = k + 1 == ends.size();
    const std::size_t end = ends[k];
    char kept = prefix[end];
    prefix[end] = '\0';
    int rc = ::mkdir(prefix.c_str(), mode);
    int e = errno;
    // Someone else may have made it meanwhile.
    if (rc != 0 && (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      return PathError("mkdir", last ? path : path.substr(0, end), e);
    }
    prefix[end] = kept;
  }
  return Error();
}

}  // namespace common::base

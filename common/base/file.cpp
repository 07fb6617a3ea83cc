#include "common/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace common::base {

Error NotRegularFile(const std::string& path) {
  return Error::New("open " + path + ": not a regular file");
}

Result<std::string> ReadWholeFile(const std::string& path) {
  return ReadFileUpTo(path, SIZE_MAX);
}

Result<std::string> ReadFileUpTo(const std::string& path, std::size_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  auto data = ReadOpenFile(fd, path, limit);
  ::close(fd);
  return data;
}

Result<std::string> ReadOpenFile(int fd, const std::string& path, std::size_t limit) {
  std::string data;
  char buf[64 * 1024];
  while (data.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PathError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

namespace {

// Read with the coarse clock, the one the kernel stamps files with, so that a file changed
// after this point never carries an earlier time.
Time coarseNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec);
}

const Time startedAt = coarseNow();

}  // namespace

Hook<Time()> processStarted{[] { return startedAt; }};

namespace {

// The folder part of a path up to and including its last "/"; empty for a bare name. Kept as
// written, so that the kernel resolves it exactly as it resolves the whole path.
std::string folderOf(const std::string& p) {
  std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// The file that opening path would reach: the end of the chain of symbolic links that path
// starts (a missing end is a file to create, as an open with O_CREAT would create it), or with
// Links::Replace a link at path itself, which then gives way to a file created as a new one.
struct ReplaceTarget {
  std::string path;
  bool exists = false;    // a file is there, whose owner and mode the new one keeps
  bool replaces = false;  // the rename replaces an existing name: the file, or the link
  struct stat info {};
};

constexpr int kMaxLinkHops = 40;  // the kernel's own limit

// Where the symbolic link at link leads, as the kernel reads it: its text, taken from the
// link's folder when relative. Failures are PathErrors on path with the operation op.
Result<std::string> linkTarget(const std::string& link, const std::string& path, const char* op) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return std::unexpected(PathError(op, path, errno));
  if (static_cast<std::size_t>(n) == sizeof buf)
    return std::unexpected(PathError(op, path, ENAMETOOLONG));
  std::string target(buf, static_cast<std::size_t>(n));
  return target.starts_with('/') ? target : folderOf(link) + target;
}

// Relative paths are taken from the folder open as dirFd (AT_FDCWD: the working directory).
Result<ReplaceTarget> resolveTarget(int dirFd, const std::string& path, Links links) {
  ReplaceTarget t{path};
  for (int hops = 0;; ++hops) {
    if (::fstatat(dirFd, t.path.c_str(), &t.info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return t;
      return std::unexpected(PathError("open", path, errno));
    }
    if (!S_ISLNK(t.info.st_mode)) break;
    if (links == Links::Replace) return ReplaceTarget{.path = path, .replaces = true};
    if (hops == kMaxLinkHops) return std::unexpected(PathError("open", path, ELOOP));
    auto next = linkTarget(t.path, path, "open");
    if (!next) return std::unexpected(next.error());
    t.path = std::move(*next);
  }
  if (S_ISDIR(t.info.st_mode)) return std::unexpected(PathError("open", path, EISDIR));
  // A device, pipe or socket is never swapped for a plain file.
  if (!S_ISREG(t.info.st_mode)) return std::unexpected(NotRegularFile(path));
  t.exists = t.replaces = true;
  return t;
}

// The temporary file of a replace of the file name is named prefix + randomHex() + kTmpEnd:
// hidden, within the file-name limit, and never ending like the target or a backup copy.
std::string temporaryPrefix(const std::string& name) {
  return "." + name.substr(0, 200) + ".";
}
constexpr std::size_t kHexDigits = 16;
constexpr std::string_view kTmpEnd = ".tmp";

bool isTemporaryName(std::string_view entry, std::string_view prefix) {
  if (entry.size() != prefix.size() + kHexDigits + kTmpEnd.size() || !entry.starts_with(prefix) ||
      !entry.ends_with(kTmpEnd)) {
    return false;
  }
  std::string_view hex = entry.substr(prefix.size(), kHexDigits);
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the temporary files that replaces of the file name in folder left when their process
// was killed before the rename. Only regular files that changed before this process started
// go: a newer one may belong to a replace under way in another process. Links are never
// followed. Best effort: what cannot be read or removed stays, and the replace goes on.
void removeLeftTemporaries(int folder, const std::string& name) {
  int dirFd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return;
  }
  const std::string prefix = temporaryPrefix(name);
  const Time started = processStarted();
  while (const dirent* e = ::readdir(dir)) {
    if (!isTemporaryName(e->d_name, prefix)) continue;
    struct stat st {};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    // The later of the content's and the status's change: the status time cannot be set back.
    const Time changed = std::max(Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                                  Time::FromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
    if (changed < started) ::unlinkat(dirFd, e->d_name, 0);
  }
  ::closedir(dir);
}

// Sixteen hexadecimal digits that another process cannot guess.
std::string randomHex() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    v = (static_cast<std::uint64_t>(::getpid()) << 40) ^ static_cast<std::uint64_t>(now) ^
        (counter++ * 0x9e3779b97f4a7c15ull);
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
  return out;
}

// Writes through writeTemporary, naming the target in its errors. Every few megabytes it asks
// the kernel to start writing the new pages out, so that the sync before the rename finds
// little left to do and a large file reaches the disk while it is still arriving.
class TemporaryWriter : public Writer {
 public:
  TemporaryWriter(int fd, const std::string& name) : fd_(fd), name_(name) {}
  Error Write(std::string_view data) override {
    if (Error err = writeTemporary(fd_, data, name_)) return err;
    written_ += static_cast<off_t>(data.size());
    if (written_ - started_ >= kWriteBehind) {
      // Only a hint: the sync before the rename reports any failure.
      ::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
    return Error();
  }

 private:
  static constexpr off_t kWriteBehind = 8 << 20;
  int fd_;
  const std::string& name_;
  off_t written_ = 0;
  off_t started_ = 0;
};

// Owns the temporary file (named in the folder open as dirFd) until it has been renamed over
// the target; removes it otherwise.
class Temporary {
 public:
  explicit Temporary(int dirFd) : dirFd_(dirFd) {}
  ~Temporary() {
    if (fd >= 0) ::close(fd);
    if (!name.empty()) ::unlinkat(dirFd_, name.c_str(), 0);
  }
  std::string name;
  int fd = -1;

 private:
  int dirFd_;
};

Error syncFolder(int folderFd, const std::string& folder) {
  const std::string dir = folder.empty() ? std::string(".") : folder;
  int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("sync", dir, errno);
  Error err;
  if (syncCall(fd, Sync::Folder) != 0) err = PathError("sync", dir, errno);
  ::close(fd);
  return err;
}

// Replaces the file name (target) in the folder open as dirFd, which folder names; the
// temporary file is made, swept and renamed there, whatever that folder's path leads to
// meanwhile.
Error replaceIn(int dirFd, const std::string& folder, const std::string& name,
                const ReplaceTarget& target, const std::string& path, const ContentWriter& write,
                unsigned mode) {
  removeLeftTemporaries(dirFd, name);

  Temporary tmp(dirFd);
  constexpr int kTries = 16;
  for (int i = 0; i < kTries && tmp.fd < 0; ++i) {
    std::string candidate = temporaryPrefix(name) + randomHex() + std::string(kTmpEnd);
    int fd = ::openat(dirFd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      target.exists ? 0600 : mode);
    if (fd >= 0) {
      tmp.name = std::move(candidate);
      tmp.fd = fd;
    } else if (errno != EEXIST && errno != EINTR) {
      return PathError("open", path, errno);
    }
  }
  if (tmp.fd < 0) return PathError("open", path, EEXIST);

  TemporaryWriter out(tmp.fd, path);
  if (Error err = write(out)) return err;
  if (target.exists) {
    const struct stat& st = target.info;
    struct stat own;
    if (::fstat(tmp.fd, &own) != 0) return PathError("stat", path, errno);
    // The owner first: a change of owner clears the set-id bits that the mode then restores.
    if ((own.st_uid != st.st_uid || own.st_gid != st.st_gid) &&
        ::fchown(tmp.fd, st.st_uid, st.st_gid) != 0) {
      return PathError("chown", path, errno);
    }
    if (::fchmod(tmp.fd, st.st_mode & 07777) != 0) return PathError("chmod", path, errno);
  }
  DeferredSyncs* batch = DeferredSyncs::Current();
  if (batch != nullptr) {
    if (Error err = batch->BeforeRename(tmp.fd, folder, target.replaces, path)) return err;
  } else if (syncCall(tmp.fd, Sync::File) != 0) {
    return PathError("sync", path, errno);
  }
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", path, errno);
  if (::renameat(dirFd, tmp.name.c_str(), dirFd, name.c_str()) != 0)
    return PathError("rename", path, errno);
  tmp.name.clear();
  return batch != nullptr ? Error() : syncFolder(dirFd, folder);
}

// Opens the folder for the *at calls of a replace; it need not be readable.
int openFolder(int dirFd, const std::string& folder) {
  return ::openat(dirFd, folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

Error ReplaceFile(const std::string& path, const ContentWriter& write, unsigned mode, Links links) {
  auto target = resolveTarget(AT_FDCWD, path, links);
  if (!target) return target.error();
  const std::string folder = folderOf(target->path);
  const std::string name = target->path.substr(folder.size());
  if (name.empty()) return PathError("open", path, EISDIR);
  int dirFd = openFolder(AT_FDCWD, folder);
  if (dirFd < 0) return PathError("open", path, errno);
  Error err = replaceIn(dirFd, folder, name, *target, path, write, mode);
  ::close(dirFd);
  return err;
}

Error ReplaceFileAt(int dirFd, const std::string& folder, const std::string& name,
                    const std::string& path, const ContentWriter& write, unsigned mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return PathError("open", path, EINVAL);
  auto target = resolveTarget(dirFd, name, Links::Replace);
  if (!target) return target.error();
  return replaceIn(dirFd, folder, name, *target, path, write, mode);
}

Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  return ReplaceFile(
      path, [data](Writer& out) { return out.Write(data); }, mode);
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
  NoteChange(path);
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

int syncDescriptor(int fd, Sync kind) {
  switch (kind) {
    case Sync::Data:
      return ::fdatasync(fd);
    case Sync::Filesystem:
      return ::syncfs(fd);
    case Sync::File:
    case Sync::Folder:
      break;
  }
  return ::fsync(fd);
}

namespace {
thread_local DeferredSyncs* currentBatch = nullptr;
}  // namespace

DeferredSyncs::DeferredSyncs() : outer_(currentBatch) {
  currentBatch = this;
}

DeferredSyncs::~DeferredSyncs() {
  currentBatch = outer_;
  for (const Written& w : written_) ::close(w.fd);
}

DeferredSyncs* DeferredSyncs::Current() {
  return currentBatch;
}

void NoteChange(const std::string& path) {
  if (DeferredSyncs* batch = DeferredSyncs::Current()) batch->Note(path);
}

bool DeferredSyncs::known(dev_t device) const {
  return std::any_of(written_.begin(), written_.end(),
                     [device](const Written& w) { return w.device == device; });
}

Error DeferredSyncs::fail(Error err) {
  if (!failed_) failed_ = err;
  return err;
}

void DeferredSyncs::watch(const std::string& folder, dev_t dev) {
  if (known(dev)) return;
  // What changes there could not be made durable without it.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    (void)fail(PathError("sync", folder, errno));
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    (void)fail(PathError("sync", folder, errno));
  } else if (!known(st.st_dev)) {
    written_.push_back(Written{st.st_dev, fd, folder});
    return;
  }
  ::close(fd);
}

void DeferredSyncs::Include(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    (void)fail(PathError("sync", path, errno));
    return;
  }
  watch(path, st.st_dev);
}

namespace {

// The folder whose entries change when the last element of path is made, moved or removed,
// spelled so that the kernel resolves it as it resolves path; path itself when its last
// element names no entry of its own ("/", ".", "..").
std::string holderOf(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::string folder = folderOf(p);
  const std::string name = p.substr(folder.size());
  if (name.empty() || name == "." || name == "..") return p;
  return folder.empty() ? std::string(".") : folder;
}

}  // namespace

void DeferredSyncs::Note(const std::string& path) {
  pending_ = true;
  struct stat st;
  // A folder's own filesystem, where what lies below it changes; a link is only an entry.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) watch(path, st.st_dev);
  // The folder that holds the entry, or the nearest one above it where the missing ones will
  // be made. A lookup that fails otherwise fails the change itself, which then changes nothing.
  for (std::string p = path;;) {
    std::string up = holderOf(p);
    if (::stat(up.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) watch(up, st.st_dev);
      return;
    }
    if (errno != ENOENT || up == p) return;
    p = std::move(up);
  }
}

Error DeferredSyncs::sync(int fd, Sync kind, const std::string& where) {
  if (syncCall(fd, kind) == 0) return Error();
  return fail(PathError("sync", where, errno));
}

Error DeferredSyncs::BeforeRename(int fd, const std::string& folder, bool replaces,
                                  const std::string& name) {
  pending_ = true;
  struct stat own;
  if (::fstat(fd, &own) != 0) return fail(PathError("stat", name, errno));
  if (!known(own.st_dev)) {
    // The temporary file was opened before it was written, so its descriptor serves for
    // syncfs of a filesystem that the batch first reaches through it.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(PathError("sync", name, errno));
    written_.push_back(Written{own.st_dev, copy, folder.empty() ? std::string(".") : folder});
  }
  // What the rename replaces may live nowhere else: the new content must be on disk first.
  if (replaces) return sync(fd, Sync::Data, name);
  // Only a hint, so that Flush finds little left to write; Flush reports any failure.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return Error();
}

Error DeferredSyncs::BeforeMove(const std::string& from, const std::string& to) {
  Note(from);
  Note(to);
  struct stat st;
  if (::lstat(to.c_str(), &st) != 0) return Error();
  return Flush();
}

Error DeferredSyncs::Flush() {
  for (const Written& w : written_) (void)sync(w.fd, Sync::Filesystem, w.folder);
  pending_ = false;
  return failed_;
}

}  // namespace common::base

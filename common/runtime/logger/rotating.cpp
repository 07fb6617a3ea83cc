#include "common/runtime/logger/rotating.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <vector>

#include "common/base/path.h"
#include "common/runtime/logger/texts.h"

namespace common::runtime::logger {

namespace {

using base::Error;

struct NameParts {
  std::string dir, stem, ext;
};

NameParts split(std::string_view path) {
  std::string base = base::path::Base(path);
  std::string ext = base::path::Ext(base);
  return {base::path::Dir(path), base.substr(0, base.size() - ext.size()), ext};
}

// Makes dir and its missing parents with permission bits 0755.
Error makeFolders(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return base::PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = base::path::Dir(dir);
  if (parent != dir) {
    if (Error err = makeFolders(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::PathError("mkdir", dir, errno);
  }
  return Error();
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("write", path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

struct OldFile {
  std::string name;
  base::Time time;
  bool compressed;
};

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// What lies beside the log file from earlier rotations: the old files (names of the rotated
// form, with or without ".gz"), newest first, and the temporaries of compressions that were
// cut off (the rotated form with ".gz.tmp").
struct OldFiles {
  std::vector<OldFile> files;
  std::vector<std::string> temporaries;
};

OldFiles oldFiles(const NameParts& parts) {
  OldFiles found;
  DIR* d = ::opendir(parts.dir.c_str());
  if (d == nullptr) return found;
  const std::string prefix = parts.stem + "-";
  const std::string gzExt = parts.ext + ".gz";
  const std::string tmpExt = gzExt + ".tmp";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    bool compressed = endsWith(rest, gzExt);
    bool temporary = !compressed && endsWith(rest, tmpExt);
    if (compressed)
      rest.remove_suffix(gzExt.size());
    else if (temporary)
      rest.remove_suffix(tmpExt.size());
    else if (endsWith(rest, parts.ext))
      rest.remove_suffix(parts.ext.size());
    else
      continue;
    auto t = base::ParseRotateTime(rest);
    if (!t) continue;
    struct stat st {};
    std::string full = base::path::Join(parts.dir, name);
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (temporary)
      found.temporaries.emplace_back(name);
    else
      found.files.push_back({std::string(name), *t, compressed});
  }
  ::closedir(d);
  std::stable_sort(found.files.begin(), found.files.end(),
                   [](const OldFile& a, const OldFile& b) { return a.time > b.time; });
  return found;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames from to to unless to exists (EEXIST then). Where the file system cannot rename
// without replacing, a hard link and the removal of the old name do the same.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  return ::unlink(from.c_str());
}

// Moves the log file aside under the name of the rotation time t. An old file of that name,
// plain or compressed, is never replaced: the next free millisecond names the file instead,
// so that rotations within one millisecond keep every file. names keeps a compression from
// freeing a plain name between the look at its compressed name and the move.
Error moveAside(const std::string& path, base::Time t, std::mutex& names) {
  std::lock_guard<std::mutex> guard(names);
  for (;; t = t.Add(std::chrono::milliseconds(1))) {
    const std::string old = BackupName(path, t);
    if (exists(old + ".gz")) continue;
    rotationPoint(RotationPoint::kNameChosen);
    if (renameNoReplace(path, old) == 0) return Error();
    if (errno != EEXIST) return base::PathError("rename", path, errno);
  }
}

}  // namespace

std::string BackupName(std::string_view path, const base::Time& t) {
  NameParts parts = split(path);
  return base::path::Join(parts.dir, parts.stem + "-" + base::FormatRotateTime(t) + parts.ext);
}

Error CompressFile(const std::string& src, const std::string& dst, std::mutex* names) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::PathError("open", src, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return base::PathError("stat", src, e);
  }
  // The compressed copy is written under a temporary name, so that a half-written copy never
  // stands beside a removed original.
  const std::string tmp = dst + ".tmp";
  const mode_t mode = st.st_mode & 07777;
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::PathError("open", tmp, e);
  }
  ::fchmod(out, mode);
  if (::fchown(out, st.st_uid, st.st_gid) != 0) {
    // Keeping the owner is best effort; the copy is still complete.
  }
  Error err;
  int gzfd = ::dup(out);
  gzFile gz = gzfd >= 0 ? ::gzdopen(gzfd, "wb") : nullptr;
  if (gz == nullptr) {
    if (gzfd >= 0) ::close(gzfd);
    err = Error::Errorf(texts::kCompressFailed, src, "cannot start compression");
  } else {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::PathError("read", src, errno);
        break;
      }
      if (n == 0) break;
      if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
        err = Error::Errorf(texts::kCompressFailed, src, "write failed");
        break;
      }
    }
    if (::gzclose(gz) != Z_OK && !err)
      err = Error::Errorf(texts::kCompressFailed, src, "close failed");
  }
  ::close(in);
  if (!err && ::fsync(out) != 0) err = base::PathError("sync", tmp, errno);
  ::close(out);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  rotationPoint(RotationPoint::kCompressed);
  {
    // Between the two steps src's name is free while dst exists: a rotation that took the
    // name then would have its file compressed over dst later.
    std::unique_lock<std::mutex> held;
    if (names != nullptr) {
      held = std::unique_lock<std::mutex>(*names, std::try_to_lock);
      if (!held.owns_lock()) {
        rotationPoint(RotationPoint::kCompressionHeld);
        held.lock();
      }
    }
    if (::rename(tmp.c_str(), dst.c_str()) != 0) {
      err = base::PathError("rename", tmp, errno);
      ::unlink(tmp.c_str());
      return err;
    }
    if (::unlink(src.c_str()) != 0) return base::PathError("remove", src, errno);
  }
  rotationPoint(RotationPoint::kCompressionDone);
  return Error();
}

RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard<std::mutex> guard(tidyLock_);
    stopping_ = true;
  }
  tidyChanged_.notify_all();
  if (tidyTask_.joinable()) tidyTask_.join();
  closeFile();
}

Error RotatingFile::Write(std::string_view data) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto length = static_cast<std::int64_t>(data.size());
  if (length > options_.maxBytes) {
    return Error::Errorf(texts::kWriteTooLong, length, options_.maxBytes);
  }
  if (fd_ < 0) {
    if (Error err = openExistingOrNew(data.size())) return err;
  } else if (size_ + length > options_.maxBytes) {
    closeFile();
    if (Error err = openNew()) return err;
  }
  Error err = writeAll(fd_, data, options_.path);
  if (!err) size_ += length;
  return err;
}

Error RotatingFile::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  closeFile();
  return Error();
}

void RotatingFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error RotatingFile::openExistingOrNew(std::size_t writeLength) {
  struct stat st {};
  if (::stat(options_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return base::PathError("stat", options_.path, errno);
  }
  if (st.st_size + static_cast<std::int64_t>(writeLength) >= options_.maxBytes) return openNew();
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", options_.path, errno);
  fd_ = fd;
  size_ = st.st_size;
  requestTidy();
  return Error();
}

Error RotatingFile::openNew() {
  if (Error err = makeFolders(base::path::Dir(options_.path))) return err;
  mode_t mode = 0600;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  struct stat st {};
  if (::stat(options_.path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    uid = st.st_uid;
    gid = st.st_gid;
    if (Error err = moveAside(options_.path, base::Now(), namesLock_)) return err;
  }
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::PathError("open", options_.path, errno);
  ::fchmod(fd, mode);
  if (uid != static_cast<uid_t>(-1) && ::fchown(fd, uid, gid) != 0) {
    // The old owner is kept where the system allows it.
  }
  fd_ = fd;
  size_ = 0;
  requestTidy();
  return Error();
}

void RotatingFile::requestTidy() {
  std::lock_guard<std::mutex> guard(tidyLock_);
  tidyNow_ = base::Now();
  tidyPending_ = true;
  if (!tidyTask_.joinable()) tidyTask_ = std::thread([this] { tidyLoop(); });
  tidyChanged_.notify_all();
}

void RotatingFile::WaitTidy() {
  std::unique_lock<std::mutex> guard(tidyLock_);
  tidyChanged_.wait(guard, [this] { return !tidyPending_ && !tidyBusy_; });
}

void RotatingFile::tidyLoop() {
  std::unique_lock<std::mutex> guard(tidyLock_);
  for (;;) {
    tidyChanged_.wait(guard, [this] { return tidyPending_ || stopping_; });
    if (!tidyPending_) return;
    tidyPending_ = false;
    tidyBusy_ = true;
    const base::Time now = tidyNow_;
    guard.unlock();
    tidy(now);
    guard.lock();
    tidyBusy_ = false;
    tidyChanged_.notify_all();
  }
}

void RotatingFile::tidy(const base::Time& now) {
  const NameParts parts = split(options_.path);
  OldFiles found = oldFiles(parts);
  // A temporary whose plain file is gone was left by a compression that was cut off: one
  // under way keeps its plain file until the compressed copy is complete.
  const std::string tmpSuffix = ".gz.tmp";
  for (const std::string& tmp : found.temporaries) {
    const std::string full = base::path::Join(parts.dir, tmp);
    if (!exists(full.substr(0, full.size() - tmpSuffix.size()))) ::unlink(full.c_str());
  }
  std::vector<OldFile>& files = found.files;
  auto remove = [&](const OldFile& f) { ::unlink(base::path::Join(parts.dir, f.name).c_str()); };

  std::vector<OldFile> kept;
  if (options_.maxBackups > 0 && static_cast<std::size_t>(options_.maxBackups) < files.size()) {
    // A file and its compressed copy count as one.
    std::set<std::string> preserved;
    for (const OldFile& f : files) {
      std::string key = f.compressed ? f.name.substr(0, f.name.size() - 3) : f.name;
      preserved.insert(key);
      if (preserved.size() > static_cast<std::size_t>(options_.maxBackups))
        remove(f);
      else
        kept.push_back(f);
    }
  } else {
    kept = std::move(files);
  }

  if (options_.maxAgeDays > 0) {
    const base::Time cutoff = now.Add(-std::chrono::hours(24) * options_.maxAgeDays);
    std::vector<OldFile> young;
    for (const OldFile& f : kept) {
      if (f.time < cutoff)
        remove(f);
      else
        young.push_back(f);
    }
    kept = std::move(young);
  }

  if (!options_.compress) return;
  for (const OldFile& f : kept) {
    if (f.compressed) continue;
    const std::string src = base::path::Join(parts.dir, f.name);
    // A failure leaves the plain file in place; the next tidying tries again.
    (void)CompressFile(src, src + ".gz", &namesLock_);
  }
}

}  // namespace common::runtime::logger

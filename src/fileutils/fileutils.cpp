#include "src/fileutils/fileutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <tuple>

#include "common/base/file.h"
#include "common/base/io.h"
#include "common/base/path.h"
#include "common/checksum/checksum.h"
#include "src/util/globals.h"

namespace fileutils {

namespace {

using common::base::PathError;

// The texts of this package.
namespace text {
constexpr std::string_view kOpenSource = "%s | %s | %s : Unable to open source file %s, Error : %v";
constexpr std::string_view kOpenDestination =
    "%s | %s | %s : Unable to open destination file %s, Error : %v";
constexpr std::string_view kCopy =
    "%s | %s | %s : Unable to copy file. Source : %s  to Destination : %s, Error : %v";
constexpr std::string_view kCloseSource = "%s : Unable to close source file %s, Error : %v";
constexpr std::string_view kRemoving = "Removing %s File";
constexpr std::string_view kMissing = " : file %s does not exist";
constexpr std::string_view kOtherFilesystem =
    "remove %s: %s lies on another filesystem and is left in place";
constexpr std::string_view kMoved = "remove %s: %s moved while it was being removed";
constexpr std::string_view kRenaming = "Renaming File %s to %s File";
constexpr std::string_view kUnreadable =
    "%s | %s | %s : UnableToReadFile : Error Occurred while reading the file : %s & Error : %v";
constexpr std::string_view kNotVerified =
    "%s | %s | %s : Checksum cannot be verified or Failed to download the checksum with Error : "
    "%v";
constexpr std::string_view kNotCalculated =
    "%s | %s | %s : Checksum cannot be calculated or Failed to download the checksum with Error : "
    "%v";
constexpr std::string_view kSizeFormat = "CalculateFileSize Error :: ";
constexpr std::string_view kSizeValue = "Size cannot be calculated due to Error : %v";
constexpr std::string_view kOpenRaw = "Error while opening file at %s and err %v";
constexpr std::string_view kStatRaw = "Error while stat the file at %s and err %v";
constexpr std::string_view kReadRaw = "Error while reading the file at %s and err %v";

constexpr std::string_view kFileSystem = "FileSystem";
constexpr std::string_view kFileNotFound = "FileNotFound";
constexpr std::string_view kDiskfull = "Diskfull";
constexpr std::string_view kDownload = "Download";
constexpr std::string_view kChecksumValidationFailed = "ChecksumValidationFailed";
constexpr std::string_view kCopyCode = "TQFileCopyError";
constexpr std::string_view kCloseCode = "TQFileCloseError";
constexpr std::string_view kDeleteCode = "TQFileDeleteError";
constexpr std::string_view kChecksumCode = "TQChecksumValidationError";
constexpr std::string_view kReadingFileCode = "ErrReadingFile :: ";
constexpr std::string_view kCalculateCode = "ErrChecksumCalculate :: ";
constexpr std::string_view kFileInfoCode = "ErrFileInfo :: ";
constexpr std::string_view kFileTypeCode = "TQCheckFileTypeError";
constexpr std::string_view kReadAllCode = "TQGetContentReadAllError";
constexpr std::string_view kDirectory = "DIRECTORY";
constexpr std::string_view kRegular = "REGULAR";
}  // namespace text

const Error kSameFile = Error::New("source and destination are the same file");

int openFile(const std::string& path, int flags, unsigned mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error closeFile(int fd, const std::string& path) {
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", path, errno);
  return Error();
}

// Missing: the path or one of its folders is not there.
bool notExist(int errnum) {
  return errnum == ENOENT || errnum == ENOTDIR;
}

}  // namespace

int statPath(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

namespace {

// Ends a copy whose check refused the source; never leaves this file.
const Error kRefused = Error::New("checksum refused");

// The check of a source against its checksum, made on the bytes that a copy reads; result is
// what validateChecksum answers before it words an error.
struct SourceCheck {
  const common::checksum::Service& service;
  const std::string& expected;
  std::pair<bool, Error> result{true, Error()};
  bool done = false;

  // Checks what is left of the source, when no copy read it.
  void Finish(int fd, const std::string& src) {
    if (done) return;
    common::base::FdReader reader(fd, src);
    result = service.Validate(reader, expected);
    done = true;
  }
};

// Hands the checksum service what it reads from the source and writes each piece into the
// copy, until a write fails; the source is still read to its end then, for the check.
class CopyingReader : public common::base::Reader {
 public:
  CopyingReader(int fd, const std::string& name, common::base::Writer& out)
      : fd_(fd), name_(name), out_(out) {}
  common::base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = common::base::ReadFd(fd_, buf, n, name_);
    if (got && *got > 0 && !writeErr) writeErr = out_.Write(std::string_view(buf, *got));
    return got;
  }
  Error writeErr;

 private:
  int fd_;
  const std::string& name_;
  common::base::Writer& out_;
};

// Copies the source, open as in, over dst; with a check, the bytes are checked on the way and
// a refused source never reaches dst. The error is worded as CopyFile words it.
Error copyOpened(int in, const std::string& src, const std::string& dst, SourceCheck* check) {
  unsigned mode = 0766;
  struct stat srcInfo;
  const bool haveInfo = ::fstat(in, &srcInfo) == 0;
  if (haveInfo) mode = srcInfo.st_mode & 0777;

  Error result;
  struct stat dstInfo;
  if (haveInfo && ::stat(dst.c_str(), &dstInfo) == 0 && dstInfo.st_dev == srcInfo.st_dev &&
      dstInfo.st_ino == srcInfo.st_ino) {
    // Replacing a file with itself would gain nothing and could lose it.
    result = Error::Errorf(text::kOpenDestination, text::kFileSystem, text::kFileNotFound,
                           text::kCopyCode, dst, kSameFile);
  } else {
    // The destination is replaced whole: a copy cut off half way leaves it as it was.
    bool opened = false;
    Error err = common::base::ReplaceFile(
        dst,
        [&](common::base::Writer& out) {
          opened = true;
          if (check != nullptr) {
            CopyingReader reader(in, src, out);
            check->result = check->service.Validate(reader, check->expected);
            check->done = true;
            if (check->result.second || !check->result.first) return kRefused;
            if (reader.writeErr) return reader.writeErr;
            // A kind that checks nothing has read nothing: the copy goes on from where the
            // check left the source.
          }
          constexpr std::size_t kBuffer = 128 * 1024;
          auto buf = std::make_unique<char[]>(kBuffer);
          for (;;) {
            auto n = common::base::ReadFd(in, buf.get(), kBuffer, src);
            if (!n) return n.error();
            if (*n == 0) return Error();
            if (Error e = out.Write(std::string_view(buf.get(), *n))) return e;
          }
        },
        mode);
    if (err && !opened) {
      result = Error::Errorf(text::kOpenDestination, text::kFileSystem, text::kFileNotFound,
                             text::kCopyCode, dst, err);
    } else if (err) {
      result = Error::Errorf(text::kCopy, text::kFileSystem, text::kDiskfull, text::kCopyCode, src,
                             dst, err);
    }
  }
  return result;
}

void closeSource(const std::string& txid, int in, const std::string& src) {
  if (Error e = closeFile(in, src)) {
    util::fileutilsLogger->Error(txid, text::kCloseCode, text::kCloseSource, text::kCopyCode, src,
                                 e);
  }
}

// A checksum service's answer in the words of validateChecksum.
std::pair<bool, Error> checkAnswer(std::pair<bool, Error> result) {
  if (!result.second) return result;
  return {false, Error::Errorf(text::kNotVerified, text::kDownload, text::kChecksumValidationFailed,
                               text::kChecksumCode, result.second)};
}

// What a removal needs to know of an entry, looked up without following a link.
struct Entry {
  mode_t mode = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t mount = 0;
  bool mountKnown = false;
  bool mountRoot = false;
};

int lookUp(int dir, const char* name, Entry& e) {
  struct statx sx;
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) {
    return errno;
  }
  e.mode = sx.stx_mode;
  e.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  e.ino = sx.stx_ino;
  e.mountKnown = (sx.stx_mask & STATX_MNT_ID) != 0;
  e.mount = sx.stx_mnt_id;
  e.mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return 0;
}

// The entry names of the folder open as fd in byte order, "." and ".." left out.
std::pair<std::vector<std::string>, int> namesIn(int fd) {
  std::vector<std::string> names;
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return {names, errno};
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    int e = errno;
    ::close(own);
    return {names, e};
  }
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return {std::move(names), err};
}

// Removes target (named path in errors) and everything below it that lies on target's own
// filesystem, never following a link. An entry on another filesystem (a mount below target)
// is left in place, with the folders that hold it, and the first such entry, or the first
// failure, is answered. The walk keeps one folder open at a time and its levels on the heap,
// so that no depth of tree exhausts descriptors or the call stack; it goes back up through
// "..", checked to be the folder it came from.
Error removeTree(const std::string& target, const std::string& path) {
  Entry top;
  if (int e = lookUp(AT_FDCWD, target.c_str(), top)) {
    return e == ENOENT ? Error() : PathError("remove", path, e);
  }
  if (!S_ISDIR(top.mode)) {
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
    return Error();
  }
  struct Level {
    std::string name;  // in the folder above
    dev_t dev;
    ino_t ino;
    std::vector<std::string> names;
    std::size_t next = 0;
    bool kept = false;  // something below stays
  };
  std::vector<Level> levels;
  // The path of an entry of the deepest folder, for errors.
  auto pathOf = [&](const std::string& name) {
    std::string p = path;
    for (std::size_t i = 1; i < levels.size(); ++i) p = common::base::path::Join(p, levels[i].name);
    return common::base::path::Join(p, name);
  };
  Error first;
  auto fail = [&](Error err) {
    if (!first) first = std::move(err);
    if (!levels.empty()) levels.back().kept = true;
  };
  auto sameFolder = [](int fd, dev_t dev, ino_t ino) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
  };
  auto enter = [&](int fd, std::string name, const Entry& e) {
    auto [names, err] = namesIn(fd);
    levels.push_back(Level{std::move(name), e.dev, e.ino, std::move(names)});
    if (err != 0) fail(PathError("readdirent", pathOf(""), err));
  };
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("remove", path, errno);
  if (!sameFolder(fd, top.dev, top.ino)) {
    ::close(fd);
    return Error::Errorf(text::kMoved, path, path);
  }
  enter(fd, "", top);
  for (;;) {
    Level& l = levels.back();
    if (l.next < l.names.size()) {
      const std::string name = l.names[l.next++];
      Entry e;
      if (int err = lookUp(fd, name.c_str(), e)) {
        if (err != ENOENT) fail(PathError("remove", pathOf(name), err));
        continue;
      }
      if (e.dev != top.dev || e.mountRoot ||
          (e.mountKnown && top.mountKnown && e.mount != top.mount)) {
        fail(Error::Errorf(text::kOtherFilesystem, path, pathOf(name)));
        continue;
      }
      if (!S_ISDIR(e.mode)) {
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT)
          fail(PathError("remove", pathOf(name), errno));
        continue;
      }
      int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        fail(PathError("remove", pathOf(name), errno));
        continue;
      }
      if (!sameFolder(child, e.dev, e.ino)) {
        ::close(child);
        fail(Error::Errorf(text::kMoved, path, pathOf(name)));
        continue;
      }
      ::close(fd);
      fd = child;
      enter(fd, name, e);
      continue;
    }
    // Every entry of this folder is done: the folder itself goes, from the folder above.
    if (levels.size() == 1) break;
    int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
    const Level& above = levels[levels.size() - 2];
    if (fd < 0 || !sameFolder(fd, above.dev, above.ino)) {
      // Whatever holds the folder now, it is not where the removal came from: stop there.
      fail(Error::Errorf(text::kMoved, path, pathOf("")));
      if (fd >= 0) ::close(fd);
      return first;
    }
    Level done = std::move(levels.back());
    levels.pop_back();
    if (done.kept) {
      levels.back().kept = true;
    } else if (::unlinkat(fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      fail(PathError("remove", pathOf(done.name), errno));
    }
  }
  ::close(fd);
  if (!levels.back().kept && ::rmdir(target.c_str()) != 0 && errno != ENOENT)
    fail(PathError("remove", path, errno));
  return first;
}

}  // namespace

Error copyFile(const std::string& txid, const std::string& src, const std::string& dst) {
  int in = openFile(src, O_RDONLY);
  if (in < 0) {
    return Error::Errorf(text::kOpenSource, text::kFileSystem, text::kFileNotFound, text::kCopyCode,
                         src, PathError("open", src, errno));
  }
  Error result = copyOpened(in, src, dst, nullptr);
  closeSource(txid, in, src);
  return result;
}

CheckedCopy copyFileChecked(const std::string& txid, const std::string& src, const std::string& dst,
                            const std::string& expected, const std::string& kind) {
  CheckedCopy out;
  if (expected.empty()) {
    out.valid = true;
    out.copyErr = copyFile(txid, src, dst);
    return out;
  }
  int in = openFile(src, O_RDONLY);
  if (in < 0) {
    out.checkErr = Error::Errorf(text::kUnreadable, text::kFileSystem, text::kFileNotFound,
                                 text::kChecksumCode, src, PathError("open", src, errno));
    return out;
  }
  namespace checksum = common::checksum;
  auto service = checksum::GetService(checksum::GetType(kind.empty() ? "MD5" : kind));
  if (!service) {
    std::tie(out.valid, out.checkErr) = checkAnswer({false, service.error()});
    ::close(in);
    return out;
  }
  SourceCheck check{**service, expected};
  Error copyErr = copyOpened(in, src, dst, &check);
  // A copy that failed before it read the source leaves the check still to be made: its
  // answer comes first, as when the check runs before the copy.
  check.Finish(in, src);
  closeSource(txid, in, src);
  std::tie(out.valid, out.checkErr) = checkAnswer(check.result);
  if (out.valid && !out.checkErr) out.copyErr = copyErr;
  return out;
}

Error removePath(const std::string& txid, const std::string& path) {
  auto log = util::fileutilsLogger;
  log->Info(txid, text::kRemoving, path);
  if (!FileExists(path)) {
    log->Error(txid, text::kDeleteCode, text::kMissing, path);
    return Error();
  }
  // A trailing "/" would make the removal follow a symbolic link into its folder and empty
  // it; without it the link itself is removed, however the path was spelled.
  std::string target = path;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  common::base::NoteChange(target);
  return removeTree(target, path);
}

Error renameFile(const std::string& txid, const std::string& oldPath, const std::string& newPath) {
  util::fileutilsLogger->Info(txid, text::kRenaming, oldPath, newPath);
  // Inside a package's batch of syncs, what is moved over an existing name is made durable
  // first.
  if (auto* batch = common::base::DeferredSyncs::Current()) {
    if (Error err = batch->BeforeMove(oldPath, newPath)) return err;
  }
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
    return PathError("rename", oldPath + " " + newPath, errno);
  }
  return Error();
}

bool fileExists(const std::string& path) {
  struct stat st;
  int e = lookupPath(path, st);
  return e == 0 || !notExist(e);
}

Error createDirectory(const std::string& path) {
  return common::base::MakeDirs(path, 0777);
}

std::pair<bool, Error> validateChecksum(const std::string& path, const std::string& expected,
                                        const std::string& kind) {
  if (expected.empty()) return {true, Error()};
  int fd = openFile(path, O_RDONLY);
  if (fd < 0) {
    return {false, Error::Errorf(text::kUnreadable, text::kFileSystem, text::kFileNotFound,
                                 text::kChecksumCode, path, PathError("open", path, errno))};
  }
  namespace checksum = common::checksum;
  auto service = checksum::GetService(checksum::GetType(kind.empty() ? "MD5" : kind));
  std::pair<bool, Error> result{false, Error()};
  if (!service) {
    result.second = service.error();
  } else {
    common::base::FdReader reader(fd, path);
    result = (*service)->Validate(reader, expected);
  }
  ::close(fd);
  return checkAnswer(result);
}

std::string calculateChecksum(const std::string& txid, const std::string& path) {
  auto log = util::fileutilsLogger;
  int fd = openFile(path, O_RDONLY);
  if (fd < 0) {
    Error err = PathError("open", path, errno);
    log->Error(txid, text::kReadingFileCode, text::kUnreadable, text::kFileSystem,
               text::kFileNotFound, text::kChecksumCode, path, err);
    return "";
  }
  namespace checksum = common::checksum;
  common::base::FdReader reader(fd, path);
  auto sum = (*checksum::GetService(checksum::TypeMD5))->Calculate(reader);
  ::close(fd);
  if (!sum) {
    log->Error(txid, text::kCalculateCode, text::kNotCalculated, text::kDownload,
               text::kChecksumValidationFailed, text::kChecksumCode, sum.error());
    return "";
  }
  return *sum;
}

std::int64_t fileSize(const std::string& txid, const std::string& path) {
  struct stat st;
  if (int e = lookupPath(path, st)) {
    Error err = PathError("stat", path, e);
    util::fileutilsLogger->Error(txid, text::kFileInfoCode, text::kSizeFormat, "", text::kSizeValue,
                                 err);
    return 0;
  }
  return static_cast<std::int64_t>(st.st_size);
}

std::pair<std::string, Error> getFileType(const std::string& path) {
  struct stat st;
  if (int e = lookupPath(path, st)) {
    return {"", Error::Errorf("%s : %v", text::kFileTypeCode, PathError("stat", path, e))};
  }
  if (S_ISDIR(st.st_mode)) return {std::string(text::kDirectory), Error()};
  if (S_ISREG(st.st_mode)) return {std::string(text::kRegular), Error()};
  return {"", Error()};
}

std::pair<std::string, Error> ReadRawFile(const std::string& txid, const std::string& path,
                                          std::int64_t max, bool fromTail) {
  auto log = util::processLogger;
  int fd = openFile(path, O_RDONLY);
  if (fd < 0) {
    Error err = PathError("open", path, errno);
    log->Error(txid, text::kReadAllCode, text::kOpenRaw, path, err);
    return {"", err};
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error err = PathError("stat", path, errno);
    ::close(fd);
    log->Error(txid, text::kReadAllCode, text::kStatRaw, path, err);
    return {"", err};
  }
  const std::int64_t size = st.st_size;
  const std::int64_t count = max < 0 ? 0 : std::min(max, size);
  std::string data(static_cast<std::size_t>(count), '\0');
  std::int64_t offset = fromTail ? size - count : 0;
  std::size_t done = 0;
  Error err;
  while (done < data.size()) {
    ssize_t n = ::pread(fd, data.data() + done, data.size() - done,
                        static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = PathError("read", path, errno);
      break;
    }
    if (n == 0) {
      err = Error::New("read " + path + ": unexpected end of file");
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err) {
    log->Error(txid, text::kReadAllCode, text::kReadRaw, path, err);
    return {"", err};
  }
  return {std::move(data), Error()};
}

std::pair<DirListing, Error> listDirectory(const std::string& dir) {
  DirListing out;
  int fd = openFile(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return {out, PathError("open", dir, errno)};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error err = PathError("stat", dir, errno);
    ::close(fd);
    return {out, err};
  }
  auto [names, err] = namesIn(fd);
  ::close(fd);
  if (err != 0) return {DirListing{}, PathError("readdirent", dir, err)};
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.names = std::move(names);
  return {out, Error()};
}

void TreeWalk::Enter(const std::string& dir, std::vector<std::string> names) {
  folders_.push_back(Folder{dir, std::move(names)});
}

bool TreeWalk::Next(std::string& p) {
  while (!folders_.empty()) {
    Folder& f = folders_.back();
    if (f.next < f.names.size()) {
      p = common::base::path::Join(f.dir, f.names[f.next++]);
      return true;
    }
    folders_.pop_back();
  }
  return false;
}

}  // namespace fileutils

/*
 * Extracts every entry of a zip archive into a target folder with libzip. unzipArchive opens the
 * archive by descriptor, makes the target when it is missing, and hands the archive to
 * processUnzip. processUnzip walks the entries in index order through one Extraction and stops at
 * the first entry that fails. For each entry, Extraction refuses paths that leave the target or
 * pass through a symbolic link, makes folders, and copies file content in buffered reads capped at
 * the recorded size. Failures to close entries, files and the archive are logged, not returned.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>

#include "common/base/file.h"
#include "common/base/io.h"
#include "common/base/path.h"
#include "src/util/globals.h"
#include "src/util/util.h"

namespace util {

namespace {

namespace path = common::base::path;
using common::base::PathError;

// The texts of the extraction.
constexpr std::string_view kOpenArchive = "%s | %s |%s : failed to open zip file %s;error %v";
constexpr std::string_view kCreateDir = "%s | %s |%s : failed to create the directory %s;error %v";
constexpr std::string_view kOpenEntry = "%s | %s |%s : failed to open the file %s;error %v";
constexpr std::string_view kOutside =
    "%s | %s |%s : entry %s leads outside the target folder %s;error %v";
constexpr std::string_view kCreateFile = "%s | %s |%s : failed to create the file %s;error %v";
constexpr std::string_view kCopying = "%s | %s |%s : Error copying %v";
constexpr std::string_view kSizeMismatch =
    "content of %s does not match its recorded size of %d bytes";
constexpr std::string_view kCloseArchive = "%s : Error in closing ZipOpenReader %v";
constexpr std::string_view kCloseFile = "%s : Error in closing file %v";
constexpr std::string_view kFileSystem = "FileSystem";
constexpr std::string_view kFileNotFound = "FileNotFound";
constexpr std::string_view kAccessDenied = "AccessDenied";
constexpr std::string_view kDiskfull = "Diskfull";
constexpr std::string_view kUnzipCode = "TQUnzipError";
constexpr std::string_view kCreateDirCode = "TQCreateDirError";
constexpr std::string_view kFileOpenCode = "TQFileOpenError";
constexpr std::string_view kFileCopyCode = "TQFileCopyError";
constexpr std::string_view kReaderCloseCode = "TQZipReaderCloseError";
constexpr std::string_view kFileCloseCode = "TQFileCloseError";

const Error kIllegalPath = Error::New("illegal file path");

constexpr std::size_t kBuffer = 256 * 1024;

Error zipError(zip_error_t* ze) {
  return Error::New(zip_error_strerror(ze));
}

// Builds a temporary zip_error_t from a libzip code only to get its text, then releases it.
Error zipCodeError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  Error err = zipError(&ze);
  zip_error_fini(&ze);
  return err;
}

// The recorded kind and permission bits of an entry.
struct EntryMode {
  bool folder = false;
  unsigned perm = 0666;
};

// For Unix and OS X the mode sits in the upper 16 bits: attr 0x81A40000 gives mode 0100644, which
// is a file with perm 0644. For the DOS family, bit 0x10 marks a folder and bit 0x01 marks
// read-only, which gives 0444. A trailing slash marks a folder under every system.
EntryMode entryMode(zip_t* za, zip_uint64_t index, const std::string& name) {
  EntryMode m;
  const bool slash = !name.empty() && name.back() == '/';
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) {
    // 0xff matches no case below, so entries whose attributes cannot be read take the default
    // branch.
    opsys = 0xff;
  }
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      unsigned mode = attr >> 16;
      m.folder = slash || S_ISDIR(mode);
      m.perm = mode & 0777;
      break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      m.folder = slash || (attr & 0x10) != 0;
      m.perm = m.folder ? 0777 : (attr & 0x01) != 0 ? 0444 : 0666;
      break;
    default:
      m.folder = slash;
      m.perm = m.folder ? 0777 : 0666;
      break;
  }
  return m;
}

// True when an element of rel, the part of an entry's path below target, is a symbolic link.
// A link left in the target by an earlier run would lead the entry's writing outside, so such an
// entry is refused like one whose name leads outside. The walk goes from the target down, one
// folder at a time without following links, and stops at the first element that is missing or
// no folder: what is made from there on is made by the extraction itself.
bool throughLink(const std::string& target, std::string_view rel) {
  // O_PATH opens the folder only for walking. If the target cannot be opened, the loop never runs
  // and the answer is false.
  int dir = ::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  bool link = false;
  std::string elem;
  for (std::size_t i = 0; dir >= 0 && i < rel.size();) {
    std::size_t slash = rel.find('/', i);
    if (slash == std::string_view::npos) slash = rel.size();
    elem.assign(rel.substr(i, slash - i));
    i = slash + 1;
    struct stat st;
    if (::fstatat(dir, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      link = true;
      break;
    }
    // For rel "a/b/c.txt", "a" and "b" are opened in turn if they are folders. "c.txt", the last
    // element, is only checked for being a link, because i has passed the end.
    if (!S_ISDIR(st.st_mode) || i >= rel.size()) break;
    int next = ::openat(dir, elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  if (dir >= 0) ::close(dir);
  return link;
}

struct Extraction {
  const std::string& txid;
  zip_t* za;
  const std::string& target;
  // The target made absolute, against which every entry's path is checked.
  std::string absTarget = path::Abs(target);
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kBuffer);
  // The libzip code of the current entry's failed read: closing the entry answers it again.
  int readFailure = 0;

  void logClose(const Error& err) {
    std::string code = err.message();
    processLogger->Error(txid, code, kCloseFile, kFileCloseCode, err);
  }

  Error entry(zip_uint64_t index) {
    const char* rawName = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    std::string name = rawName ? rawName : "";
    zip_file_t* zf = zip_fopen_index(za, index, 0);
    if (zf == nullptr) {
      return Error::Errorf(kOpenEntry, kFileSystem, kFileNotFound, kFileOpenCode, name,
                           zipError(zip_get_error(za)));
    }
    readFailure = 0;
    Error result = write(index, name, zf);
    // zip_fclose reports a failed read's code again. That code is not logged here, because write
    // has already returned it.
    if (int rc = zip_fclose(zf); rc != 0 && rc != readFailure) logClose(zipCodeError(rc));
    return result;
  }

  Error write(zip_uint64_t index, const std::string& name, zip_file_t* zf) {
    std::string dest = path::Join(target, name);
    std::string absDest = path::Join(absTarget, name);
    auto outside = [&] {
      return Error::Errorf(kOutside, kFileSystem, kAccessDenied, kUnzipCode, name, target,
                           kIllegalPath);
    };
    // The check uses the absolute joined path, so a name whose joined path ends up outside
    // absTarget is refused before anything is made.
    if (absTarget.empty() || !path::Within(absTarget, absDest)) return outside();
    // The part below the target: absTarget "/t" and absDest "/t/a/b" give "/a/b", which becomes
    // "a/b".
    std::string_view below = std::string_view(absDest).substr(absTarget.size());
    if (!below.empty() && below.front() == '/') below.remove_prefix(1);
    if (throughLink(target, below)) return outside();
    EntryMode mode = entryMode(za, index, name);
    // Folders are made with 0777, so the recorded permission bits apply only to files.
    if (mode.folder) {
      if (Error e = common::base::MakeDirs(dest, 0777)) {
        return Error::Errorf(kCreateDir, kFileSystem, kDiskfull, kCreateDirCode, dest, e);
      }
      return Error();
    }
    std::string parent = path::Dir(dest);
    if (Error e = common::base::MakeDirs(parent, 0777)) {
      return Error::Errorf(kCreateDir, kFileSystem, kDiskfull, kCreateDirCode, parent, e);
    }
    int fd;
    do {
      // O_NOFOLLOW refuses a final element that is a link, and O_TRUNC replaces the content of an
      // existing file. mode.perm only takes effect when the file is created. The call is retried
      // while it is interrupted.
      fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode.perm);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      return Error::Errorf(kCreateFile, kFileSystem, kFileNotFound, kCreateDirCode, dest,
                           PathError("open", dest, errno));
    }
    // Damaged data can inflate to more, or fewer, bytes than the archive records while its
    // checksum still holds; nothing is written past the recorded size.
    zip_stat_t st;
    zip_stat_init(&st);
    // Without a recorded size, sized is false and the reads are not capped.
    const bool sized = zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0;
    zip_uint64_t written = 0;
    Error result;
    for (;;) {
      zip_int64_t n = zip_fread(zf, buf.get(), kBuffer);
      if (n < 0) {
        readFailure = zip_error_code_zip(zip_file_get_error(zf));
        result = Error::Errorf(kCopying, kFileSystem, kDiskfull, kFileCopyCode,
                               zipError(zip_file_get_error(zf)));
        break;
      }
      // The check comes before writing. With st.size 10 and written 8, a read of 4 exceeds the
      // remaining 2, and an end of data at 8 is short of 10; both fail the entry.
      if (sized &&
          (n == 0 ? written != st.size : static_cast<zip_uint64_t>(n) > st.size - written)) {
        result = Error::Errorf(kCopying, kFileSystem, kDiskfull, kFileCopyCode,
                               Error::Errorf(kSizeMismatch, name, st.size));
        break;
      }
      if (n == 0) break;
      written += static_cast<zip_uint64_t>(n);
      if (Error e = common::base::WriteAll(
              fd, std::string_view(buf.get(), static_cast<std::size_t>(n)), dest)) {
        result = Error::Errorf(kCopying, kFileSystem, kDiskfull, kFileCopyCode, e);
        break;
      }
    }
    // A failed close is logged but leaves the result as it is; EINTR is not logged.
    if (::close(fd) != 0 && errno != EINTR) logClose(PathError("close", dest, errno));
    return result;
  }
};

Error processUnzip(const std::string& txid, zip_t* za, const std::string& target) {
  Extraction x{txid, za, target};
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (Error e = x.entry(static_cast<zip_uint64_t>(i))) return e;
  }
  return Error();
}

}  // namespace

Error unzipArchive(const std::string& txid, const std::string& archive, const std::string& target) {
  // Opened here so that a failure keeps the system's error.
  int fd;
  do {
    fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Error::Errorf(kOpenArchive, kFileSystem, kFileNotFound, kUnzipCode, archive,
                         PathError("open", archive, errno));
  }
  int code = 0;
  zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (za == nullptr) {
    ::close(fd);
    return Error::Errorf(kOpenArchive, kFileSystem, kFileNotFound, kUnzipCode, archive,
                         zipCodeError(code));
  }
  Error result;
  struct stat st;
  // The target is made only when stat reports ENOENT, and with one mkdir, so its parent must
  // already exist. Other stat failures go on to the extraction.
  if (::stat(target.c_str(), &st) != 0 && errno == ENOENT) {
    if (::mkdir(target.c_str(), 0777) != 0) {
      result = Error::Errorf(kCreateDir, kFileSystem, kDiskfull, kCreateDirCode, target,
                             PathError("mkdir", target, errno));
    }
  }
  if (!result) result = processUnzip(txid, za, target);
  // A failed close does not change the result; zip_discard then frees the handle.
  if (zip_close(za) != 0) {
    Error err = zipError(zip_get_error(za));
    processLogger->Error(txid, err.message(), kCloseArchive, kReaderCloseCode, err);
    zip_discard(za);
  }
  return result;
}

}  // namespace util

#include "common/base/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "common/base/file.h"
#include "common/base/path.h"

namespace common::base {

const Error ErrOutsideTree = Error::New("leads outside its folder");

namespace {

constexpr int kMaxLinkHops = 40;  // the kernel's own limit
// Bounds the retries of MakeDirs when others remove what it made meanwhile.
constexpr int kMaxMakeRounds = 1024;

// The elements of a path, "" and "." left out; ".." kept.
std::vector<std::string> elementsOf(std::string_view p) {
  std::vector<std::string> out;
  while (!p.empty()) {
    std::size_t slash = p.find('/');
    std::string_view e = p.substr(0, slash);
    if (!e.empty() && e != ".") out.emplace_back(e);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

int openPath(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Where a walk ended: the folder that holds the last element reached and that element.
struct Tree::Walk {
  // The folders from the tree's own (borrowed, first) down to the one that holds the element;
  // the others are owned.
  std::vector<int> folders;
  // The element; empty when the name leads to a folder of the walk itself.
  std::string name;
  // Whether the element exists, and what it is then (a link only when it could not be
  // followed).
  bool exists = false;
  struct stat info {};
  // When the element is missing: the elements that were to follow it.
  std::vector<std::string> below;

  Walk() = default;
  Walk(Walk&& o) noexcept
      : folders(std::move(o.folders)),
        name(std::move(o.name)),
        exists(o.exists),
        info(o.info),
        below(std::move(o.below)) {
    o.folders.clear();
  }
  Walk& operator=(Walk&&) = delete;
  ~Walk() { popTo(folders.empty() ? 0 : 1); }

  int dir() const { return folders.back(); }
  void popTo(std::size_t size) {
    while (folders.size() > size) {
      if (folders.size() > 1) ::close(folders.back());
      folders.pop_back();
    }
  }
};

Result<Tree> Tree::Open(const std::string& path) {
  Tree t;
  t.path_ = path;
  do {
    t.fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (t.fd_ < 0 && errno == EINTR);
  if (t.fd_ < 0) return std::unexpected(PathError("open", path, errno));
  struct stat st;
  if (::fstat(t.fd_, &st) != 0) return std::unexpected(PathError("stat", path, errno));
  t.dev_ = st.st_dev;
  t.ino_ = st.st_ino;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  struct stat now;
  if (real && ::stat(real.get(), &now) == 0 && now.st_dev == t.dev_ && now.st_ino == t.ino_) {
    t.real_ = elementsOf(real.get());
    t.realKnown_ = true;
  }
  return t;
}

Tree::Tree(Tree&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      dev_(other.dev_),
      ino_(other.ino_),
      real_(std::move(other.real_)),
      realKnown_(other.realKnown_) {}

Tree& Tree::operator=(Tree&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    real_ = std::move(other.real_);
    realKnown_ = other.realKnown_;
  }
  return *this;
}

Tree::~Tree() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Tree::shown(std::string_view name) const {
  return path::Join(path_, name);
}

Result<Tree::Walk> Tree::walk(std::string_view name, const char* op) const {
  const std::string whole = shown(name);
  auto fail = [&](int errnum) { return std::unexpected(PathError(op, whole, errnum)); };
  auto outside = [&] {
    return std::unexpected(Error::Errorf("%s %s: %w", op, whole, ErrOutsideTree));
  };
  Walk w;
  w.folders.push_back(fd_);
  // The elements still to walk, the next one last.
  std::vector<std::string> todo = elementsOf(name);
  std::reverse(todo.begin(), todo.end());
  int hops = 0;
  while (!todo.empty()) {
    std::string elem = std::move(todo.back());
    todo.pop_back();
    if (elem == "..") {
      if (w.folders.size() == 1) return outside();
      w.popTo(w.folders.size() - 1);
      continue;
    }
    int fd = openPath(w.dir(), elem.c_str());
    if (fd < 0) {
      if (errno != ENOENT) return fail(errno);
      w.name = std::move(elem);
      w.below.assign(todo.rbegin(), todo.rend());
      return w;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    if (S_ISDIR(st.st_mode) && !todo.empty()) {
      w.folders.push_back(fd);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      ::close(fd);
      if (!todo.empty()) return fail(ENOTDIR);
      w.name = std::move(elem);
      w.exists = true;
      w.info = st;
      return w;
    }
    // A link: its text takes its place, read from the link that was looked up.
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
    int e = errno;
    ::close(fd);
    if (n < 0) return fail(e);
    if (static_cast<std::size_t>(n) == sizeof buf) return fail(ENAMETOOLONG);
    if (++hops > kMaxLinkHops) return fail(ELOOP);
    std::string_view target(buf, static_cast<std::size_t>(n));
    std::vector<std::string> elems = elementsOf(target);
    if (target.starts_with('/')) {
      // Inside only when it names the folder's own path, element by element, or a place below.
      if (!realKnown_ || elems.size() < real_.size() ||
          !std::equal(real_.begin(), real_.end(), elems.begin())) {
        return outside();
      }
      elems.erase(elems.begin(), elems.begin() + static_cast<std::ptrdiff_t>(real_.size()));
      w.popTo(1);
    }
    todo.insert(todo.end(), elems.rbegin(), elems.rend());
  }
  // The name leads to a folder of the walk: the last one reached.
  if (::fstat(w.dir(), &w.info) != 0) return fail(errno);
  w.exists = true;
  return w;
}

Result<std::string> Tree::ReadFile(std::string_view name) const {
  const std::string whole = shown(name);
  auto w = walk(name, "open");
  if (!w) return std::unexpected(w.error());
  if (!w->exists) return std::unexpected(PathError("open", whole, ENOENT));
  if (w->name.empty() || !S_ISREG(w->info.st_mode)) return std::unexpected(NotRegularFile(whole));
  int fd;
  do {
    fd = ::openat(w->dir(), w->name.c_str(),
                  O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(PathError("open", whole, errno));
  // It may have been swapped for something else since the walk looked.
  struct stat st;
  Result<std::string> data;
  if (::fstat(fd, &st) != 0) {
    data = std::unexpected(PathError("stat", whole, errno));
  } else if (!S_ISREG(st.st_mode)) {
    data = std::unexpected(NotRegularFile(whole));
  } else {
    data = ReadOpenFile(fd, whole);
  }
  ::close(fd);
  return data;
}

Error Tree::ReplaceFile(std::string_view name, std::string_view data, unsigned mode) const {
  const std::string whole = shown(name);
  auto w = walk(name, "open");
  if (!w) return w.error();
  if (!w->below.empty()) return PathError("open", whole, ENOENT);
  if (w->name.empty()) return PathError("open", whole, EISDIR);
  return ReplaceFileAt(
      w->dir(), path::Dir(whole) + "/", w->name, whole,
      [data](Writer& out) { return out.Write(data); }, mode);
}

Error Tree::MakeDirs(std::string_view name, unsigned mode) const {
  const std::string whole = shown(name);
  NoteChange(whole);
  for (int round = 0; round < kMaxMakeRounds; ++round) {
    auto w = walk(name, "mkdir");
    if (!w) return w.error();
    if (w->exists) {
      if (!S_ISDIR(w->info.st_mode)) return PathError("mkdir", whole, ENOTDIR);
      return Error();
    }
    // One missing folder at a time, then the walk again from the top: a folder made here is
    // entered like any other.
    if (::mkdirat(w->dir(), w->name.c_str(), mode) != 0 && errno != EEXIST) {
      return PathError("mkdir", whole, errno);
    }
  }
  return PathError("mkdir", whole, ELOOP);
}

Result<std::string> Tree::Place(std::string_view name) const {
  auto w = walk(name, "open");
  if (!w) return std::unexpected(w.error());
  struct stat st;
  if (::fstat(w->dir(), &st) != 0) return std::unexpected(PathError("stat", shown(name), errno));
  std::string place = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  if (!w->name.empty()) place += "/" + w->name;
  for (const std::string& e : w->below) place += "/" + e;
  return place;
}

}  // namespace common::base

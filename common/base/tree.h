// Files reached beneath a folder that was opened once.
//
// A Tree holds a descriptor of a folder. Every lookup of a name below it starts at that
// descriptor and walks the name one element at a time, never letting the system follow a
// link on its own, so that what is checked is what is used, whatever is renamed, swapped or
// linked meanwhile. Symbolic links are followed while they stay inside: a relative one from
// the folder that holds it, an absolute one when it names a place inside the folder's path as
// the tree was opened. ".." never climbs above the folder. A lookup that would leave the tree
// fails with an error that Is(ErrOutsideTree). Folders mounted below are entered like others.
//
// A Tree changes nothing of its own after Open; its calls are safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace common::base {

// The cause of a lookup that would leave its tree.
extern const Error ErrOutsideTree;

class Tree {
 public:
  // Opens the folder at path; links in path itself are followed.
  static Result<Tree> Open(const std::string& path);
  Tree(Tree&& other) noexcept;
  Tree& operator=(Tree&& other) noexcept;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree();

  // The path the tree was opened with; errors show a name below it joined to this path.
  const std::string& Path() const { return path_; }
  // The folder's identity.
  dev_t Device() const { return dev_; }
  ino_t Inode() const { return ino_; }

  // The whole content of the regular file that name leads to. Anything else there (a named
  // pipe, socket, device or folder) is refused without being opened for reading:
  // "open <path>: not a regular file".
  Result<std::string> ReadFile(std::string_view name) const;
  // Replaces the file that name leads to as common::base::ReplaceFile does, a link at the end
  // followed; its folder must exist.
  Error ReplaceFile(std::string_view name, std::string_view data, unsigned mode) const;
  // Makes the folder that name leads to and every missing folder on the way with mode (before
  // the file-creation mask). An existing folder is no error; anything else in the way fails
  // with ENOTDIR ("mkdir <path>: not a directory").
  Error MakeDirs(std::string_view name, unsigned mode) const;
  // Where name leads, links followed, as a text that two names share exactly when they lead to
  // the same entry of the same folder: the identity of the deepest folder that exists on the
  // way, and the elements below it.
  Result<std::string> Place(std::string_view name) const;

 private:
  struct Walk;
  Tree() = default;
  // Walks name (op names the operation in errors); a link at the end is followed too.
  Result<Walk> walk(std::string_view name, const char* op) const;
  std::string shown(std::string_view name) const;

  int fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // The elements of the folder's absolute path without links, for absolute links; unknown
  // (and every absolute link refused) when the path no longer led to the folder once opened.
  std::vector<std::string> real_;
  bool realKnown_ = false;
};

}  // namespace common::base

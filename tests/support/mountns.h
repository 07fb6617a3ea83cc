// Runs part of a test in a child process with a mount namespace of its own, so that whatever
// it mounts goes with the child and never reaches the machine.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace testfiles {

// What InPrivateMounts answers when no namespace could be made (the test is not root).
constexpr int kNoMountNamespace = 77;

// Runs body in a forked child whose mounts are private and answers the child's exit status:
// body's answer, 128 + the signal that ended it, or kNoMountNamespace. Nothing the child does
// to its copy of the parent's memory comes back: it reports through files or its status.
inline int InPrivateMounts(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(kNoMountNamespace);
    }
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testfiles

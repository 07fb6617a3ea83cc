// Deep folder chains and a small stack, for the tests of walks that must not recurse once per
// folder level.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

namespace testfiles {

// Makes `levels` nested folders named "d" under dir (which must exist) and answers the deepest
// one, or "" on failure.
inline std::string MakeChain(const std::string& dir, int levels) {
  std::string p = dir;
  for (int i = 0; i < levels; ++i) {
    p += "/d";
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return "";
  }
  return p;
}

// Removes a chain that MakeChain made under dir, with what lies in its folders, deepest folder
// first, so that no removal holds a descriptor per level.
inline void RemoveChain(const std::string& dir, int levels) {
  std::string p = dir;
  for (int i = 0; i < levels; ++i) p += "/d";
  for (int i = 0; i < levels; ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
      if (e.path().filename() != "d") std::filesystem::remove_all(e.path(), ec);
    }
    ::rmdir(p.c_str());
    p.resize(p.size() - 2);
  }
}

// Runs fn in a child process, on a thread whose stack holds only `bytes`, and answers the
// child's wait status: fn's answer as its exit status, or the signal that ended it. A walk that
// recursed once per folder level overflows such a stack and kills the child, not the caller.
inline int StatusOnSmallStack(std::size_t bytes, const std::function<int()>& fn) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    struct Call {
      const std::function<int()>* fn;
      int answer;
    } call{&fn, 1};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    auto run = [](void* p) -> void* {
      auto* c = static_cast<Call*>(p);
      c->answer = (*c->fn)();
      return nullptr;
    };
    if (pthread_create(&thread, &attr, run, &call) != 0) ::_exit(125);
    pthread_join(thread, nullptr);
    ::_exit(call.answer);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return status;
}

}  // namespace testfiles

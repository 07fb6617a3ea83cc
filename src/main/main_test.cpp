// Runs the built program and compares what it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "build_info.h"

// posix_spawn passes this so the child gets the test's environment.
extern char** environ;

namespace {

struct Outcome {
  std::string out;
  int status = -1;
};

// Prepends the program path as argv[0], runs the program with its stdout on a pipe, reads until
// end of file, then reaps it. Status stays -1 if the pipe or spawn fails.
Outcome run(std::vector<std::string> args) {
  const std::string program = std::string(TOVRIN_BINARY_DIR) + "/platform-tovrin";
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the copy that dup2 makes on stdout stays
  // open.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or read would never see end of file.
  close(fds[1]);
  Outcome r;
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  // Waiting only after the pipe is drained keeps the child from blocking on a full pipe.
  waitpid(pid, &r.status, 0);
  return r;
}

TEST(Program, VersionPrintsTheRecordWithoutLineEnd) {
  Outcome r = run({"Version"});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  // The fixed part of the record, up to running_since, whose value changes on each run.
  const std::string head =
      std::string(R"({"name":"platform-tovrin","file_version":"1.0.1064.0",)") +
      R"("product_version":"1.0.1064","lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":")" +
      TOVRIN_BUILD_SHA + R"(","compiled_on":"2026-04-09T11:14:26Z","running_since":")";
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  // The time must be followed by the closing quote and brace with no line end; fractions may have
  // 1 to 9 digits, with Z or an offset.
  EXPECT_TRUE(std::regex_match(
      r.out.substr(head.size()),
      std::regex(R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)"\})re")))
      << r.out;
}

TEST(Program, VersionFlags) {
  for (const char* flag : {"-v", "--version"}) {
    Outcome r = run({flag});
    EXPECT_EQ(r.out, "platform-tovrin version 1.0.1064\n") << flag;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << flag;
  }
}

TEST(Program, Help) {
  Outcome help = run({"help"});
  EXPECT_NE(help.out.find("Version"), std::string::npos) << help.out;
  // help and --help must print the same text.
  EXPECT_EQ(help.out, run({"--help"}).out);
}

}  // namespace

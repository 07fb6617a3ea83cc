#include "common/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempfolder.h"

namespace common::base {
namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(umask_); }

  std::string write(const std::string& name, const std::string& content, unsigned mode) {
    std::string p = dir_ + "/" + name;
    EXPECT_FALSE(WriteWholeFile(p, content, mode));
    ::chmod(p.c_str(), mode);
    return p;
  }
  static std::string content(const std::string& p) {
    return ReadWholeFile(p).value_or("<missing>");
  }
  static struct stat info(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  // The names in a folder, sorted.
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Empties the folder for a file "old", "link" to it, and "dangling" to "gone".
  void freshTreeWithLinks() {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write("old", "old content", 0644);
    fs::create_symlink("old", dir_ + "/link");
    fs::create_symlink("gone", dir_ + "/dangling");
  }

  testfiles::TempFolder tmp_{"replace-file"};
  std::string dir_;
  mode_t umask_ = 0;
};

TEST_F(ReplaceFileTest, AFailurePartWayLeavesTheTargetAsItWas) {
  const std::string old = "{\"EndpointID\":\"e\"}";
  std::string target = write("platform_kestrum_cfg.json", old, 0640);
  const Error full = PathError("write", target, ENOSPC);
  struct Case {
    const char* label;
    bool failInHook;  // else the content writer itself fails
  };
  for (const Case& c : {Case{"the write hook fails", true}, Case{"the writer fails", false}}) {
    SCOPED_TRACE(c.label);
    int writes = 0;
    auto second = writeTemporary.override([&](int fd, std::string_view d, const std::string& n) {
      if (c.failInHook && ++writes == 2) return full;
      return WriteAll(fd, d, n);
    });
    Error err = ReplaceFile(target, [&](Writer& out) -> Error {
      if (Error e = out.Write("{\"EndpointID\":")) return e;
      if (Error e = out.Write("\"new\"")) return e;
      if (!c.failInHook) return Error::New("source went away");
      return out.Write("}");
    });
    EXPECT_EQ(err.message(),
              c.failInHook ? "write " + target + ": no space left on device" : "source went away");
    EXPECT_EQ(content(target), old);
    EXPECT_EQ(info(target).st_mode & 07777, 0640u);
    EXPECT_EQ(names(dir_), std::vector<std::string>{"platform_kestrum_cfg.json"});
  }
}

TEST_F(ReplaceFileTest, AnExistingFileKeepsItsModeAndOwner) {
  struct Case {
    unsigned mode;
    uid_t uid;
    gid_t gid;
  };
  for (const Case& c : {Case{0640, 0, 0}, Case{0600, 1234, 1234}, Case{02750, 1234, 4321}}) {
    std::string target = write("f", "old", c.mode);
    ASSERT_EQ(::chown(target.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);  // a change of owner clears set-id bits
    ASSERT_FALSE(ReplaceFile(target, "new content", 0777));
    struct stat st = info(target);
    EXPECT_EQ(content(target), "new content");
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.mode;
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(names(dir_), std::vector<std::string>{"f"});
  }
}

TEST_F(ReplaceFileTest, ANewFileGetsTheGivenMode) {
  std::string target = dir_ + "/new.json";
  ASSERT_FALSE(ReplaceFile(target, "{}", 0640));
  EXPECT_EQ(content(target), "{}");
  EXPECT_EQ(info(target).st_mode & 07777, 0640u);
  ASSERT_FALSE(ReplaceFile(dir_ + "/masked", "x", 0666));
  EXPECT_EQ(info(dir_ + "/masked").st_mode & 07777, 0644u);  // less the file-creation mask
}

TEST_F(ReplaceFileTest, ALinkStaysALinkAndItsTargetIsReplaced) {
  // cfg -> hop -> real/cfg.json, the first link absolute, the second relative to its folder.
  fs::create_directories(dir_ + "/real");
  fs::create_directories(dir_ + "/links");
  std::string real = write("real/cfg.json", "old", 0600);
  fs::create_symlink("../real/cfg.json", dir_ + "/links/hop");
  fs::create_symlink(dir_ + "/links/hop", dir_ + "/cfg");
  ASSERT_FALSE(ReplaceFile(dir_ + "/cfg", "new", 0644));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/cfg"));
  EXPECT_EQ(fs::read_symlink(dir_ + "/cfg"), dir_ + "/links/hop");
  EXPECT_EQ(fs::read_symlink(dir_ + "/links/hop"), "../real/cfg.json");
  EXPECT_EQ(content(real), "new");
  EXPECT_EQ(info(real).st_mode & 07777, 0600u);
  EXPECT_EQ(names(dir_ + "/real"), std::vector<std::string>{"cfg.json"});
  EXPECT_EQ(names(dir_ + "/links"), std::vector<std::string>{"hop"});

  // A link to a missing file makes that file, as opening the link would.
  fs::create_symlink("made", dir_ + "/dangling");
  ASSERT_FALSE(ReplaceFile(dir_ + "/dangling", "made", 0644));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/dangling"));
  EXPECT_EQ(content(dir_ + "/made"), "made");

  fs::create_symlink("loop", dir_ + "/loop");
  EXPECT_EQ(ReplaceFile(dir_ + "/loop", "x").message(),
            "open " + dir_ + "/loop: too many levels of symbolic links");
}

TEST_F(ReplaceFileTest, ALinkCanBeReplacedItself) {
  std::string real = write("real", "old", 0600);
  fs::create_symlink(real, dir_ + "/link");
  ASSERT_FALSE(ReplaceFile(
      dir_ + "/link", [](Writer& out) { return out.Write("new"); }, 0666, Links::Replace));
  EXPECT_FALSE(fs::is_symlink(dir_ + "/link"));
  EXPECT_EQ(content(dir_ + "/link"), "new");
  EXPECT_EQ(info(dir_ + "/link").st_mode & 07777, 0644u);  // a new file, not the link's target
  EXPECT_EQ(content(real), "old");
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"link", "real"}));
}

TEST_F(ReplaceFileTest, WhatCannotBeReplaced) {
  fs::create_directories(dir_ + "/sub/inner");
  std::string file = write("plain", "keep", 0644);
  const std::pair<std::string, std::string> cases[] = {
      {dir_ + "/sub", "open " + dir_ + "/sub: is a directory"},
      {dir_ + "/missing/f", "open " + dir_ + "/missing/f: no such file or directory"},
      {file + "/f", "open " + file + "/f: not a directory"},
      {dir_ + "/new/", "open " + dir_ + "/new/: is a directory"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(ReplaceFile(p, "x").message(), want) << p;
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReplaceFile(dir_ + "/fifo", "x").message(),
            "open " + dir_ + "/fifo: not a regular file");
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"fifo", "plain", "sub"}));
  EXPECT_EQ(names(dir_ + "/sub"), std::vector<std::string>{"inner"});
  EXPECT_EQ(content(file), "keep");
}

// Where opening or creating a path lands, links resolved as the kernel resolves them; a missing
// element, also the end of a chain of links, lands where it would be made.
TEST_F(ReplaceFileTest, ATemporaryLeftByAKillIsRemovedByALaterProcess) {
  // The long name is cut short in its temporary's name.
  const std::string targets[] = {"cfg.json", std::string(230, 'n') + ".json"};
  for (const std::string& name : targets) {
    SCOPED_TRACE(name);
    fs::remove_all(dir_ + "/f");
    fs::create_directories(dir_ + "/f");
    const std::string target = write("f/" + name, "old", 0640);
    const std::string own = "." + name.substr(0, 200) + ".";
    const std::string other = "." + name.substr(0, std::min<std::size_t>(name.size(), 200) - 1);
    // Beside it: names that are not of the form of its own temporaries, a link and a folder of
    // that form. All of them are older than the replaces below.
    const std::string notOwn[] = {
        own + "0123456789ABCDEF.tmp",    own + "0123456789abcde.tmp",
        own + "0123456789abcdef0.tmp",   own + "0123456789abcdeg.tmp",
        own + "0123456789abcdef.tmp.x",  own.substr(1) + "0123456789abcdef.tmp",
        other + ".0123456789abcdef.tmp",
    };
    for (const std::string& n : notOwn) write("f/" + n, "keep", 0600);
    write("f/linked", "keep", 0600);
    fs::create_symlink("linked", dir_ + "/f/" + own + "aaaaaaaaaaaaaaaa.tmp");
    fs::create_directories(dir_ + "/f/" + own + "bbbbbbbbbbbbbbbb.tmp");
    std::vector<std::string> kept = names(dir_ + "/f");

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto killed = writeTemporary.override([](int fd, std::string_view d, const std::string& n) {
        (void)WriteAll(fd, d.substr(0, 3), n);
        ::raise(SIGKILL);
        return Error();
      });
      (void)ReplaceFile(target, "new content");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<std::string> now = names(dir_ + "/f");
    ASSERT_EQ(now.size(), kept.size() + 1);
    std::vector<std::string> left;
    std::set_difference(now.begin(), now.end(), kept.begin(), kept.end(), std::back_inserter(left));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(content(dir_ + "/f/" + left[0]), "new");
    EXPECT_EQ(content(target), "old");

    // The child started after this process: its temporary may be a replace under way.
    ASSERT_FALSE(ReplaceFile(target, "second"));
    EXPECT_EQ(names(dir_ + "/f"), now);

    // Once this process counts as started after the kill, the temporary is a leftover.
    auto later = processStarted.override([] {
      return Time::FromSystem(std::chrono::system_clock::now()).Add(std::chrono::hours(1));
    });
    ASSERT_FALSE(ReplaceFile(target, "third"));
    EXPECT_EQ(names(dir_ + "/f"), kept);
    EXPECT_EQ(content(target), "third");
    EXPECT_EQ(content(dir_ + "/f/linked"), "keep");
  }
}

// Records the syncs that go through syncCall instead of making them: "file", "folder" or
// "data" with the name of the file whose temporary copy is synced, and "fs" with the device.
class SyncRecorder {
 public:
  std::vector<std::string> calls;
  // Syncs of this kind fail with EIO.
  std::optional<Sync> failing;

 private:
  static std::string targetOf(int fd) {
    // ".<name>.<16 hex digits>.tmp" -> "<name>"
    std::string p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).filename().string();
    return p.size() > 22 ? p.substr(1, p.size() - 22) : p;
  }
  Hook<int(int, Sync)>::Override record_ = syncCall.override([this](int fd, Sync kind) {
    struct stat st {};
    switch (kind) {
      case Sync::File:
        calls.push_back("file " + targetOf(fd));
        break;
      case Sync::Data:
        calls.push_back("data " + targetOf(fd));
        break;
      case Sync::Folder:
        calls.push_back("folder");
        break;
      case Sync::Filesystem:
        ::fstat(fd, &st);
        calls.push_back("fs " + std::to_string(st.st_dev));
        break;
    }
    if (failing != kind) return 0;
    errno = EIO;
    return -1;
  });
};

std::string deviceOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return "fs " + std::to_string(st.st_dev);
}

TEST_F(ReplaceFileTest, SyncsOfAReplaceInAndOutOfABatch) {
  struct Case {
    const char* label;
    bool batch;
    bool otherThread;    // the replace runs on another thread while the batch is alive
    std::string target;  // "new" is missing; "link" leads to "old"; "dangling" to "gone"
    Links links;
    std::vector<std::string> syncs;
    std::string replaced;  // the file that holds the new content afterwards
  };
  const std::vector<Case> cases = {
      {"outside a batch, a new file",
       false,
       false,
       "new",
       Links::Follow,
       {"file new", "folder"},
       ""},
      {"outside a batch, an existing file",
       false,
       false,
       "old",
       Links::Follow,
       {"file old", "folder"},
       ""},
      {"a new file in a batch", true, false, "new", Links::Follow, {}, ""},
      {"an existing file in a batch", true, false, "old", Links::Follow, {"data old"}, ""},
      {"an existing file through a link", true, false, "link", Links::Follow, {"data old"}, "old"},
      {"a link that gives way", true, false, "link", Links::Replace, {"data link"}, ""},
      {"a new file at the end of a dangling link",
       true,
       false,
       "dangling",
       Links::Follow,
       {},
       "gone"},
      {"another thread while a batch is alive",
       true,
       true,
       "new",
       Links::Follow,
       {"file new", "folder"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    freshTreeWithLinks();
    SyncRecorder syncs;
    std::optional<DeferredSyncs> batch;
    if (c.batch) batch.emplace();
    auto replace = [&] {
      EXPECT_FALSE(ReplaceFile(
          dir_ + "/" + c.target, [](Writer& out) { return out.Write("new content"); }, 0644,
          c.links));
    };
    if (c.otherThread) {
      std::thread(replace).join();
    } else {
      replace();
    }
    EXPECT_EQ(content(dir_ + "/" + (c.replaced.empty() ? c.target : c.replaced)), "new content");
    EXPECT_EQ(syncs.calls, c.syncs);
    if (!batch) continue;
    // The batch makes it durable when flushed: its filesystem once, the folder with it.
    const bool written = !c.otherThread;
    EXPECT_EQ(batch->Pending(), written);
    syncs.calls.clear();
    EXPECT_FALSE(batch->Flush());
    EXPECT_EQ(syncs.calls,
              written ? std::vector<std::string>{deviceOf(dir_)} : std::vector<std::string>());
    EXPECT_FALSE(batch->Pending());
  }
  // Once the batch is gone, the replace syncs on its own again.
  SyncRecorder syncs;
  ASSERT_FALSE(ReplaceFile(dir_ + "/after", "x"));
  EXPECT_EQ(syncs.calls, (std::vector<std::string>{"file after", "folder"}));
}

// A move over an existing name, a file or a link, waits until what the batch wrote, the moved
// file among it, is on disk; a move to a new name waits for nothing.
TEST_F(ReplaceFileTest, AMoveOverAnExistingNameFlushesTheBatchFirst) {
  struct Case {
    const char* label;
    std::string to;
    std::vector<std::string> syncs;
  };
  const std::vector<Case> cases = {
      {"to a new name", "fresh", {}},
      {"over a file", "old", {deviceOf(dir_)}},
      {"over a link", "link", {deviceOf(dir_)}},
      {"over a dangling link", "dangling", {deviceOf(dir_)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    freshTreeWithLinks();
    SyncRecorder syncs;
    DeferredSyncs batch;
    ASSERT_FALSE(ReplaceFile(dir_ + "/staged", "staged content"));
    ASSERT_EQ(syncs.calls, std::vector<std::string>());
    EXPECT_FALSE(batch.BeforeMove(dir_ + "/staged", dir_ + "/" + c.to));
    EXPECT_EQ(syncs.calls, c.syncs);
  }
}

TEST_F(ReplaceFileTest, AFlushSyncsEachFilesystemThatAChangeReached) {
  fs::create_directories(dir_ + "/sub");
  SyncRecorder syncs;
  DeferredSyncs batch;
  EXPECT_FALSE(batch.Pending());
  ASSERT_FALSE(ReplaceFile(dir_ + "/a", "a"));
  ASSERT_FALSE(ReplaceFile(dir_ + "/sub/b", "b"));
  batch.Include(dir_);  // written already
  batch.Include(dir_ + "/sub");
  // A change on another filesystem, below folders that are still to be made there.
  batch.Note("/proc/missing/deeper");
  EXPECT_TRUE(batch.Pending());
  ASSERT_FALSE(batch.Flush());
  EXPECT_EQ(syncs.calls, (std::vector<std::string>{deviceOf(dir_), deviceOf("/proc")}));
  // Every later flush covers them all again: what changed there may not show in the batch.
  syncs.calls.clear();
  ASSERT_FALSE(batch.Flush());
  EXPECT_EQ(syncs.calls, (std::vector<std::string>{deviceOf(dir_), deviceOf("/proc")}));

  // A folder counts with its own filesystem, where what lies below it changes, and with the
  // one that holds its entry; a folder made notes where it is made.
  struct Case {
    const char* label;
    std::string path;
    std::vector<std::string> syncs;
  };
  const std::vector<Case> cases = {
      {"a file", dir_ + "/a", {deviceOf(dir_)}},
      {"a folder of another filesystem", "/proc", {deviceOf("/proc"), deviceOf("/")}},
      {"a folder to make there", "/proc/x/y", {deviceOf("/proc")}},
      {"a link to a folder there", dir_ + "/proc-link", {deviceOf(dir_)}},
  };
  fs::create_directory_symlink("/proc", dir_ + "/proc-link");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SyncRecorder each;
    DeferredSyncs noted;
    noted.Note(c.path);
    ASSERT_FALSE(noted.Flush());
    std::vector<std::string> got = each.calls, want = c.syncs;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(got, want);
  }
  // MakeDirs notes the folders it makes.
  SyncRecorder made;
  DeferredSyncs making;
  ASSERT_FALSE(MakeDirs(dir_ + "/new/deeper"));
  ASSERT_FALSE(making.Flush());
  EXPECT_EQ(made.calls, std::vector<std::string>{deviceOf(dir_)});
}

TEST_F(ReplaceFileTest, FailedSyncsOfABatch) {
  std::string old = write("old", "old content", 0640);
  {
    // The sync before the rename fails: the target stays as it was, and so does the failure.
    SyncRecorder syncs;
    syncs.failing = Sync::Data;
    DeferredSyncs batch;
    EXPECT_EQ(ReplaceFile(old, "new content").message(), "sync " + old + ": input/output error");
    EXPECT_EQ(content(old), "old content");
    EXPECT_EQ(names(dir_), std::vector<std::string>{"old"});
    syncs.failing.reset();
    EXPECT_EQ(batch.Flush().message(), "sync " + old + ": input/output error");
  }
  {
    // A flush tries every filesystem and answers the first failure, then and ever after: the
    // kernel reports a write-back error only once.
    SyncRecorder syncs;
    syncs.failing = Sync::Filesystem;
    DeferredSyncs batch;
    ASSERT_FALSE(ReplaceFile(dir_ + "/new", "new"));
    batch.Include("/proc");
    EXPECT_EQ(batch.Flush().message(), "sync " + dir_ + "/: input/output error");
    EXPECT_EQ(syncs.calls, (std::vector<std::string>{deviceOf(dir_), deviceOf("/proc")}));
    syncs.failing.reset();
    EXPECT_EQ(batch.Flush().message(), "sync " + dir_ + "/: input/output error");
    // A move over an existing name waits for a flush, which still fails.
    EXPECT_EQ(batch.BeforeMove(dir_ + "/new", old).message(),
              "sync " + dir_ + "/: input/output error");
  }
  {
    // A folder that cannot be opened for its filesystem's sync fails the batch at once.
    SyncRecorder syncs;
    DeferredSyncs batch;
    batch.Include(dir_ + "/missing");
    ASSERT_FALSE(ReplaceFile(dir_ + "/other", "other"));
    EXPECT_EQ(batch.Flush().message(), "sync " + dir_ + "/missing: no such file or directory");
    EXPECT_EQ(syncs.calls, std::vector<std::string>{deviceOf(dir_)});
  }
  // The folder included is open from then on: it is synced through that descriptor, whatever
  // happens to its name.
  SyncRecorder syncs;
  fs::create_directories(dir_ + "/moving");
  DeferredSyncs batch;
  batch.Include(dir_ + "/moving");
  fs::rename(dir_ + "/moving", dir_ + "/moved");
  EXPECT_FALSE(batch.Flush());
  EXPECT_EQ(syncs.calls, std::vector<std::string>{deviceOf(dir_)});
}

}  // namespace
}  // namespace common::base

/*
 * Tests folder derivation, the backup and the final check against a real temporary tree: a root
 * holding a marker folder and a config folder. The executable's folder, sleeping and every service
 * manager call are replaced. The fake service calls always succeed and record themselves in
 * calls_, so calls_ shows whether, and in what order, the core service was restarted; an empty
 * calls_ means no restart. A typical test writes the configuration files, runs
 * createBackupOfConfigFolder, may damage a file, then runs finalRestoreCheck and inspects both
 * folders.
 */
#include "src/main/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/base/file.h"
#include "common/base/times.h"
#include "common/servicemanager/servicemanager.h"
#include "tests/support/tempfolder.h"

namespace entry {
namespace {

namespace fs = std::filesystem;
namespace sm = common::servicemanager;

// Sound core content: all four addresses set, plus an unknown "Extra" key. The backup test shows
// that this key does not make the file unsound.
const std::string kCore =
    R"({"HeartbeatServiceURL":"h","HeartbeatServiceSecureURL":"hs","AgentServiceURL":"a","EndpointID":"e",
        "ProxySetting":{"IP":"","Port":0},"Extra":1})";
// Builds a plugin file with n entries named p0 to p(n-1); plugins(2) holds p0 and p1, each with
// Path "x". Only the entry count matters for soundness.
std::string plugins(int n) {
  std::string s = R"({"PluginHealthCheckIntervalInSeconds":5,"PluginsLocation":{)";
  for (int i = 0; i < n; ++i)
    s += (i ? "," : "") + std::string("\"p") + std::to_string(i) + "\":{\"Path\":\"x\"}";
  return s + "}}";
}

TEST(ConfigFolders, FirstTovrinIsReplaced) {
  auto f = deriveFolders("/opt/Nuvarra/tovrin");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->config, "/opt/Nuvarra/config");
  EXPECT_EQ(f->backup, "/opt/Nuvarra/config_bkp");
  // Only the first occurrence is rewritten; the later one stays.
  EXPECT_EQ(deriveFolders("/tovrin/Nuvarra/tovrin")->config, "/config/Nuvarra/tovrin");
  EXPECT_FALSE(deriveFolders("/opt/agent/bin"));
}

class FinalCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(tmp_.Path()) / "Nuvarra";
    // Both folders exist before each test. The backup folder is left to createBackupOfConfigFolder
    // to create.
    fs::create_directories(root_ / "tovrin");
    fs::create_directories(root_ / "config");
  }
  void write(const std::string& name, const std::string& text) {
    ASSERT_FALSE(common::base::WriteWholeFile((root_ / "config" / name).string(), text));
  }
  std::string read(const fs::path& p) {
    // A missing file reads as "<missing>", so a failed comparison shows a readable value.
    return common::base::ReadWholeFile(p.string()).value_or("<missing>");
  }

  testfiles::TempFolder tmp_{"final-check"};
  fs::path root_;
  std::vector<std::string> calls_;
  // The overrides are members, so they hold for the whole test. The executable's folder is the
  // marker folder, from which deriveFolders yields root_/config and root_/config_bkp. root_ is
  // read at call time, after SetUp has set it.
  decltype(ExecutableDir)::Override dir_ = ExecutableDir.override(
      [this] { return common::base::Result<std::string>((root_ / "tovrin").string()); });
  // Sleeps become no-ops, so the fixed waits cost nothing.
  decltype(common::base::Sleep)::Override sleep_ =
      common::base::Sleep.override([](std::chrono::nanoseconds) {});
  decltype(sm::GetServiceManager)::Override get_ =
      sm::GetServiceManager.override([this](const std::string& n) {
        calls_.push_back("open " + n);
        return std::make_pair(std::make_shared<sm::ServiceManager>(sm::ServiceManager{nullptr, n}),
                              common::base::Error());
      });
  decltype(sm::StopService)::Override stop_ = sm::StopService.override([this](sm::ServiceManager&) {
    calls_.push_back("stop");
    return std::make_pair(true, common::base::Error());
  });
  decltype(sm::StartService)::Override start_ =
      sm::StartService.override([this](sm::ServiceManager&) {
        calls_.push_back("start");
        return common::base::Error();
      });
  // Stopped and running always report true, so each retry loop ends after its first try and
  // records exactly one stop or start.
  decltype(sm::IsServiceStopped)::Override stopped_ = sm::IsServiceStopped.override(
      [](sm::ServiceManager&) { return std::make_pair(true, common::base::Error()); });
  decltype(sm::IsServiceRunning)::Override running_ = sm::IsServiceRunning.override(
      [](sm::ServiceManager&) { return std::make_pair(true, common::base::Error()); });
  decltype(sm::ReleaseService)::Override release_ =
      sm::ReleaseService.override([](sm::ServiceManager&) { return common::base::Error(); });
};

TEST_F(FinalCheck, SoundFilesAreBackedUpAndLeftAlone) {
  write(kCoreConfigFile, kCore);
  write(kPluginConfigFile, plugins(4));
  // An empty Error means success, so ASSERT_FALSE checks that the backup worked.
  ASSERT_FALSE(createBackupOfConfigFolder("tx"));
  EXPECT_EQ(read(root_ / "config_bkp" / kCoreConfigFile), kCore);
  EXPECT_EQ(read(root_ / "config_bkp" / kPluginConfigFile), plugins(4));
  finalRestoreCheck("tx");
  // With sound files nothing is restored, yet the backup folder is still removed and no service
  // call is made.
  EXPECT_FALSE(fs::exists(root_ / "config_bkp"));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(FinalCheck, DamagedCoreFileIsPutBackAndTheServiceRestarted) {
  write(kCoreConfigFile, kCore);
  write(kPluginConfigFile, plugins(4));
  ASSERT_FALSE(createBackupOfConfigFolder("tx"));
  // An empty EndpointID and missing addresses make the core file unsound.
  write(kCoreConfigFile, R"({"HeartbeatServiceURL":"h","EndpointID":""})");
  finalRestoreCheck("tx");
  EXPECT_EQ(read(root_ / "config" / kCoreConfigFile), kCore);
  EXPECT_FALSE(fs::exists(root_ / "config_bkp"));
  // One stop and one start, each on its own freshly opened handle.
  EXPECT_EQ(calls_, (std::vector<std::string>{"open Nuvarra", "stop", "open Nuvarra", "start"}));
}

TEST_F(FinalCheck, ACopyBackCutOffLeavesTheFileWhole) {
  write(kCoreConfigFile, kCore);
  write(kPluginConfigFile, plugins(4));
  ASSERT_FALSE(createBackupOfConfigFolder("tx"));
  const std::string damaged = R"({"HeartbeatServiceURL":"h","EndpointID":""})";
  write(kCoreConfigFile, damaged);
  // Every temporary write fails with ENOSPC while full lives, so the copy back cannot complete.
  auto full =
      common::base::writeTemporary.override([](int, std::string_view, const std::string& name) {
        return common::base::PathError("write", name, ENOSPC);
      });
  finalRestoreCheck("tx");
  // The file is not put back, but never left empty or cut; nothing is left beside it.
  EXPECT_EQ(read(root_ / "config" / kCoreConfigFile), damaged);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "config"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Sorted, the plugin file name comes first. A leftover temporary file would show up as a third
  // name.
  EXPECT_EQ(names, (std::vector<std::string>{kPluginConfigFile, kCoreConfigFile}));
  // The failed copy still counts as restored, so the service is restarted.
  EXPECT_EQ(calls_, (std::vector<std::string>{"open Nuvarra", "stop", "open Nuvarra", "start"}));
}

TEST_F(FinalCheck, ThreePluginsAreNotEnough) {
  write(kCoreConfigFile, kCore);
  write(kPluginConfigFile, plugins(3));
  ASSERT_FALSE(createBackupOfConfigFolder("tx"));
  // Three plugins are below the threshold, so no backup copy is made.
  EXPECT_FALSE(fs::exists(root_ / "config_bkp" / kPluginConfigFile));
  finalRestoreCheck("tx");
  EXPECT_EQ(read(root_ / "config" / kPluginConfigFile), plugins(3));  // the copy back failed
  // Two opens, a stop and a start: the unsound plugin file triggers a restart even though nothing
  // could be restored.
  EXPECT_EQ(calls_.size(), 4u);
}

TEST_F(FinalCheck, TypeMismatchMakesAFileUnsound) {
  std::string bad = kCore;
  // Putting the string "80" where the number 0 was makes the read fail, because Port is an
  // integer.
  bad.replace(bad.find("\"Port\":0"), 8, "\"Port\":\"80\"");
  write(kCoreConfigFile, bad);
  EXPECT_FALSE(coreFileSound((root_ / "config" / kCoreConfigFile).string()));
  write(kCoreConfigFile, kCore);
  EXPECT_TRUE(coreFileSound((root_ / "config" / kCoreConfigFile).string()));
}

TEST_F(FinalCheck, NothingIsTouchedWithoutATovrinFolder) {
  auto o =
      ExecutableDir.override([this] { return common::base::Result<std::string>(root_.string()); });
  fs::create_directories(root_ / "config_bkp");
  // EXPECT_TRUE on an Error holds when an error is returned.
  EXPECT_TRUE(createBackupOfConfigFolder("tx"));
  finalRestoreCheck("tx");
  // The existing backup folder survives, showing that finalRestoreCheck touched nothing.
  EXPECT_TRUE(fs::exists(root_ / "config_bkp"));
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace entry

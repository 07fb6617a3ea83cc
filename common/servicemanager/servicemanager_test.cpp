/*
 * Tests the service manager through its hooks. The fixture points the global platform::paths at a
 * private temporary tree and overrides platform::runTool, so every tool call is recorded and
 * status exit codes come from a queue. The tests run lookup, status, start, stop and release
 * against init.d scripts and a systemd layout. Two further tests keep the real tool runner and
 * give it shell scripts that append their arguments to a trace file. This checks the exact
 * commands and their order against the machine's tools as the scripts imitate them.
 */
#include "common/servicemanager/servicemanager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/base/file.h"
#include "tests/support/tempfolder.h"

namespace common::servicemanager {
namespace {

namespace fs = std::filesystem;
using platform::ToolResult;

// A private machine tree: no systemd marker, no initctl, an init.d folder of its own.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
    fs::create_directories(root_ / "init.d");
    // platform::paths is global, so it is saved here and restored in TearDown; otherwise the
    // redirected paths would stay in place for later tests.
    saved_ = platform::paths;
    platform::paths = {(root_ / "run-systemd").string(), (root_ / "systemctl").string(),
                       (root_ / "initctl").string(), (root_ / "init.d").string()};
  }
  void TearDown() override { platform::paths = saved_; }
  void script(const std::string& name) {
    // WriteWholeFile returns an Error that is false on success. Mode 0755 makes the script
    // executable, as a tool in init.d must be.
    ASSERT_FALSE(base::WriteWholeFile((root_ / "init.d" / name).string(), "#!/bin/sh\n", 0755));
  }

  testfiles::TempFolder tmp_{"svc-test"};
  fs::path root_;
  platform::Paths saved_;
  std::vector<std::string> calls_;
  // Status exit codes to hand out in turn; start and stop succeed.
  std::vector<int> statuses_;
  // Lives as long as the fixture. Each call is recorded as the tool's file name followed by its
  // arguments. A "status" call takes the next code from statuses_, or 0 once the queue is empty;
  // every other call exits 0.
  base::Hook<base::Result<ToolResult>(const std::string&,
                                      const std::vector<std::string>&)>::Override tool_ =
      platform::runTool.override(
          [this](const std::string& tool, const std::vector<std::string>& args) {
            std::string call = fs::path(tool).filename().string();
            for (const auto& a : args) call += " " + a;
            calls_.push_back(call);
            int code = 0;
            if (!args.empty() && args[0] == "status" && !statuses_.empty()) {
              code = statuses_.front();
              statuses_.erase(statuses_.begin());
            }
            return base::Result<ToolResult>(ToolResult{code, ""});
          });
};

TEST_F(Services, LooksUpStartsAndStopsThroughInitScripts) {
  script("agentd");
  // Here exit 3 reads as stopped and 0 as running. The codes are consumed in this order: the
  // lookup probe takes 3, IsServiceStopped 3 and IsServiceRunning 3. After the start,
  // IsServiceRunning takes 0. The first StopService's status takes 0, so it reports false, and the
  // second takes 3.
  statuses_ = {3, 3, 3, 0, 0, 3};
  auto [svc, err] = GetServiceManager("agentd");
  ASSERT_FALSE(err);
  EXPECT_EQ(IsServiceStopped(*svc), std::make_pair(true, base::Error()));
  EXPECT_EQ(IsServiceRunning(*svc).first, false);
  EXPECT_FALSE(StartService(*svc));
  EXPECT_TRUE(IsServiceRunning(*svc).first);
  EXPECT_EQ(StopService(*svc).first, false);  // the status still says running
  EXPECT_EQ(StopService(*svc).first, true);
  EXPECT_EQ(calls_, (std::vector<std::string>{"agentd status", "agentd status", "agentd status",
                                              "agentd start", "agentd status", "agentd stop",
                                              "agentd status", "agentd stop", "agentd status"}));
  // Both releases succeed. The IsServiceRunning after them carries an error in `.second`, because
  // the handle is gone.
  EXPECT_FALSE(ReleaseService(*svc));
  EXPECT_FALSE(ReleaseService(*svc));
  EXPECT_TRUE(IsServiceRunning(*svc).second);
}

TEST_F(Services, UnknownEmptyAndUnsafeNames) {
  script("x");
  // No script named "nosuch" exists, so the lookup probe fails. The empty name is refused before
  // any handle is made, which leaves two spaces in its message.
  EXPECT_EQ(GetServiceManager("nosuch").second.message(), "Unable to find nosuch Service");
  EXPECT_EQ(GetServiceManager("").second.message(),
            "Failed to create service reference:  error: service name must not be empty");
  // These names are refused inside the handle before any tool runs, and they get the same message
  // as a service that does not exist.
  for (std::string bad : {"../../tmp/x", ".", "..", "-x", "a/b"}) {
    EXPECT_EQ(GetServiceManager(bad).second.message(), "Unable to find " + bad + " Service");
  }
  EXPECT_TRUE(calls_.empty());  // no refused name reached a tool
}

// A run-systemd directory makes systemd the init. The override then answers like systemctl's
// property output, keyed on the last argument: "gone.service" reads as not found.
TEST_F(Services, SystemdWhenItRunsAsTheInit) {
  fs::create_directories(root_ / "run-systemd");
  auto o =
      platform::runTool.override([this](const std::string&, const std::vector<std::string>& args) {
        std::string call;
        for (const auto& a : args) call += a + " ";
        calls_.push_back(call);
        std::string out = args.back() == "gone.service"
                              ? "LoadState=not-found\nActiveState=inactive\n"
                              : "LoadState=loaded\nActiveState=active\n";
        return base::Result<ToolResult>(ToolResult{0, out});
      });
  EXPECT_EQ(GetServiceManager("gone").second.message(), "Unable to find gone Service");
  auto [svc, err] = GetServiceManager("web");
  ASSERT_FALSE(err);
  EXPECT_TRUE(IsServiceRunning(*svc).first);
  EXPECT_FALSE(StartService(*svc));
  // The unit name gets a ".service" suffix and is preceded by "--".
  EXPECT_EQ(calls_.back(), "start -- web.service ");
}

}  // namespace
}  // namespace common::servicemanager

namespace common::servicemanager {
namespace {

// The real runner against a stand-in init script that keeps its state in a file.
TEST(ServicesWithTools, InitScriptStandIn) {
  namespace fs = std::filesystem;
  // The script appends its arguments to the trace file. "start" and "stop" write the state file.
  // "status" exits 0 only when that file says running, and exits 3 otherwise, including before the
  // file exists.
  testfiles::TempFolder tmp("svc-tool");
  fs::path root = tmp.Path();
  fs::create_directories(root / "init.d");
  std::string state = (root / "state").string();
  std::string trace = (root / "trace").string();
  ASSERT_FALSE(base::WriteWholeFile((root / "init.d" / "agentd").string(),
                                    "#!/bin/sh\necho \"$*\" >> " + trace +
                                        "\ncase \"$1\" in\n"
                                        "  start) echo running > " +
                                        state +
                                        " ;;\n"
                                        "  stop) echo stopped > " +
                                        state +
                                        " ;;\n"
                                        "  status) grep -q running " +
                                        state +
                                        " 2>/dev/null && exit 0; exit 3 ;;\n"
                                        "esac\n",
                                    0755));
  // Only three paths are changed, and none of the no-systemd or no-initctl paths is created, so
  // the lookup falls to init.d.
  platform::Paths saved = platform::paths;
  platform::paths.systemdRunDir = (root / "no-systemd").string();
  platform::paths.initctl = (root / "no-initctl").string();
  platform::paths.initDir = (root / "init.d").string();
  auto [svc, err] = GetServiceManager("agentd");
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(IsServiceStopped(*svc).first);
  EXPECT_FALSE(StartService(*svc));
  EXPECT_TRUE(IsServiceRunning(*svc).first);
  EXPECT_TRUE(StopService(*svc).first);
  auto calls = base::ReadWholeFile(trace);
  // The lookup probe, IsServiceStopped, start, IsServiceRunning, then StopService's stop followed
  // by its own status check.
  EXPECT_EQ(*calls, "status\nstatus\nstart\nstatus\nstop\nstatus\n");
  platform::paths = saved;
}

}  // namespace
}  // namespace common::servicemanager

namespace common::servicemanager {
namespace {

// The real runner against stand-in systemctl and initctl tools that print what the machine's
// tools print.
TEST(ServicesWithTools, SystemctlAndInitctlStandIns) {
  namespace fs = std::filesystem;
  testfiles::TempFolder tmp("svc-tools");
  fs::path root = tmp.Path();
  fs::create_directories(root / "run-systemd");
  std::string trace = (root / "trace").string();
  // The script is run with "show --property=LoadState,ActiveState -- <unit>", so $4 is the unit
  // name. Only web.service is loaded, and it is always inactive.
  ASSERT_FALSE(base::WriteWholeFile(
      (root / "systemctl").string(),
      "#!/bin/sh\necho \"$*\" >> " + trace +
          "\ncase \"$1\" in\n"
          "  show) [ \"$4\" = web.service ] && printf 'LoadState=loaded\\nActiveState=inactive\\n' "
          "|| printf 'LoadState=not-found\\nActiveState=inactive\\n' ;;\n"
          "esac\n",
      0755));
  // "--version" names Upstart. "status web" prints a running job and exits 0; any other job is
  // unknown and exits 1.
  ASSERT_FALSE(base::WriteWholeFile(
      (root / "initctl").string(),
      "#!/bin/sh\necho \"$*\" >> " + trace +
          "\ncase \"$1\" in\n"
          "  --version) echo 'init (upstart 1.5)' ;;\n"
          "  status) [ \"$2\" = web ] && echo 'web start/running, process 7' && exit 0; "
          "echo 'initctl: Unknown job' >&2; exit 1 ;;\n"
          "esac\n",
      0755));
  platform::Paths saved = platform::paths;
  platform::paths = {(root / "run-systemd").string(), (root / "systemctl").string(),
                     (root / "initctl").string(), (root / "init.d").string()};
  {
    auto [svc, err] = GetServiceManager("web");
    ASSERT_FALSE(err) << err.message();
    // ActiveState=inactive reads as stopped under systemd.
    EXPECT_TRUE(IsServiceStopped(*svc).first);
    EXPECT_FALSE(StartService(*svc));
    EXPECT_EQ(GetServiceManager("gone").second.message(), "Unable to find gone Service");
  }
  fs::remove(root / "run-systemd");  // no systemd as the init: Upstart's tool answers
  {
    // Without the systemd marker, initctl is consulted. The trace shows each lookup asking
    // "--version" once, while later status calls go straight to "status".
    auto [svc, err] = GetServiceManager("web");
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(IsServiceRunning(*svc).first);
    EXPECT_EQ(GetServiceManager("gone").second.message(), "Unable to find gone Service");
  }
  auto calls = base::ReadWholeFile(trace);
  // The systemd part: the web probe, the IsServiceStopped query, the start and the gone probe. The
  // initctl part: for each of the two lookups, version then status, plus one status for
  // IsServiceRunning.
  EXPECT_EQ(*calls,
            "show --property=LoadState,ActiveState -- web.service\n"
            "show --property=LoadState,ActiveState -- web.service\n"
            "start -- web.service\n"
            "show --property=LoadState,ActiveState -- gone.service\n"
            "--version\nstatus web\nstatus web\n--version\nstatus gone\n");
  platform::paths = saved;
}

}  // namespace
}  // namespace common::servicemanager

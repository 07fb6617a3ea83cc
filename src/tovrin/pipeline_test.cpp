/*
 * Checks the order of ProcessPackage's side effects by replacing each hook with a fake that
 * appends a word to a shared trace. Each scenario then compares that trace and the returned error
 * message against its expected values. Sleeps, signal handling and file removal become no-ops so
 * runs are instant. Two further tests check that a handler crash is logged by the start step, and
 * that the signal task runs the function in place when the pipeline began.
 */
#include "src/tovrin/pipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/base/times.h"
#include "common/runtime/logger/recording.h"
#include "src/config/config.h"
#include "src/fileutils/fileutils.h"
#include "src/tovrin/installerpipe/installerpipe.h"
#include "src/util/globals.h"
#include "src/util/util.h"
#include "tests/support/loggerswap.h"

namespace tovrin {
namespace {

using common::runtime::logger::RecordingLog;

// Builds a row with only a name and a type; every other field keeps its default.
PackageInstallationStatus row(const std::string& name, const std::string& type) {
  PackageInstallationStatus r;
  r.Name = name;
  r.Type = type;
  return r;
}

// One table entry: input rows and manifest type, which fakes fail, the expected trace and the
// expected error message, empty when there is none.
struct Scenario {
  std::string name;
  Rows rows;
  std::string typeVersion = "";
  std::string quitOn = "";   // the package whose handler answers "ErrQuitInstallation"
  std::string throwOn = "";  // the package whose handler throws
  bool stopFails = false;
  bool readFails = false;
  std::vector<std::string> trace;
  std::string result = "";
};

// Lets gtest print a failing parameter by its name rather than its bytes.
void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

class Pipeline : public ::testing::TestWithParam<Scenario> {
 protected:
  // Points the process logger at a recording log for each test, undone in TearDown.
  void SetUp() override { logSwap_.emplace(util::processLogger, log_); }
  void TearDown() override { logSwap_.reset(); }

  // Filled by the fakes in call order and compared whole with the scenario's trace.
  std::vector<std::string> trace_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::optional<testlog::LoggerSwap> logSwap_;
};

// Stands in for the profile installer and records each profile pass as "profiles".
class FakeProfiles : public profileinstaller::ProfileInstaller {
 public:
  explicit FakeProfiles(std::vector<std::string>& trace) : trace_(trace) {}
  Error ProcessProfile(const std::string&) override {
    trace_.push_back("profiles");
    return Error();
  }

 private:
  std::vector<std::string>& trace_;
};

// Each override holds its hook until the end of the test body, so the fakes cover the whole
// ProcessPackage call.
TEST_P(Pipeline, Trace) {
  const Scenario& s = GetParam();
  auto sleep = common::base::Sleep.override([](std::chrono::nanoseconds) {});
  auto signals = util::ignoreSignals.override([](std::string) {});
  auto remove = fileutils::RemovePath.override(
      [](const std::string&, const std::string&) { return Error(); });
  // A read failure returns before any way-out step is added, which gives an empty trace.
  auto pending = getPendingPackages.override([&](const std::string&, const std::string&) {
    if (s.readFails) return std::make_pair(Rows{}, Error::New("TQReadRecordsError : boom"));
    return std::make_pair(s.rows, Error());
  });
  auto installed = getInstalledPackages.override(
      [&](const std::string&, const std::string&) { return std::make_pair(Rows{}, Error()); });
  // Records every call of the core service helper, including those made by way-out steps.
  auto services = manageDefaultServices.override(
      [&](const std::string&, const std::string&, const std::string& action) {
        trace_.push_back(action == "Stop" ? "stop" : "start");
        if (action == "Stop" && s.stopFails) return Error::New("TQDefaultServicesError : no");
        return Error();
      });
  // A throw here crashes the run, and a quit answer ends the group it is in.
  auto handler = defaultHandler.override(
      [&](const std::string&, const std::string&, PackageInstallationStatus& r) {
        trace_.push_back("install " + r.Name);
        if (r.Name == s.throwOn) throw std::runtime_error("handler crashed");
        if (r.Name == s.quitOn) return Error::New("ErrQuitInstallation");
        return Error();
      });
  auto profiles =
      newProfileInstaller.override([&](const std::string&, const std::string&, const Rows&) {
        return std::unique_ptr<profileinstaller::ProfileInstaller>(
            std::make_unique<FakeProfiles>(trace_));
      });
  auto complete =
      util::markTovrinComplete.override([&](std::string_view) { trace_.push_back("complete"); });
  // Dialing always fails, so the completion step gets no connection; each scenario expects two
  // dials.
  auto dial = installerpipe::dialInstallerPipe.override([&] {
    trace_.push_back("dial");
    return std::make_pair(std::shared_ptr<installerpipe::ProtocolClient>(),
                          Error::New("no listener"));
  });

  // Errors are compared by message, so an empty error matches "".
  Error err = ProcessPackage("1.2.3", s.typeVersion, "tx", "../");
  EXPECT_EQ(trace_, s.trace) << s.name;
  EXPECT_EQ(err.message(), s.result) << s.name;
}

// The tail every run reaches once its steps are registered: complete, start the core service, then
// the two dials of the completion step.
const std::vector<std::string> kEnd = {"complete", "start", "dial", "dial"};
// Appends the tail to a scenario's own steps; for example, then({"stop"}) gives stop, complete,
// start, dial, dial.
std::vector<std::string> then(std::vector<std::string> head,
                              const std::vector<std::string>& tail = kEnd) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// In "groups in order", "lrp" and "package-Vendor" fail the exact type tests and install with the
// regular rows, and the vendor install sits between a start and the way-out stop. In "quit in the
// regular group of v2", the quit skips r2 but profiles still run. In "handler throws", the crash
// skips r2, yet the result is empty.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, Pipeline,
    ::testing::Values(Scenario{"no pending rows", {}, "", "", "", false, false, then({"stop"})},
                      Scenario{"groups in order",
                               {row("r", "x"), row("v", "package-vendor"), row("l", "LRP"),
                                row("s", "SRP"), row("lower", "lrp"), row("cap", "package-Vendor")},
                               "",
                               "",
                               "",
                               false,
                               false,
                               then({"stop", "install l", "install s", "install r", "install lower",
                                     "install cap", "start", "install v", "stop"})},
                      Scenario{"V2 applies profiles twice",
                               {},
                               "V2",
                               "",
                               "",
                               false,
                               false,
                               then({"stop", "profiles", "start", "profiles", "stop"})},
                      Scenario{"vendor only",
                               {row("v", "package-vendor")},
                               "",
                               "",
                               "",
                               false,
                               false,
                               then({"stop", "start", "install v", "stop"})},
                      Scenario{"quit in the stop-required group",
                               {row("a", "LRP"), row("b", "LRP"), row("r", "x")},
                               "v2",
                               "a",
                               "",
                               false,
                               false,
                               then({"stop", "install a"}),
                               "ErrQuitInstallation"},
                      Scenario{"quit in the regular group of v2",
                               {row("r", "x"), row("r2", "x"), row("v", "package-vendor")},
                               "v2",
                               "r",
                               "",
                               false,
                               false,
                               then({"stop", "install r", "profiles", "start", "install v",
                                     "profiles", "stop"})},
                      Scenario{"first stop fails",
                               {row("r", "x")},
                               "",
                               "",
                               "",
                               true,
                               false,
                               then({"stop"}),
                               "TQDefaultServicesError : no"},
                      Scenario{"pending read fails",
                               {row("r", "x")},
                               "",
                               "",
                               "",
                               false,
                               true,
                               {},
                               "TQReadRecordsError : boom"},
                      Scenario{"handler throws",
                               {row("r", "x"), row("r2", "x")},
                               "",
                               "",
                               "r",
                               false,
                               false,
                               then({"stop", "install r"})}),
    [](const auto& info) {
      // Test names allow only letters, digits and underscores, so "first stop fails" becomes
      // "first_stop_fails".
      std::string n = info.param.name;
      for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

// The crash skips the assignment of the pipeline's result, so ProcessPackage returns an empty
// error while the start step logs the crash text.
TEST(PipelineCrash, IsLoggedByTheStartStep) {
  auto log = std::make_shared<RecordingLog>();
  testlog::LoggerSwap swap(util::processLogger, log);
  auto sleep = common::base::Sleep.override([](std::chrono::nanoseconds) {});
  auto signals = util::ignoreSignals.override([](std::string) {});
  auto remove = fileutils::RemovePath.override(
      [](const std::string&, const std::string&) { return Error(); });
  auto pending = getPendingPackages.override([](const std::string&, const std::string&) {
    return std::make_pair(Rows{row("r", "x")}, Error());
  });
  auto services = manageDefaultServices.override(
      [](const std::string&, const std::string&, const std::string&) { return Error(); });
  auto handler = defaultHandler.override(
      [](const std::string&, const std::string&, PackageInstallationStatus&) -> Error {
        throw std::runtime_error("handler crashed");
      });
  auto complete = util::markTovrinComplete.override([](std::string_view) {});
  auto dial = installerpipe::dialInstallerPipe.override([] {
    return std::make_pair(std::shared_ptr<installerpipe::ProtocolClient>(), Error::New("no"));
  });
  EXPECT_FALSE(ProcessPackage("1", "", "tx", "../"));
  bool logged = false;
  // The expected text begins with the code passed to the log call, followed by the formatted
  // message, which itself begins with the code.
  for (const auto& m : log->messages()) {
    logged = logged ||
             m.starts_with(
                 "TQProcessPackageError TQProcessPackageError : Recovered Error : handler crashed");
  }
  EXPECT_TRUE(logged);
}

// The signal task runs the function that was in place when the pipeline started it, even when
// the hook is replaced before the task gets to run.
TEST(PipelineSignals, TaskRunsTheFunctionInPlaceAtItsStart) {
  // The task runs on a detached thread, so the test waits on this condition rather than on
  // ProcessPackage.
  std::mutex mu;
  std::condition_variable called;
  std::vector<std::string> calls;
  auto record = [&](const std::string& which) {
    return [&, which](std::string txid) {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(which + " " + txid);
      called.notify_all();
    };
  };
  // Held in an optional so the removal fake can drop the first override and put a new one in place
  // mid-run.
  std::optional<decltype(util::ignoreSignals)::Override> signals;
  signals.emplace(util::ignoreSignals, record("started"));
  // Right after the task was made, and before it has likely run, the hook changes.
  auto remove = fileutils::RemovePath.override([&](const std::string&, const std::string&) {
    // This runs after the thread was created with the captured function, so only "started" should
    // ever be recorded.
    signals.reset();
    signals.emplace(util::ignoreSignals, record("replaced"));
    return Error();
  });
  // Ends the pipeline with an error right after the hook swap, before any way-out step exists.
  auto pending = getPendingPackages.override([](const std::string&, const std::string&) {
    return std::make_pair(Rows{}, Error::New("TQReadRecordsError : stop here"));
  });
  EXPECT_TRUE(ProcessPackage("1", "", "tx", "../"));
  std::unique_lock<std::mutex> lock(mu);
  // Waits up to ten seconds for the detached task to record its call.
  ASSERT_TRUE(called.wait_for(lock, std::chrono::seconds(10), [&] { return !calls.empty(); }));
  // Exactly one call, from the function in place at the start, with the transaction id passed
  // through.
  EXPECT_EQ(calls, std::vector<std::string>{"started tx"});
}

}  // namespace
}  // namespace tovrin

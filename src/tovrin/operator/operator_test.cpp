/*
 * Tests the operator factory and the service operator against scripted hooks. The fixture
 * overrides sleep to record each pause. It also overrides the service-manager hooks to record
 * open, start, stop and release calls, while a FakeService supplies running answers in turn.
 * IsServiceStopped negates the same sequence, so both kinds of query advance it. The tests check
 * pauses, call order, log lines, restore flags, error texts and the factory's exact matching of
 * version and type.
 */
#include "src/tovrin/operator/operator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "common/base/times.h"
#include "common/runtime/logger/recording.h"
#include "src/config/config.h"
#include "src/tovrin/operator/conf/conf.h"
#include "src/tovrin/operator/file/file.h"
#include "src/tovrin/operator/jsonPatch/jsonPatch.h"
#include "src/tovrin/operator/service/service.h"
#include "src/util/globals.h"
#include "tests/support/loggerswap.h"

namespace tovrin::operators {
namespace {

namespace sm = common::servicemanager;
using common::runtime::logger::RecordingLog;
using std::chrono::seconds;

// A scripted service: the status that each query sees in turn, and the calls made.
struct FakeService {
  std::vector<bool> running;  // answers of the status queries; the last one repeats
  bool startFails = false;
  bool known = true;
  std::vector<std::string> calls{};
  std::size_t next = 0;
  bool status() {
    // Past the end the index sticks at the last answer, so {true} answers true forever; next grows
    // on every query.
    bool r = running[std::min(next, running.size() - 1)];
    ++next;
    return r;
  }
};

class ServiceOperator : public ::testing::Test {
 protected:
  void SetUp() override {
    logSwap_.emplace(util::processLogger, log_);
    config::loadedConfig = model::Config();
    // A one-second pause, which appears as the first wait in the tests below.
    config::loadedConfig->ServiceOpPauseTimeSeconds = 1;
  }
  void TearDown() override {
    logSwap_.reset();
    config::loadedConfig.reset();
  }
  Outcome run(const std::string& action, const std::string& name = "svc",
              bool restoreOnFailure = false, bool baseService = false) {
    Operation op;
    op.Type = "Service";
    op.Action = action;
    op.Name = name;
    op.RestoreOnFailure = restoreOnFailure;
    op.BaseService = baseService;
    return GetOperator("1.0", "Service", "", {}, op)->Process("tx", "../");
  }
  std::vector<long> waits() const {
    std::vector<long> out;
    // Converted to whole seconds so that expected waits read as plain numbers.
    for (auto d : sleeps_) out.push_back(std::chrono::duration_cast<seconds>(d).count());
    return out;
  }

  FakeService svc_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::optional<testlog::LoggerSwap> logSwap_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  common::base::Hook<void(std::chrono::nanoseconds)>::Override sleep_ =
      common::base::Sleep.override([this](std::chrono::nanoseconds d) { sleeps_.push_back(d); });
  decltype(sm::GetServiceManager)::Override get_ =
      sm::GetServiceManager.override([this](const std::string& name) {
        svc_.calls.push_back("open " + name);
        if (!svc_.known)
          return std::make_pair(std::shared_ptr<sm::ServiceManager>(),
                                common::base::Error::Errorf("Unable to find %s Service", name));
        // The manager carries only the name and a null handle, since every call made on it here is
        // hooked.
        return std::make_pair(
            std::make_shared<sm::ServiceManager>(sm::ServiceManager{nullptr, name}),
            common::base::Error());
      });
  decltype(sm::IsServiceRunning)::Override running_ = sm::IsServiceRunning.override(
      [this](sm::ServiceManager&) { return std::make_pair(svc_.status(), common::base::Error()); });
  decltype(sm::IsServiceStopped)::Override stopped_ =
      sm::IsServiceStopped.override([this](sm::ServiceManager&) {
        return std::make_pair(!svc_.status(), common::base::Error());
      });
  decltype(sm::StartService)::Override start_ =
      sm::StartService.override([this](sm::ServiceManager&) {
        svc_.calls.push_back("start");
        return svc_.startFails ? common::base::Error::New("start refused") : common::base::Error();
      });
  decltype(sm::StopService)::Override stop_ = sm::StopService.override([this](sm::ServiceManager&) {
    svc_.calls.push_back("stop");
    // Stop reports false with no error.
    return std::make_pair(false, common::base::Error());
  });
  decltype(sm::ReleaseService)::Override release_ =
      sm::ReleaseService.override([this](sm::ServiceManager&) {
        svc_.calls.push_back("release");
        return common::base::Error();
      });
};

TEST_F(ServiceOperator, PauseRule) {
  using std::chrono::nanoseconds;
  // A pause longer than the sleep's duration can hold is the longest one it can.
  const nanoseconds longest = nanoseconds::max();
  // Pauses of zero or below fall back to 30 seconds. 9223372036 s is 9,223,372,036,000,000,000 ns,
  // just under the nanosecond maximum of about 9,223,372,036.85 s. One second more overflows, so
  // that value and anything larger give nanoseconds::max.
  for (auto [pause, want] : std::vector<std::pair<std::int64_t, nanoseconds>>{
           {0, seconds(30)},
           {-5, seconds(30)},
           {1, seconds(1)},
           {7, seconds(7)},
           {9223372036, seconds(9223372036)},
           {9223372037, longest},
           {10'000'000'000, longest},
           {std::numeric_limits<std::int64_t>::max(), longest}}) {
    sleeps_.clear();
    config::loadedConfig->ServiceOpPauseTimeSeconds = pause;
    svc_ = FakeService{{true}, false, true};
    EXPECT_FALSE(run("Start").err);
    ASSERT_FALSE(sleeps_.empty());
    // Only the first sleep is the configured pause.
    EXPECT_EQ(sleeps_.front(), want) << pause;
  }
}

TEST_F(ServiceOperator, StopOfAStoppedServiceChecksTwice) {
  svc_ = FakeService{{false}, false, true};
  Outcome o = run("Stop");
  EXPECT_FALSE(o.restore);
  EXPECT_FALSE(o.err);
  // The service is found stopped twice and logged each time, and no stop call is made; the release
  // still follows the open.
  EXPECT_EQ(waits(), (std::vector<long>{1, 3, 3, 3}));
  EXPECT_EQ(svc_.calls, (std::vector<std::string>{"open svc", "release"}));
  int already = 0;
  for (const auto& m : log_->messages()) already += m == "Service - svc already stopped";
  EXPECT_EQ(already, 2);
}

TEST_F(ServiceOperator, StartSucceedsAtTheThirdAttempt) {
  // Start is refused every time, yet the third status answer is running, so the third attempt
  // counts as success.
  svc_ = FakeService{{false, false, true}, true, true};
  Outcome o = run("Start");
  EXPECT_FALSE(o.err);
  // After the one-second pause, the retry waits grow threefold: 1, 3, 9.
  EXPECT_EQ(waits(), (std::vector<long>{1, 1, 3, 9}));
  EXPECT_EQ(log_->messages().back(), "Successfully started service - svc, after 3 attempt(s)");
  auto msgs = log_->messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Service - 2 start attempt: after: 3s"),
            msgs.end());
  EXPECT_NE(
      std::find(msgs.begin(), msgs.end(),
                "TQServiceOperationStartError Failed to Start Service svc, Error : start refused"),
      msgs.end());
}

TEST_F(ServiceOperator, FailuresAndTheirRestoreFlags) {
  svc_ = FakeService{{false}, false, true};
  // Lower-case "stop" is not a known action. It fails with restore set and still releases the
  // service.
  Outcome lower = run("stop");
  EXPECT_TRUE(lower.restore);
  EXPECT_EQ(lower.err.message(),
            "Internal | Operational | TQServiceManagerError : stop for svc Service");
  EXPECT_EQ(svc_.calls.back(), "release");

  svc_ = FakeService{{false}, false, true};
  svc_.known = false;
  Outcome unknown = run("Start", "ghost", false);
  // An unknown service asks for a roll-back even though restoreOnFailure is false.
  EXPECT_TRUE(unknown.restore);
  EXPECT_EQ(unknown.err.message(),
            "Internal | Operational | TQServiceManagerError : Unable to find ghost Service");

  svc_ = FakeService{{false}, false, true};
  sleeps_.clear();
  Outcome never = run("Start", "svc", true);
  EXPECT_TRUE(never.restore);
  EXPECT_EQ(never.err.message(),
            "Internal | ProcessRunning | TQServiceOperationStartError : Failed to Start Service "
            "svc after 9 retry");
  // After the pause, the waits grow threefold from 1 second and are capped at 900: 1, 3, 9, 27,
  // 81, 243, 729, then 900 twice, over nine retries.
  EXPECT_EQ(waits(), (std::vector<long>{1, 1, 3, 9, 27, 81, 243, 729, 900, 900}));

  // A base service opens the configured core service name instead of the operation's empty name;
  // the name is set back afterwards.
  util::coreServiceName = "NuvarraCore";
  svc_ = FakeService{{true}, false, true};
  EXPECT_FALSE(run("Start", "", false, true).err);
  EXPECT_EQ(svc_.calls.front(), "open NuvarraCore");
  util::coreServiceName = "Nuvarra";
}

TEST(OperatorFactory, ExactCaseTable) {
  Operation op;
  auto type = [&](const std::string& mv, const std::string& t) {
    auto o = GetOperator(mv, t, "", {}, op);
    // Each operator maps to a label by dynamic_cast, and "?" covers anything else.
    if (dynamic_cast<DefaultOperator*>(o.get())) return std::string("default");
    if (dynamic_cast<service::Operator*>(o.get())) return std::string("service");
    if (dynamic_cast<file::Operator*>(o.get())) return std::string("file");
    if (dynamic_cast<conf::ConfigOperator*>(o.get())) return std::string("merge");
    if (dynamic_cast<jsonPatch::Operator*>(o.get())) return std::string("patch");
    return std::string("?");
  };
  EXPECT_EQ(type("1.0", "Service"), "service");
  // Type matching is exact and case-sensitive, so "file", "" and "service" all fall to the default
  // operator.
  EXPECT_EQ(type("1.0", "file"), "default");
  EXPECT_EQ(type("1.0", ""), "default");
  EXPECT_EQ(type("1.0", "service"), "default");
  EXPECT_EQ(type("1.0", "File"), "file");
  // The JSON-patch operator for exactly "2.0", the merge operator for any other version.
  EXPECT_EQ(type("2.0", "Configuration"), "patch");
  // Versions that differ from "2.0" only by padding or a trailing zero do not count as "2.0".
  for (const char* version : {"1.0", "2.00", " 2.0", "2.0 ", ""})
    EXPECT_EQ(type(version, "Configuration"), "merge") << version;
  // A lower-case type gets the default operator even with version "2.0".
  EXPECT_EQ(type("2.0", "configuration"), "default");
}

}  // namespace
}  // namespace tovrin::operators

/*
 * Tests the configuration reader and service. File members are laid over the built-in defaults,
 * and refused files fall back to all defaults with a logged message. The config is loaded once per
 * run, with defaults before that, and printed configs mask the proxy password. Each test writes
 * its JSON into a temporary folder and reads it through a real configDalImpl.
 */
#include "src/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/file.h"
#include "common/runtime/logger/recording.h"
#include "tests/support/tempfolder.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using common::runtime::logger::RecordingLog;

// A service-init factory whose record names the given path, so configDalImpl reads the test's
// file; the other setup values are fixed.
class FixedPaths : public common::clar::ServiceInitFactory {
 public:
  explicit FixedPaths(std::string configPath) : init_(common::clar::NewServiceInit()) {
    init_->SetupOsArgs(configPath, "x.log", {}, 1, 2);
  }
  std::shared_ptr<common::clar::ServiceInit> GetServiceInit() const override { return init_; }

 private:
  std::shared_ptr<common::clar::ServiceInit> init_;
};

class Configuration : public ::testing::Test {
 protected:
  // loadedConfig is global, so it is cleared before and after each test to keep one test's load
  // from reaching another.
  void SetUp() override {
    dir_ = tmp_.Path();
    loadedConfig.reset();
  }
  void TearDown() override { loadedConfig.reset(); }
  // Writes content over the same file name on each call, then reads it with a new configDalImpl;
  // the write is checked so a failed write cannot leave a stale file being read.
  std::pair<model::Config, Error> read(const std::string& content) {
    std::string path = (dir_ / "platform_tovrin_cfg.json").string();
    EXPECT_FALSE(common::base::WriteWholeFile(path, content));
    configDalImpl dal(log_, common::json::NewDeserializer(), std::make_shared<FixedPaths>(path));
    return dal.GetConfig("tx");
  }
  testfiles::TempFolder tmp_{"cfg-test"};
  fs::path dir_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
};

TEST_F(Configuration, MembersOverDefaults) {
  model::Config defaults;
  // The lower-case member name still sets MaxLogFileSize, and nothing else moves from its default.
  auto [c1, e1] = read(R"({"maxlogfilesize":50})");
  ASSERT_FALSE(e1);
  model::Config want = defaults;
  want.MaxLogFileSize = 50;
  EXPECT_EQ(c1, want);

  auto [c2, e2] =
      read(R"({"CoreFileList":["only"],"Download":{"TimeoutMinute":2},"LogLevel":"debug",
                           "ServiceOpPauseTimeSeconds":null,"Unknown":{}})");
  ASSERT_FALSE(e2);
  EXPECT_EQ(c2.CoreFileList, std::vector<std::string>{"only"});
  EXPECT_EQ(c2.Download.TimeoutMinute, 2);
  // Members absent from the Download object keep their defaults (30, true); a null number and an
  // unknown member are taken as absent.
  EXPECT_EQ(c2.Download.DialTimeoutSecond, 30);
  EXPECT_TRUE(c2.Download.ValidateSSLCertificate);
  EXPECT_EQ(c2.LogLevel, common::runtime::logger::DEBUG);
  EXPECT_EQ(c2.ServiceOpPauseTimeSeconds, 30);

  auto [c3, e3] = read(R"({"CoreFileList":null,"LogLevel":"verbose"})");
  ASSERT_FALSE(e3);
  // A null list reads as empty, and an unknown level name falls back to INFO.
  EXPECT_TRUE(c3.CoreFileList.empty());
  EXPECT_EQ(c3.LogLevel, common::runtime::logger::INFO);

  // The level reads the member's text as written: an escape makes it no level name. A
  // repeated object member replaces the earlier one whole.
  auto [c4, e4] = read(R"({"LogLevel":"de\u0062ug","Download":{"TimeoutMinute":2},
                           "download":{"DialTimeoutSecond":5}})");
  ASSERT_FALSE(e4);
  EXPECT_EQ(c4.LogLevel, common::runtime::logger::INFO);
  // The later "download" replaced "Download", so TimeoutMinute falls back to 15 while
  // DialTimeoutSecond takes 5.
  EXPECT_EQ(c4.Download.TimeoutMinute, 15);
  EXPECT_EQ(c4.Download.DialTimeoutSecond, 5);
}

TEST_F(Configuration, UnreadableFilesGiveAllDefaults) {
  // An empty file, text that is no JSON, a wrong type for one member or a Mode that is an object
  // or an unaccepted text discards the whole file, valid members included, and returns an error.
  for (std::string bad :
       {"", "not json", R"({"MaxLogFileSize":50,"ServiceOpPauseTimeSeconds":"7"})",
        R"({"MaxLogFileSize":50,"Mode":{}})", R"({"MaxLogFileSize":50,"Mode":"x"})"}) {
    auto [c, e] = read(bad);
    EXPECT_TRUE(e) << bad;
    EXPECT_EQ(c, model::Config()) << bad;
  }
  // A null Mode counts as absent, so the rest of the file still applies.
  auto [c, e] = read(R"({"MaxLogFileSize":50,"Mode":null})");
  EXPECT_FALSE(e);
  EXPECT_EQ(c.MaxLogFileSize, 50);
  auto lines = log_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].message.starts_with(
      "JSONInvalidStream Tovrin: Error Deserialize json using Default Config, filepath: "))
      << lines[0].message;
}

TEST_F(Configuration, LoadedOnceAndDefaultsBefore) {
  EXPECT_EQ(NewConfigService()->GetConfig(), model::Config());
  EXPECT_EQ(CurrentConfig().FileExecutionTimeoutInSeconds, 600);
  int reads = 0;
  struct Failing : ConfigDal {
    int* reads;
    std::pair<model::Config, Error> GetConfig(const std::string&) override {
      ++*reads;
      return {model::Config(), Error::New("JSONFileNotFound")};
    }
  };
  auto dal = std::make_shared<Failing>();
  dal->reads = &reads;
  configServiceImpl service(log_, dal);
  Error first = service.InitConfig("tx");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first.message().starts_with(
      "TQConfigInitializeError : Error while fetching configuration: TQConfigInitializeError"))
      << first.message();
  // The second call neither reads again nor reports the earlier failure: the load is tried once
  // per run, and its failure leaves the defaults in place.
  EXPECT_FALSE(service.InitConfig("tx"));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(service.GetConfig(), model::Config());
}

TEST(ConfigPrint, ProxyPasswordIsMasked) {
  model::Config c;
  c.Download.ProxySetting.Password = std::string("hunter2");
  std::string text = common::base::Sprintf("%+v", c);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("Password:********"), std::string::npos) << text;
}

}  // namespace
}  // namespace config

/*
 * Tests the shared services of util: the error details a status row stores, reading the OS name
 * and version from an os-release file, and the keeper that reads OS information once per process.
 * Each case table is checked in a loop, and the failing input is streamed into the message.
 */
#include "src/util/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/base/file.h"
#include "src/util/globals.h"
#include "tests/support/loggerswap.h"
#include "tests/support/tempfolder.h"

namespace util {
namespace {

using Details = std::tuple<std::string, std::string, std::string>;

// Install and uninstall failures get InstallFailure whatever the message says. Other failing
// statuses, INVALID among them, take the category and reason that the message names, as fsDenied
// and "Network Proxy" do, or else Internal and Operational. SUCCESS, lower-case "failure" and an
// empty status leave both codes empty.
TEST(ErrorDetailsForStatus, CodesByStatus) {
  const std::string fsDenied = "FileSystem | AccessDenied | TQFileCopyError : denied";
  struct Case {
    std::string message, status;
    Details want;
  };
  const Case cases[] = {
      {"anything",
       "INSTALL_FAILURE",
       {"Err_Tovrin_Internal", "Err_Tovrin_InstallFailure", "anything"}},
      {"anything",
       "UNINSTALL_FAILURE",
       {"Err_Tovrin_Internal", "Err_Tovrin_InstallFailure", "anything"}},
      {fsDenied, "FAILURE", {"Err_Tovrin_FileSystem", "Err_Tovrin_AccessDenied", fsDenied}},
      {fsDenied, "INVALID", {"Err_Tovrin_FileSystem", "Err_Tovrin_AccessDenied", fsDenied}},
      {"Network Proxy",
       "RESTORE_FAILURE",
       {"Err_Tovrin_Network", "Err_Tovrin_Proxy", "Network Proxy"}},
      {"nothing known",
       "FAILURE",
       {"Err_Tovrin_Internal", "Err_Tovrin_Operational", "nothing known"}},
      {fsDenied, "SUCCESS", {"", "", fsDenied}},
      {fsDenied, "failure", {"", "", fsDenied}},
      {"m", "", {"", "", "m"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorDetailsForStatus(c.message, c.status), c.want) << c.status << " " << c.message;
  }
}

class OSInfoTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder, so cases can rewrite path_ freely.
  testfiles::TempFolder tmp_{"os-release"};
  std::string path_ = tmp_.Path() + "/os-release";
};

TEST_F(OSInfoTest, BothQuoteStylesAndBareValues) {
  struct Case {
    std::string file;
    std::string name, version;
  };
  // Covers double quotes, single quotes, a comment line, a CRLF line end and escaped quotes inside
  // a value. The last file has neither key, which leaves both texts empty.
  const Case cases[] = {
      {"NAME=\"Ubuntu\"\nPRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nVERSION_ID=\"22.04\"\n",
       "Ubuntu 22.04.4 LTS", "22.04"},
      {"PRETTY_NAME='Debian GNU/Linux 12 (bookworm)'\nVERSION_ID='12'\n",
       "Debian GNU/Linux 12 (bookworm)", "12"},
      {"# comment\nVERSION_ID=9\r\nPRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\"", "9"},
      {"ID=alpine\n", "", ""},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(common::base::WriteWholeFile(path_, c.file));
    tovrin::manifest::OS os = ReadOSInfo(path_);
    EXPECT_EQ(os.Name, c.name) << c.file;
    EXPECT_EQ(os.Type, "linux");
    EXPECT_EQ(os.Version, c.version) << c.file;
  }
  // A missing file still yields the linux type; the true argument makes ToString print the field
  // names.
  tovrin::manifest::OS none = ReadOSInfo(path_ + ".missing");
  EXPECT_EQ(common::base::ToString(none, true), "{Name: Type:linux Version:}");
}

TEST_F(OSInfoTest, ReadOnceEvenWithConcurrentFirstCalls) {
  std::atomic<int> reads{0};
  OSInfoKeeper keeper([&] {
    ++reads;
    return tovrin::manifest::OS{"Debian", "linux", "12"};
  });
  std::vector<std::thread> callers;
  // Four threads race to the first Get; reads staying at 1 shows that latecomers wait for the one
  // read and share its result.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { EXPECT_EQ(keeper.Get().Name, "Debian"); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(keeper.Get().Version, "12");
  EXPECT_EQ(reads, 1);
}

// Keeps every message at every level, so the test can count and read what the keeper logs.
class Lines : public common::runtime::logger::Log {
 public:
  bool Enabled(common::runtime::logger::Level) const override { return true; }
  void Write(common::runtime::logger::Level, std::string_view, std::string_view message,
             const std::source_location&, int) override {
    lines.emplace_back(message);
  }
  std::vector<std::string> lines;
};

TEST_F(OSInfoTest, CrashWhileReadingIsLoggedAndLeavesAnEmptyRecord) {
  auto log = std::make_shared<Lines>();
  testlog::LoggerSwap swap(processLogger, log);
  int reads = 0;
  OSInfoKeeper keeper([&]() -> tovrin::manifest::OS {
    ++reads;
    throw std::runtime_error("boom");
  });
  // Unlike a missing file, a read that throws leaves even Type empty. The second Get neither reads
  // again nor logs again.
  EXPECT_EQ(common::base::ToString(keeper.Get(), true), "{Name: Type: Version:}");
  EXPECT_EQ(common::base::ToString(keeper.Get(), true), "{Name: Type: Version:}");
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_TRUE(log->lines[0].starts_with(
      "GetOSInfo errpr GetOSInfo errpr : Recovered Error : boom - Stack Trace : \t\t"))
      << log->lines[0];
}

TEST(GetOSInfo, ProcessRecordHasTheLinuxType) {
  // The process record is read from osReleasePath, whichever file is there.
  EXPECT_EQ(GetOSInfo().Type, "linux");
}

}  // namespace
}  // namespace util

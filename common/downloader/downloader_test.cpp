/*
 * Tests the Config defaults, the name that is made once and kept, the printed form with credential
 * values hidden, and how Header copies share their map.
 */
#include "common/downloader/downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/times.h"

namespace common::downloader {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Config, Accessors) {
  Config c;
  EXPECT_EQ(c.GetDownloadRetryCount(), 1);
  c.DownloadRetryCount = -2;
  EXPECT_EQ(c.GetDownloadRetryCount(), -2);
  EXPECT_EQ(c.GetRetryableStatuses(), (StatusSet{404, 429}));
  c.RetryableStatuses = StatusSet{};
  EXPECT_TRUE(c.GetRetryableStatuses().empty());
  EXPECT_EQ(c.UsrAgent(), "downloader");
  EXPECT_EQ(c.BuffSize(), 32768);
  c.UserAgent = "agent";
  c.BufferSize = 7;
  EXPECT_EQ(c.UsrAgent(), "agent");
  EXPECT_EQ(c.BuffSize(), 7);
  ASSERT_NE(c.Logger(), nullptr);  // lines are dropped
}

TEST(Config, GeneratedNameIsMadeOnceAndKept) {
  // Now is replaced so the name is fixed: 1700000000 seconds and 5 nanoseconds come to
  // 1700000000000000005 nanoseconds.
  auto clock = base::Now.override([] { return base::Time::FromUnix(1700000000, 5); });
  Config c;
  c.DownloadLocation = "/dl";
  EXPECT_EQ(c.Destination(), "/dl/platform1700000000000000005");
  c.FileName = "later.zip";  // the memo stands
  EXPECT_EQ(c.Destination(), "/dl/platform1700000000000000005");

  Config named;
  named.FileName = "pkg.zip";
  EXPECT_EQ(named.GenerateFileName(), "pkg.zip");
  Config original;
  original.KeepOriginalName = true;
  EXPECT_EQ(original.GenerateFileName(), ".");
}

TEST(Config, PrintingMasksCredentialHeaders) {
  Config c;
  c.URL = "https://h/p";
  c.Header = {{"Authorization", "Bearer s3cret"}, {"cookie", "id=s3cret"}, {"X-Trace", "7"}};
  // The codes are given out of order, and the set prints them in ascending order.
  c.RetryableStatuses = StatusSet{429, 404};
  std::string text = base::Sprintf("%+v", c);
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  // Keys print in std::map order, which compares bytes, so "X-Trace" sorts before "cookie".
  EXPECT_THAT(text, HasSubstr("Header:map[Authorization:******** X-Trace:7 cookie:********]"));
  EXPECT_THAT(text, HasSubstr("LoggerFunc:<nil>"));
  EXPECT_THAT(text, HasSubstr("RetryableStatuses:[404 429]"));
}

TEST(Header, CopiesShareOneMap) {
  Header none;
  Header alsoNone = none;
  none.Set("a", "1");  // makes a map of its own
  // The copy was taken while none had no map, so it never sees the map that Set created.
  EXPECT_FALSE(alsoNone.present());
  Header given{{"b", "2"}};
  Header shared = given;
  shared.Set("c", "3");
  // given sees "c" through the shared map, so it holds two entries, b and c.
  EXPECT_EQ(given.entries().size(), 2u);
}

}  // namespace
}  // namespace common::downloader

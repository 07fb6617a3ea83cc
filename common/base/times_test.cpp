#include "common/base/times.h"

#include <gtest/gtest.h>

namespace common::base {
namespace {

TEST(TimeText, RotateTimeReadsBackWhatItWrites) {
  Time t = FromCivil(Civil{2025, 3, 1, 8, 15, 30, 250000000, 0});
  EXPECT_EQ(FormatRotateTime(t), "2025-03-01T08-15-30.250");
  EXPECT_EQ(ParseRotateTime("2025-03-01T08-15-30.250"), t);
  for (const char* bad :
       {"2025-03-01T08-15-30", "2025-03-01T08:15:30.250", "2025-02-30T08-15-30.250",
        "2025-03-01T08-15-30.250x", "downloader-service"}) {
    EXPECT_FALSE(ParseRotateTime(bad).has_value()) << bad;
  }
}

TEST(TimeText, RFC1123ZDatesReadWithTheirZone) {
  EXPECT_EQ(ParseRFC1123Z("Thu, 09 Apr 2026 11:14:26 +0000"),
            FromCivil(Civil{2026, 4, 9, 11, 14, 26, 0, 0}));
  EXPECT_EQ(ParseRFC1123Z("Thu, 09 Apr 2026 13:14:26 +0200"),
            FromCivil(Civil{2026, 4, 9, 11, 14, 26, 0, 0}));
  for (const char* bad : {"", "Thu, 09 Apr 2026 11:14:26", "Xyz, 09 Apr 2026 11:14:26 +0000",
                          "Thu, 09 Foo 2026 11:14:26 +0000", "Thu, 31 Apr 2026 11:14:26 +0000",
                          "Thu, 09 Apr 2026 11:14:26 +00:00"}) {
    EXPECT_FALSE(ParseRFC1123Z(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace common::base

/*
 * Checks each text form of a time against fixed strings, and each parser against texts it must
 * accept or refuse. Every expected time is built in UTC through FromCivil, so a formatter and a
 * parser must agree with FromCivil for these cases to pass.
 */
#include "common/base/times.h"

#include <gtest/gtest.h>

namespace common::base {
namespace {

// The offset is always zero, so the fields are read as UTC; nanoseconds default to zero.
Time at(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  return FromCivil(Civil{y, mo, d, h, mi, s, ns, 0});
}

TEST(Times, TextForms) {
  Time noon = at(2026, 4, 9, 12, 0, 0);
  EXPECT_EQ(FormatDBTime(noon), "2026-04-09 12:00:00+00:00");
  // Half a second prints as ".5" because trailing zeros of the fraction are dropped; with a zero
  // fraction, as for noon, the dot goes too.
  EXPECT_EQ(FormatDBTime(at(2026, 4, 9, 12, 0, 0, 500000000)), "2026-04-09 12:00:00.5+00:00");
  // 999999999 ns is truncated to 999999 microseconds, not rounded; rounding would carry into the
  // next second.
  EXPECT_EQ(FormatLogTime(at(2026, 1, 2, 3, 4, 5, 999999999)), "2026/01/02 03:04:05.999999");
  // 7999999 ns truncates to 7 ms and prints ".007", not ".008".
  EXPECT_EQ(FormatRotateTime(at(2026, 1, 2, 3, 4, 5, 7999999)), "2026-01-02T03-04-05.007");
  EXPECT_EQ(FormatRFC3339Nano(at(2026, 1, 2, 3, 4, 5, 120000000)), "2026-01-02T03:04:05.12Z");
  // The zero time still prints as a full date, year 0001.
  EXPECT_EQ(FormatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(ToString(noon), "2026-04-09 12:00:00 +0000 UTC");
  EXPECT_TRUE(Time().IsZero());
  // One second after 1970-01-01 must give 1, so UnixSeconds counts from the Unix epoch and not
  // from the zero time.
  EXPECT_EQ(at(1970, 1, 1, 0, 0, 1).UnixSeconds(), 1);
}

// The "+02:00" case must be shifted back two hours to equal the UTC want. "2026-02-30" must be
// refused, so a day past the month's end is not rolled over.
TEST(Times, ParseDBForms) {
  Time want = at(2026, 4, 9, 12, 30, 15);
  struct {
    std::string text;
    std::optional<Time> want;
  } cases[] = {
      {"2026-04-09 12:30:15+00:00", want},
      {"2026-04-09T12:30:15Z", want},
      {"2026-04-09 12:30:15", want},
      {"2026-04-09 14:30:15+02:00", want},
      {"2026-04-09 12:30:15.250", at(2026, 4, 9, 12, 30, 15, 250000000)},
      {"2026-04-09 12:30", at(2026, 4, 9, 12, 30, 0)},
      {"2026-04-09", at(2026, 4, 9, 0, 0, 0)},
      {"2026-02-30", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-04-09 12:30:15 trailing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDBTime(c.text), c.want) << c.text;
}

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

// The refused cases are a blank in place of "T", a missing zone, a day past the month's end, a dot
// with no digits, and text without quotes.
TEST(TimeText, RFC3339FromJson) {
  struct {
    std::string raw;
    std::optional<Time> want;  // nothing: refused
  } cases[] = {
      {R"("2026-04-09T11:14:26Z")", at(2026, 4, 9, 11, 14, 26)},
      {R"("2026-04-09T13:14:26.5+02:00")", at(2026, 4, 9, 11, 14, 26, 500000000)},
      {R"("0001-01-01T00:00:00Z")", Time()},
      {"null", at(1999, 1, 1, 0, 0, 0)},  // leaves the time as it was
      {R"("2026-04-09 11:14:26Z")", std::nullopt},
      {R"("2026-04-09T11:14:26")", std::nullopt},
      {R"("2026-02-30T11:14:26Z")", std::nullopt},
      {R"("2026-04-09T11:14:26.Z")", std::nullopt},
      {"20260409", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from a 1999 time, so a null that leaves the time alone can be told apart
    // from one that overwrites it.
    Time t = at(1999, 1, 1, 0, 0, 0);
    Error err = t.UnmarshalJSON(c.raw);
    // A default Error means success and tests false, so !err must be true exactly for the cases
    // that expect a time.
    EXPECT_EQ(!err, c.want.has_value()) << c.raw << ": " << err.message();
    if (c.want) {
      EXPECT_EQ(t, *c.want) << c.raw;
    }
  }
}

}  // namespace
}  // namespace common::base

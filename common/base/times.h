// Points in time, the clock and sleeping, and every text form of a time that the system
// writes or reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/base/error.h"
#include "common/base/fmt.h"
#include "common/base/hook.h"

namespace common::base {

// A point in time with nanoseconds. The default value is the zero time,
// 0001-01-01 00:00:00 UTC, which stands for "no time".
class Time {
 public:
  Time() = default;
  static Time FromUnix(std::int64_t seconds, std::int64_t nanos = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroSeconds && nsec_ == 0; }
  std::int64_t UnixSeconds() const { return sec_; }
  std::int32_t Nanos() const { return nsec_; }
  std::int64_t UnixNanos() const { return sec_ * 1000000000 + nsec_; }

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& earlier) const;

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;

  // %v: "2006-01-02 15:04:05.999999999 +0000 UTC"
  void Format(std::string& out, Placeholder ph) const;
  // Reads a JSON string in the form of RFC 3339 (see ParseRFC3339); null leaves the time as
  // it is.
  Error UnmarshalJSON(std::string_view raw);

  static constexpr std::string_view kTypeName = "Time";
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  std::int64_t sec_ = kZeroSeconds;
  std::int32_t nsec_ = 0;
};

// Calendar fields of a time in a zone given by its offset from UTC.
struct Civil {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0;
  int offsetSeconds = 0;
};

Civil ToCivil(const Time& t, int offsetSeconds = 0);
Time FromCivil(const Civil& c);
// The local zone's offset from UTC at t, in seconds.
int LocalOffset(const Time& t);

// The clock and sleeping; tests replace both.
inline Hook<Time()> Now{[] { return Time::FromSystem(std::chrono::system_clock::now()); }};
inline Hook<void(std::chrono::nanoseconds)> Sleep{
    [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};

// "2006/01/02 15:04:05.000000" in UTC, the fraction truncated to microseconds.
std::string FormatLogTime(const Time& t);
// "2006-01-02T15-04-05.000" in UTC, the fraction truncated to milliseconds.
std::string FormatRotateTime(const Time& t);
// Reads FormatRotateTime's form back; nothing when the text has another form.
std::optional<Time> ParseRotateTime(std::string_view text);
// Reads "Mon, 02 Jan 2006 15:04:05 -0700" (a date of RFC 1123 with a numeric zone).
std::optional<Time> ParseRFC1123Z(std::string_view text);
// The database form in UTC: "2006-01-02 15:04:05" then ".fraction" without trailing zeros
// when the fraction is not zero, then "+00:00".
std::string FormatDBTime(const Time& t);
// Reads the database forms back (blank or T, optional fraction and offset, a time of hours and
// minutes, the date alone; a trailing Z is dropped first). Nothing when no form fits.
std::optional<Time> ParseDBTime(std::string_view text);
// RFC 3339 with nanoseconds and trailing zeros trimmed; "Z" for UTC, else "+hh:mm". With
// local set, the time is shown in the local zone.
std::string FormatRFC3339Nano(const Time& t, bool local = false);
// Reads RFC 3339: date, "T", hours:minutes:seconds, an optional fraction of up to nine digits,
// then "Z" or an offset "+hh:mm" / "-hh:mm". Nothing when the text has another form.
std::optional<Time> ParseRFC3339(std::string_view text);

}  // namespace common::base

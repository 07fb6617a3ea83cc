/*
 * Converts between Time, held as Unix seconds plus a nanosecond part that FromUnix normalises into
 * [0, 1e9), and civil calendar fields. It formats and parses the text forms for logs, rotated
 * names, database values, RFC 3339 and RFC 1123 with a numeric zone. Every formatter goes through
 * ToCivil, which splits seconds into days and clock fields and turns days into a date. Every
 * parser fills a Civil, checks it with validDate and turns it back with FromCivil, which subtracts
 * the parsed offset.
 */
#include "common/base/times.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace common::base {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 for a civil date, and back (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting the year from March puts February, and any leap day, at its end, so the day of the
  // year needs no leap test. An era is 400 years of 146097 days. For 1970, month 1, day 1: y =
  // 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& year, int& month, int& day) {
  // This is the inverse of daysFromCivil: 719468 moves day 0 to the March-based origin. The yoe
  // line removes the leap days of each 4, 100 and 400 years from doe before dividing by 365.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so mp 10 and 11 are January and February of the following year.
  // That is why the year gets +1 when month <= 2.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // Rounds toward negative infinity, unlike /: floorDiv(-1, 1000000000) is -1, while -1 /
  // 1000000000 is 0.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void appendDate(std::string& out, const Civil& c, char sep) {
  char buf[16];
  // %04d pads years below 1000 with zeros; larger years print all their digits.
  std::snprintf(buf, sizeof buf, "%04d", c.year);
  out += buf;
  out += sep;
  append2(out, c.month);
  out += sep;
  append2(out, c.day);
}

void appendClock(std::string& out, const Civil& c, char sep) {
  append2(out, c.hour);
  out += sep;
  append2(out, c.minute);
  out += sep;
  append2(out, c.second);
}

// ".fraction" with the given number of digits, truncated.
void appendFixedFraction(std::string& out, std::int32_t nanos, int digits) {
  char buf[16];
  // nanos must lie in [0, 1e9) so that %09d gives exactly nine digits. With digits = 6, 123456789
  // becomes ".123456".
  std::snprintf(buf, sizeof buf, "%09d", nanos);
  out += '.';
  out.append(buf, digits);
}

// ".fraction" without trailing zeros, nothing when the fraction is zero.
void appendTrimmedFraction(std::string& out, std::int32_t nanos) {
  if (nanos == 0) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09d", nanos);
  std::string_view f(buf, 9);
  while (!f.empty() && f.back() == '0') f.remove_suffix(1);
  // 500000000 leaves ".5". The zero case returned earlier, so at least one digit remains.
  out += '.';
  out += f;
}

void appendOffset(std::string& out, int offset, bool colon) {
  out += offset < 0 ? '-' : '+';
  int a = offset < 0 ? -offset : offset;
  // Seconds within the offset are dropped. -19800 gives "-05:30" with the colon, from 19800 / 3600
  // = 5 and 19800 / 60 % 60 = 30.
  append2(out, a / 3600);
  if (colon) out += ':';
  append2(out, a / 60 % 60);
}

}  // namespace

Time Time::FromUnix(std::int64_t seconds, std::int64_t nanos) {
  Time t;
  // Nanoseconds outside [0, 1e9) are carried into the seconds by floor division, so FromUnix(0,
  // -1) is second -1 plus 999999999 ns.
  t.sec_ = seconds + floorDiv(nanos, kNanosPerSecond);
  t.nsec_ = static_cast<std::int32_t>(nanos - floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Adding to nsec_ and normalising through FromUnix carries any overflow of the nanosecond part
  // into the seconds.
  return FromUnix(sec_, nsec_ + d.count());
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  // The nanosecond difference may be negative; the seconds term absorbs it. 2 s minus 1 s
  // 999999999 ns gives 1 ns.
  return std::chrono::nanoseconds((sec_ - earlier.sec_) * kNanosPerSecond +
                                  (nsec_ - earlier.nsec_));
}

void Time::Format(std::string& out, Placeholder ph) const {
  std::string text;
  Civil c = ToCivil(*this);
  appendDate(text, c, '-');
  text += ' ';
  appendClock(text, c, ':');
  appendTrimmedFraction(text, c.nanos);
  text += " +0000 UTC";
  // The zone text is fixed. The verbs s, v and w print the text, and any other verb hands it to
  // appendBadVerb.
  if (ph.verb == 's' || ph.verb == 'v' || ph.verb == 'w')
    out += text;
  else
    fmt_detail::appendBadVerb(out, ph, "time", text);
}

Civil ToCivil(const Time& t, int offsetSeconds) {
  Civil c;
  // The offset is applied before splitting, and floorDiv keeps the remainder in [0, 86400), so
  // second -1 lands at 23:59:59 of the day before.
  std::int64_t s = t.UnixSeconds() + offsetSeconds;
  std::int64_t days = floorDiv(s, 86400);
  std::int64_t rem = s - days * 86400;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = t.Nanos();
  c.offsetSeconds = offsetSeconds;
  return c;
}

Time FromCivil(const Civil& c) {
  std::int64_t days =
      daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  // Subtracting the offset turns local clock time into UTC: 10:00 at offset +7200 becomes 08:00.
  std::int64_t s = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - c.offsetSeconds;
  return Time::FromUnix(s, c.nanos);
}

int LocalOffset(const Time& t) {
  std::time_t tt = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  // When the zone cannot be read, the offset falls back to 0. tm_gmtoff includes any daylight
  // saving in force at that instant.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatLogTime(const Time& t) {
  Civil c = ToCivil(t);
  std::string out;
  appendDate(out, c, '/');
  out += ' ';
  appendClock(out, c, ':');
  appendFixedFraction(out, c.nanos, 6);
  return out;
}

std::string FormatRotateTime(const Time& t) {
  Civil c = ToCivil(t);
  std::string out;
  appendDate(out, c, '-');
  out += 'T';
  // Dashes between the clock fields keep ":" out of the text. ParseRotateTime reads exactly this
  // layout back, with its three fraction digits.
  appendClock(out, c, '-');
  appendFixedFraction(out, c.nanos, 3);
  return out;
}

std::string FormatDBTime(const Time& t) {
  Civil c = ToCivil(t);
  std::string out;
  appendDate(out, c, '-');
  out += ' ';
  appendClock(out, c, ':');
  appendTrimmedFraction(out, c.nanos);
  out += "+00:00";
  return out;
}

std::string FormatRFC3339Nano(const Time& t, bool local) {
  int offset = local ? LocalOffset(t) : 0;
  Civil c = ToCivil(t, offset);
  std::string out;
  appendDate(out, c, '-');
  out += 'T';
  appendClock(out, c, ':');
  appendTrimmedFraction(out, c.nanos);
  // A zero offset prints as "Z", even when the local zone has a zero offset at that instant.
  if (offset == 0)
    out += 'Z';
  else
    appendOffset(out, offset, true);
  return out;
}

namespace {

// Reads exactly n digits at pos.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& value) {
  // Reads exactly n ASCII digits with no sign; pos moves only on success.
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + (ch - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char ch) {
  if (pos >= s.size() || s[pos] != ch) return false;
  ++pos;
  return true;
}

bool validDate(const Civil& c) {
  // February allows 29 here and the leap test below decides. A year is a leap year when divisible
  // by 4 but not by 100, or by 400. A second of 60 is refused.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > kDays[c.month - 1]) return false;
  if (c.month == 2 && c.day == 29) {
    bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
    if (!leap) return false;
  }
  return c.hour < 24 && c.minute < 60 && c.second < 60;
}

}  // namespace

std::optional<Time> ParseDBTime(std::string_view s) {
  // A trailing 'Z' is dropped, so such text reads like text without an offset. The date may stand
  // alone, or be followed by ' ' or 'T' and hh:mm, then optionally :ss, a fraction and a ±hh:mm
  // offset.
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  Civil c;
  std::size_t pos = 0;
  if (!digits(s, pos, 4, c.year) || !expect(s, pos, '-') || !digits(s, pos, 2, c.month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, c.day)) {
    return std::nullopt;
  }
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    ++pos;
    if (!digits(s, pos, 2, c.hour) || !expect(s, pos, ':') || !digits(s, pos, 2, c.minute)) {
      return std::nullopt;
    }
    if (pos < s.size()) {
      // seconds, fraction and offset
      if (!expect(s, pos, ':') || !digits(s, pos, 2, c.second)) return std::nullopt;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int32_t nanos = 0;
        // At most nine fraction digits are read. A tenth digit is then taken as the offset sign
        // and rejected.
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 9) {
          nanos = nanos * 10 + (s[pos] - '0');
          ++pos;
        }
        if (pos == start) return std::nullopt;
        // Scales the fraction to nanoseconds: ".5" reads 5 and becomes 500000000.
        for (std::size_t k = pos - start; k < 9; ++k) nanos *= 10;
        c.nanos = nanos;
      }
      if (pos < s.size()) {
        char sign = s[pos++];
        if (sign != '+' && sign != '-') return std::nullopt;
        int h = 0, m = 0;
        if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, m)) {
          return std::nullopt;
        }
        if (pos != s.size() || h > 23 || m > 59) return std::nullopt;
        c.offsetSeconds = (sign == '-' ? -1 : 1) * (h * 3600 + m * 60);
      }
    }
  }
  if (!validDate(c)) return std::nullopt;
  return FromCivil(c);
}

std::optional<Time> ParseRotateTime(std::string_view s) {
  Civil c;
  std::size_t pos = 0;
  int millis = 0;
  if (!digits(s, pos, 4, c.year) || !expect(s, pos, '-') || !digits(s, pos, 2, c.month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, c.day) || !expect(s, pos, 'T') ||
      !digits(s, pos, 2, c.hour) || !expect(s, pos, '-') || !digits(s, pos, 2, c.minute) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, c.second) || !expect(s, pos, '.') ||
      !digits(s, pos, 3, millis) || pos != s.size() || !validDate(c)) {
    return std::nullopt;
  }
  c.nanos = millis * 1000000;
  return FromCivil(c);
}

std::optional<Time> ParseRFC1123Z(std::string_view s) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length check keeps substr(3, 2) in range. The weekday must be one of the seven names but
  // is not compared with the date.
  if (s.size() < 5 || s.substr(3, 2) != ", ") return std::nullopt;
  if (std::find(std::begin(kDays), std::end(kDays), s.substr(0, 3)) == std::end(kDays)) {
    return std::nullopt;
  }
  Civil c;
  std::size_t pos = 5;
  if (!digits(s, pos, 2, c.day) || !expect(s, pos, ' ') || pos + 3 > s.size()) {
    return std::nullopt;
  }
  auto month = std::find(std::begin(kMonths), std::end(kMonths), s.substr(pos, 3));
  if (month == std::end(kMonths)) return std::nullopt;
  c.month = static_cast<int>(month - std::begin(kMonths)) + 1;
  pos += 3;
  int zh = 0, zm = 0;
  if (!expect(s, pos, ' ') || !digits(s, pos, 4, c.year) || !expect(s, pos, ' ') ||
      !digits(s, pos, 2, c.hour) || !expect(s, pos, ':') || !digits(s, pos, 2, c.minute) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, c.second) || !expect(s, pos, ' ') ||
      pos >= s.size()) {
    return std::nullopt;
  }
  char sign = s[pos++];
  // The zone is four digits with no colon, so "-0130" gives -5400 seconds.
  if ((sign != '+' && sign != '-') || !digits(s, pos, 2, zh) || !digits(s, pos, 2, zm) ||
      pos != s.size() || zh > 23 || zm > 59 || !validDate(c)) {
    return std::nullopt;
  }
  c.offsetSeconds = (sign == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  return FromCivil(c);
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  Civil c;
  std::size_t pos = 0;
  if (!digits(s, pos, 4, c.year) || !expect(s, pos, '-') || !digits(s, pos, 2, c.month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, c.day) || !expect(s, pos, 'T') ||
      !digits(s, pos, 2, c.hour) || !expect(s, pos, ':') || !digits(s, pos, 2, c.minute) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, c.second)) {
    return std::nullopt;
  }
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    std::int32_t nanos = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 9) {
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (std::size_t k = pos - start; k < 9; ++k) nanos *= 10;
    c.nanos = nanos;
  }
  // A zone of 'Z' or ±hh:mm is required, and only upper-case 'Z' is accepted.
  if (pos >= s.size()) return std::nullopt;
  char zone = s[pos++];
  if (zone == '+' || zone == '-') {
    int h = 0, m = 0;
    if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, m) || h > 23 ||
        m > 59) {
      return std::nullopt;
    }
    c.offsetSeconds = (zone == '-' ? -1 : 1) * (h * 3600 + m * 60);
  } else if (zone != 'Z') {
    return std::nullopt;
  }
  if (pos != s.size() || !validDate(c)) return std::nullopt;
  return FromCivil(c);
}

Error Time::UnmarshalJSON(std::string_view raw) {
  // A JSON null leaves the time as it was and is not an error.
  if (raw == "null") return Error();
  // A time text holds no escapes, so the content between the quotes is the text itself.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"' ||
      raw.find('\\') != std::string_view::npos) {
    return Error::Errorf("cannot read %s as a time", raw);
  }
  std::string_view text = raw.substr(1, raw.size() - 2);
  auto t = ParseRFC3339(text);
  if (!t) return Error::Errorf("parsing time %s: not in the form of RFC 3339", raw);
  *this = *t;
  return Error();
}

}  // namespace common::base

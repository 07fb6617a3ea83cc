#include "common/base/fmt.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/base/error.h"

namespace common::base {
namespace fmt_detail {

// Writes the marker for a value that does not suit its verb, e.g. verb d, type string and value
// abc give %!d(string=abc).
void appendBadVerb(std::string& out, Placeholder ph, std::string_view type,
                   std::string_view value) {
  out += "%!";
  out += ph.verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

// Inside a list, map or record (depth above 0) an absent value prints <nil> under any verb; at the
// top only v and w do, so %s of nullptr gives %!s(<nil>).
void appendNil(std::string& out, Placeholder ph) {
  if (ph.verb == 'v' || ph.verb == 'w' || ph.depth > 0) {
    out += "<nil>";
    return;
  }
  out += "%!";
  out += ph.verb;
  out += "(<nil>)";
}

// Shortest text that reads back as the same number; scientific from an exponent of 6 on
// and below -4, with at least two exponent digits (1e+06, 1e-05).
void appendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  auto e = s.find('e');
  int exp = 0;
  // from_chars rejects a leading +, so the parse starts past it; 1234567.0 gives 1.234567e+06 and
  // exponent 6, which takes the scientific branch.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.append(s.substr(0, e));
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // Pads the exponent to two digits: 0.00001 prints 1e-05, while 1e21 keeps 1e+21.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fix.ptr - buf);
}

// Durations print as 1h0m0s, 1m21s, 1.5s, 2ms, 1µs, 100ns and 0s.
void appendDuration(std::string& out, std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the most negative count from overflowing.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  auto frac = [](std::uint64_t v, int prec, std::string& tail) {
    // tail receives ".ddd" without trailing zeros; returns the integer part
    std::string digits;
    bool print = false;
    // Strips prec low digits and keeps them as a fraction without trailing zeros: 1500000000 with
    // prec 9 sees eight zeros and then 5, giving tail .5 and whole part 1.
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) tail = "." + digits;
    return v;
  };
  if (u == 0) {
    out += "0s";
    return;
  }
  // Below one second a single unit is used, and prec shifts the count into it: 1500 ns with prec 3
  // gives whole part 1 and tail .5.
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string tail;
    std::uint64_t whole = frac(u, prec, tail);
    if (neg) out += '-';
    out += std::to_string(whole) + tail + unit;
    return;
  } else {
    std::string tail;
    std::uint64_t secs = frac(u, 9, tail);
    std::string text = std::to_string(secs % 60) + tail + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      text = std::to_string(mins % 60) + "m" + text;
      std::uint64_t hours = mins / 60;
      if (hours > 0) text = std::to_string(hours) + "h" + text;
    }
    if (neg) out += '-';
    out += text;
  }
}

}  // namespace fmt_detail

std::string formatArgs(std::string_view format, const FormatArg* args, std::size_t count,
                       const void** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  std::size_t next = 0;
  std::size_t i = 0;
  const std::size_t n = format.size();
  while (i < n) {
    char c = format[i];
    if (c != '%') {
      std::size_t end = format.find('%', i);
      if (end == std::string_view::npos) end = n;
      out.append(format.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
    bool plus = false;
    // strchr also matches the terminating NUL, so a zero byte in the format has to be ruled out or
    // it would count as a flag.
    while (i < n && format[i] != '\0' && std::strchr("+-# 0", format[i]) != nullptr) {
      plus = plus || format[i] == '+';
      ++i;
    }
    while (i < n && format[i] >= '0' && format[i] <= '9') ++i;
    if (i < n && format[i] == '.') {
      ++i;
      while (i < n && format[i] >= '0' && format[i] <= '9') ++i;
    }
    // The text ended after the % and its flags, width or precision, as in end %, so nothing is
    // left to parse.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // More placeholders than arguments: the verb is marked MISSING and parsing goes on, so later
    // text and %% still print.
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    // Only the first error printed by %w becomes the cause, and only when the caller's pointer
    // starts out null.
    if (verb == 'w' && wrapped != nullptr && *wrapped == nullptr) *wrapped = arg.cause();
    arg.format(out, Placeholder{verb, plus, 0});
  }
  if (next < count) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < count; ++k) {
      if (k > next) out += ", ";
      out += args[k].type();
      out += '=';
      args[k].format(out, Placeholder{'v', false, 0});
    }
    out += ')';
  }
  return out;
}

}  // namespace common::base

/*
 * Tests coded errors: the text of an Exception is its code alone, and its recorded stack starts at
 * the function that called New or NewWithData. It also checks how %s, %v, %+v and %w print a coded
 * error, one carrying data and a chain of them, and how messages and codes become class and
 * subclass pairs. The noinline helpers give each test a known caller to find in the stack's first
 * frame.
 */
#include "common/exception/exception.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/errorCodePair/errorCodePair.h"
#include "common/utils/utils.h"

namespace common::exception {
namespace {

// Two frame lines: "\t\t<function>\n\t<file>:<line>\n".
const std::string kFrame = R"(\t\t[^\n]+\n\t[^\n]+:[0-9]+\n)";

// noinline keeps this helper a real frame, so the first address New records can only symbolize to
// makeHere in this file.
[[gnu::noinline]] Error makeHere() {
  return New("JSONFileNotFound", Error::New("no such file"));
}

TEST(Exception, TextIsTheCodeAlone) {
  Error e = makeHere();
  EXPECT_EQ(e.message(), "JSONFileNotFound");
  const Exception* ex = AsException(e);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->GetErrorCode(), "JSONFileNotFound");
  EXPECT_EQ(ex->GetInnerError().message(), "no such file");
  EXPECT_EQ(ex->GetData(), nullptr);
  // %s prints the code and a newline with no frames, while %d prints nothing at all for a coded
  // error.
  EXPECT_EQ(base::Sprintf("%s", e), "JSONFileNotFound\n");
  EXPECT_EQ(base::Sprintf("%d", e), "");
}

[[gnu::noinline]] Error makeWithDataHere() {
  return NewWithData("CODE", Error(), Data{{"k", 1}});
}

// Work after the call keeps it from becoming a jump, so this function has a frame of its own.
[[gnu::noinline]] std::string stackHere(const std::string& tag) {
  std::string stack = CurrentStack();
  return tag + stack;
}

TEST(Exception, StackBeginsAtTheCallerOfNew) {
  // Also under instrumentation (the sanitizer build), which changes the frames below New.
  struct {
    Error err;
    std::string caller;
  } cases[] = {{makeHere(), "makeHere"}, {makeWithDataHere(), "makeWithDataHere"}};
  // For each case, the innermost recorded address must symbolize to the helper that made the
  // error, in this file, with a positive line. The stack must also hold no more than 32 entries.
  for (const auto& c : cases) {
    ASSERT_FALSE(AsException(c.err)->callers().empty());
    Frame top = Symbolize(AsException(c.err)->callers().front());
    EXPECT_NE(top.function.find(c.caller), std::string::npos) << top.function;
    EXPECT_NE(top.file.find("exception_test.cpp"), std::string::npos) << top.file;
    EXPECT_GT(top.line, 0);
    EXPECT_LE(AsException(c.err)->callers().size(), 32u);
  }
  // With an empty tag the result is CurrentStack's text unchanged, so its first line must be a
  // tab-indented frame naming stackHere.
  const std::string stack = stackHere("");
  EXPECT_TRUE(stack.starts_with("\t\t") && stack.find("stackHere") < stack.find('\n')) << stack;
}

TEST(Exception, PrintedForms) {
  Error plain = New("CODE");
  // %v prints the code and exactly one frame; %+v may print several, so the pattern allows one or
  // more.
  EXPECT_TRUE(std::regex_match(base::Sprintf("%v", plain), std::regex("CODE\n" + kFrame)));
  std::string full = base::Sprintf("%+v", plain);
  EXPECT_TRUE(std::regex_match(full, std::regex("CODE\n(" + kFrame + ")+"))) << full;
  EXPECT_GT(std::count(full.begin(), full.end(), '\n'), 2);

  Error withData = NewWithData("CODE", Error::New("cause"), Data{{"k", 1}});
  // Data prints on its own tab-indented line right after the code, ahead of the frame, and the
  // cause's text comes last.
  EXPECT_TRUE(std::regex_match(base::Sprintf("%v", withData),
                               std::regex("CODE\n\tdata-map\\[k:1\\]\n" + kFrame + "cause\n")));

  // A chain of two: the inner exception prints by the same rules.
  Error chain = New("OUTER", New("INNER"));
  // Each exception in a chain prints its code and its own frame; the outermost output ends with
  // one extra empty line.
  EXPECT_TRUE(std::regex_match(base::Sprintf("%v", chain),
                               std::regex("OUTER\n" + kFrame + "INNER\n" + kFrame + "\n")));
  std::string both = base::Sprintf("%+v", chain);
  EXPECT_TRUE(
      std::regex_match(both, std::regex("OUTER\n(" + kFrame + ")+INNER\n(" + kFrame + ")+\n")));
}

TEST(Exception, WrapPrintsLikeV) {
  // %w prints its value as %v does, whatever the value, and keeps an error as the cause.
  Error coded = New("CODE", Error::New("cause"));
  Error plain = Error::New("plain text");
  struct {
    std::string name;
    std::string wrapped, viaV;
  } cases[] = {
      {"coded error", base::Sprintf("wrap: %w", coded), base::Sprintf("wrap: %v", coded)},
      {"plain error", base::Sprintf("wrap: %w", plain), base::Sprintf("wrap: %v", plain)},
      {"text", base::Sprintf("wrap: %w", "some text"), base::Sprintf("wrap: %v", "some text")},
      {"coded, detailed", base::Sprintf("wrap: %+w", coded), base::Sprintf("wrap: %+v", coded)},
  };
  // For every kind of value, %w and %+w give the same text as %v and %+v.
  for (const auto& c : cases) EXPECT_EQ(c.wrapped, c.viaV) << c.name;
  EXPECT_TRUE(std::regex_match(cases[0].wrapped, std::regex("wrap: CODE\n" + kFrame + "cause\n")))
      << cases[0].wrapped;
  EXPECT_EQ(cases[1].wrapped, "wrap: plain text");
  EXPECT_EQ(cases[2].wrapped, "wrap: some text");

  // Errorf with %w keeps the very same error as its cause, not a copy, and puts its %v text into
  // the message.
  Error outer = Error::Errorf("outer: %w", coded);
  EXPECT_TRUE(outer.cause().same(coded));
  EXPECT_EQ(outer.message(), "outer: " + base::Sprintf("%v", coded));
}

TEST(ErrorCodePair, Classification) {
  struct {
    std::string message, cls, sub;
  } cases[] = {
      {"FileSystem | AccessDenied | X : denied", "FileSystem", "AccessDenied"},
      {"FileSystem Diskfull Database", "FileSystem", "Database"},
      {"FileSystem and Network Connection", "Internal", "Operational"},
      {"filesystem AccessDenied", "Internal", "Operational"},
      {"Network Proxy", "Network", "Proxy"},
      {"Download failed", "Internal", "Operational"},
      {"Download ChecksumValidationFailed", "Download", "ChecksumValidationFailed"},
      {"Internal ProcessRunning", "Internal", "ProcessRunning"},
      {"Internal InstallFailure FalseAlarm", "Internal", "FalseAlarm"},
      {"", "Internal", "Operational"},
  };
  for (const auto& c : cases) {
    // Case matters: "filesystem" is not a class. Messages with no recognised pair, the empty one
    // included, fall back to Internal and Operational.
    EXPECT_EQ(utils::DetermineErrorCodePair(c.message), std::make_pair(c.cls, c.sub)) << c.message;
  }
}

TEST(ErrorCodePair, Details) {
  // A new pair starts as Internal and Operational, and each code gets "Err_" plus the pair's name
  // as a prefix.
  auto pair = errorCodePair::NewErrorCodePair("Tovrin");
  EXPECT_EQ(pair.GetErrorDetails("m"),
            std::make_tuple("Err_Tovrin_Internal", "Err_Tovrin_Operational", "m"));
  pair.SetErrorCodes("FileSystem", "AccessDenied");
  EXPECT_EQ(pair.GetErrorDetails("m"),
            std::make_tuple("Err_Tovrin_FileSystem", "Err_Tovrin_AccessDenied", "m"));
  // Empty codes leave only the prefix, and the message always passes through unchanged.
  pair.SetErrorCodes("", "");
  EXPECT_EQ(pair.GetErrorDetails(""), std::make_tuple("Err_Tovrin_", "Err_Tovrin_", ""));
}

}  // namespace
}  // namespace common::exception

/*
 * Checks the exact bytes that the line builders produce against fixed expected strings. The cases
 * cover text lines (time, line ends, transaction id, missing location), shortened source
 * locations, JSON lines with their member order and left-out empty members, and the JSON text of
 * an event with its request identifiers.
 */
#include "common/runtime/logger/line.h"

#include <gtest/gtest.h>

#include "common/runtime/logger/level.h"

namespace common::runtime::logger {
namespace {

// The one instant every expectation is written against; its 250000000 nanoseconds show as
// ".250000" in text lines but as ".25" in JSON dates.
const base::Time kAt = base::FromCivil(base::Civil{2025, 3, 1, 8, 15, 30, 250000000, 0});

// shortLocation keeps "tovrin/package" from the longer path, and the level column is padded so
// that the message starts after "INFO" and three blanks.
TEST(TextLine, GoldenLine) {
  EXPECT_EQ(textLine(kAt, "h1", "platform-tovrin", "T-1",
                     shortLocation("/home/b/src/tovrin/package", 42), INFO.name, "m"),
            "2025/03/01 08:15:30.250000 h1 platform-tovrin T-1 tovrin/package:42: INFO   m\n");
}

TEST(TextLine, TimeLineEndsTransactionIdAndMissingLocation) {
  // 999999999 nanoseconds show as ".999999", so text times are cut to microseconds and do not
  // round up into the next second.
  const base::Time late = base::Time::FromUnix(kAt.UnixSeconds(), 999999999);
  struct Case {
    base::Time at;
    std::string txid;
    std::optional<std::string> location;
    std::string message, want;
  } cases[] = {
      {late, "T", "a/b.cpp:1", "m", "2025/03/01 08:15:30.999999 h s T a/b.cpp:1: INFO   m\n"},
      {kAt, "T", "a/b.cpp:1", "m\n", "2025/03/01 08:15:30.250000 h s T a/b.cpp:1: INFO   m\n"},
      {kAt, "T", "a/b.cpp:1", "", "2025/03/01 08:15:30.250000 h s T a/b.cpp:1: INFO   \n"},
      {kAt, "T", "a/b.cpp:1", "x\ny", "2025/03/01 08:15:30.250000 h s T a/b.cpp:1: INFO   x\ny\n"},
      {kAt, "", "a/b.cpp:1", "m", "2025/03/01 08:15:30.250000 h s  a/b.cpp:1: INFO   m\n"},
      {kAt, "T", std::nullopt, "m", "2025/03/01 08:15:30.250000 h s T ????:0: INFO   m\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textLine(c.at, "h", "s", c.txid, c.location, INFO.name, c.message), c.want)
        << c.message;
  }
}

// In "/x/y.cpp" and "//y.cpp" the second "/" from the end would be the first character, which the
// search never reaches, so the whole path is kept.
TEST(TextLine, LocationKeepsTheLastTwoElements) {
  struct Case {
    std::string file, want;
  } cases[] = {
      {"/work/src/tovrin/package.cpp", "tovrin/package.cpp:7"},
      {"tovrin/package.cpp", "tovrin/package.cpp:7"},
      {"/x/y.cpp", "/x/y.cpp:7"},
      {"x/y.cpp", "x/y.cpp:7"},
      {"y.cpp", "y.cpp:7"},
      {"//y.cpp", "//y.cpp:7"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortLocation(c.file, 7), c.want) << c.file;
}

// The padded level "INFO  " comes out as "Type":"INFO", CommitSHA is named "CommitId", quotes are
// escaped and '<' is left as it is.
TEST(JsonLine, MembersInOrderAndEmptyOnesLeftOut) {
  Event e;
  e.Date = kAt;
  e.LogLevel = "INFO  ";
  e.Message = "say \"hi\" <b>";
  Service s;
  s.Name = "platform-tovrin";
  s.CommitSHA = "abc";
  Resource r;
  r.CorrelationID = "T-1";
  EXPECT_EQ(jsonLine("tovrin/package:42", e, Host{"h1"}, s, r),
            R"({"Caller":"tovrin/package:42","Event":{"Date":"2025-03-01T08:15:30.25Z",)"
            R"("Type":"INFO","Message":"say \"hi\" <b>"},"Host":{"HostName":"h1"},)"
            R"("Service":{"Name":"platform-tovrin","CommitId":"abc"},)"
            R"("Resource":{"CorrelationId":"T-1"}})"
            "\n");
  // Even an all-empty event keeps its zero date, and Host, Service and Resource stay as empty
  // objects, while Caller is left out.
  EXPECT_EQ(jsonLine(std::nullopt, Event{}, Host{}, Service{}, Resource{}),
            R"({"Event":{"Date":"0001-01-01T00:00:00Z"},"Host":{},"Service":{},"Resource":{}})"
            "\n");
}

TEST(JsonLine, EventTextOfALoggedEvent) {
  Event e;
  e.LogLevel = "AUDIT";
  e.ID = "7";
  e.Duration = 12;
  e.Error = logger::Error{"E1", "", "", ""};
  e.Data = std::map<std::string, json::Value>{{"k", json::Value::String("v")}};
  Resource r;
  r.CorrelationID = "tx";
  r.AgentID = "a<1>";
  EXPECT_EQ(logContentJSON(LogContent{e, r}),
            R"({"Event":{"Date":"0001-01-01T00:00:00Z","Type":"AUDIT","Id":"7","Duration":12,)"
            R"("Error":{"Id":"E1"},"Data":{"k":"v"}},)"
            R"("Resource":{"CorrelationID":"tx","AgentID":"a\u003c1\u003e"}})");
  EXPECT_EQ(logContentJSON(LogContent{}),
            R"({"Event":{"Date":"0001-01-01T00:00:00Z"},"Resource":{}})");
}

}  // namespace
}  // namespace common::runtime::logger

/*
 * Tests Do with the switch off and on, and that its refusal values are the breaker's own. Circuits
 * are created in the process-wide breaker, so each test draws a name of its own.
 */
#include "common/circuit/circuit.h"

#include "common/trevik/trevik.h"

#include <gtest/gtest.h>

namespace common::circuit {
namespace {

TEST(CircuitDo, OffCallsRunOnceAndGivesItsVeryError) {
  const base::Error mine = base::Error::New("server said no");
  int calls = 0;
  // nullptr becomes an empty FallbackFunc, meaning no fallback.
  base::Error got = Do("host", false, [&] { ++calls; return mine; }, nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(got.same(mine));
  EXPECT_TRUE(Do("host", false, [] { return base::Error(); }, nullptr).ok());
}

TEST(CircuitDo, ErrorValuesAreTheBreakersOwn) {
  EXPECT_TRUE(errCircuitOpen.same(trevik::errCircuitOpen));
  EXPECT_EQ(errCircuitOpen.message(), "trevik: circuit open");
  EXPECT_EQ(errMaxConcurrency.message(), "trevik: max concurrency");
  EXPECT_EQ(errTimeout.message(), "trevik: timeout");
}

// The process-wide breaker keeps its circuits: each run of a test takes names of its own.
std::string freshName(const char* base) {
  static int n = 0;
  // A counter shared by all calls gives each returned name a distinct suffix, for example
  // "on.example" followed by the next number.
  return base + std::to_string(++n);
}

TEST(CircuitDo, OffMakesNoCircuit) {
  const std::string name = freshName("off.example");
  ASSERT_TRUE(Do(name, false, [] { return base::Error(); }, nullptr).ok());
  // The second element reports that GetCircuit had to create the circuit, which shows the earlier
  // Do with the switch off made none.
  EXPECT_TRUE(std::get<1>(trevik::GetCircuit(name))) << "made only now";
}

// On, the call runs as a command of the process-wide breaker.
TEST(CircuitDo, OnRunsAsACommand) {
  const base::Error mine = base::Error::New("status 503");
  const std::string name = freshName("on.example");
  EXPECT_TRUE(Do(name, true, [] { return base::Error(); }, nullptr).ok());
  EXPECT_TRUE(Do(name, true, [&] { return mine; }, nullptr).same(mine));
  EXPECT_TRUE(Do(name, true, [&] { return mine; }, [](base::Error) {
                return base::Error();
              }).ok());
  auto [circuit, created, err] = trevik::GetCircuit(name);
  EXPECT_FALSE(created);
  // Waits until three requests are counted, one per Do call above, before reading the sum.
  circuit->metrics().WaitCounted(3);
  EXPECT_EQ(circuit->metrics().Requests()->Sum(base::Now()), 3);
}

}  // namespace
}  // namespace common::circuit

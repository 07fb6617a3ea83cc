#include "common/circuit/circuit.h"

#include "common/trevik/trevik.h"

#include <gtest/gtest.h>

namespace common::circuit {
namespace {

TEST(CircuitDo, OffCallsRunOnceAndGivesItsVeryError) {
  const base::Error mine = base::Error::New("server said no");
  int calls = 0;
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

}  // namespace
}  // namespace common::circuit

namespace common::circuit {
namespace {

TEST(CircuitDo, OffMakesNoCircuit) {
  ASSERT_TRUE(Do("off.example", false, [] { return base::Error(); }, nullptr).ok());
  EXPECT_TRUE(std::get<1>(trevik::GetCircuit("off.example"))) << "made only now";
}

// On, the call runs as a command of the process-wide breaker.
TEST(CircuitDo, OnRunsAsACommand) {
  const base::Error mine = base::Error::New("status 503");
  EXPECT_TRUE(Do("on.example", true, [] { return base::Error(); }, nullptr).ok());
  EXPECT_TRUE(Do("on.example", true, [&] { return mine; }, nullptr).same(mine));
  EXPECT_TRUE(Do("on.example", true, [&] { return mine; }, [](base::Error) {
                return base::Error();
              }).ok());
  auto [circuit, created, err] = trevik::GetCircuit("on.example");
  EXPECT_FALSE(created);
  circuit->metrics().WaitCounted(3);
  EXPECT_EQ(circuit->metrics().Requests()->Sum(base::Now()), 3);
}

}  // namespace
}  // namespace common::circuit

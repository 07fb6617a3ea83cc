#include "common/circuit/circuit.h"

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

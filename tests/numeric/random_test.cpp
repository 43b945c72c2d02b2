// The uniform random generator: its seeding from the time of day, its known
// sequences and the range of its draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "numeric/numeric.h"

using namespace xt;

namespace {
// Pins down a generator whose state carries over from one draw to the next and is shared by these
// tests. Each test therefore sets it first, through Seed or SetRandomState, and does not depend on
// test order. A draw advances the state, then scales the new state to the bound, so the tests
// check both the result and the state left behind.
TEST(Random, SeedPacksTheTimeOfDay) {
  Seed(TimeOfDay{10, 20, 30, 40});
  // Hour and minute fill the low half, 10 * 256 + 20 = 2580; second and hundredth fill the high
  // half, 30 * 256 + 40 = 7720.
  EXPECT_EQ(GetRandomState() & 0xFFFF, 2580u);
  EXPECT_EQ(GetRandomState() >> 16, 7720u);
  Seed(TimeOfDay{23, 59, 59, 99});
  EXPECT_EQ(GetRandomState(), 0x3B63173Bu);
}

TEST(Random, KnownSequences) {
  SetRandomState(0);
  const std::uint32_t states[] = {0x00000001, 0x08088406, 0xDC6DAC1F, 0x33DC589C, 0x45DE2B0D};
  // The second state, 0x08088406, is 134775814, and 134775814 * 2000 / 2^32 = 62.8 gives the draw
  // 62.
  const std::uint16_t below2000[] = {0, 62, 1722, 405, 545};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Random(2000), below2000[i]) << "draw " << i;
    EXPECT_EQ(GetRandomState(), states[i]) << "draw " << i;
  }
  // From the seed of 10:20:30.40, as the network's start-up would leave it.
  Seed(TimeOfDay{10, 20, 30, 40});
  // With a bound of 2 the draw is the new state's top bit; the final 0x3F6BC131 has it clear,
  // hence the last 0.
  const std::uint16_t below2[] = {0, 1, 1, 1, 0};
  for (std::uint16_t bit : below2) EXPECT_EQ(Random(2), bit);
  EXPECT_EQ(GetRandomState(), 0x3F6BC131u);
}

TEST(Random, DrawBelowZeroIsZeroAndStillAdvances) {
  SetRandomState(0x12345678);
  EXPECT_EQ(Random(0), 0);
  EXPECT_EQ(GetRandomState(), 0xCB5B9059u);
}

TEST(Random, FollowsTheRecurrenceFromAnyState) {
  std::uint64_t pick = 1;
  for (int i = 0; i < 10000; ++i) {
    pick = pick * 6364136223846793005u + 1442695040888963407u;
    const auto start = static_cast<std::uint32_t>(pick >> 32);
    const auto n = static_cast<std::uint16_t>(pick >> 16);
    // The product stays below 2^60, so 64 bits hold it exactly before the reduction to 32.
    const std::uint64_t next = (std::uint64_t{start} * 134775813u + 1u) % (std::uint64_t{1} << 32);
    SetRandomState(start);
    ASSERT_EQ(Random(n), (next * n) >> 32) << std::hex << "state " << start << " n " << n;
    ASSERT_EQ(GetRandomState(), next);
  }
}

TEST(Random, DrawsStayBelowTheirBoundAndReachBothEnds) {
  SetRandomState(0);
  for (std::uint16_t n : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{2000}, std::uint16_t{65535}}) {
    SCOPED_TRACE(n);
    std::uint16_t low = 65535;
    std::uint16_t high = 0;
    for (int i = 0; i < 200000; ++i) {
      const std::uint16_t r = Random(n);
      low = std::min(low, r);
      high = std::max(high, r);
    }
    EXPECT_EQ(low, 0);
    EXPECT_LE(high, n - 1);
    // For 65535 a given value is expected only about three times in 200000 draws, so the top could
    // be missed.
    if (n <= 2000) {  // 200000 draws reach the top of a small range
      EXPECT_EQ(high, n - 1);
    }
  }
}
}  // namespace

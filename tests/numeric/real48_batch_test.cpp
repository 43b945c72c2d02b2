// The stored real's narrowing helpers, their batch forms (batch.h) and their
// vector forms (vector-real48.h) against the reference rule: each either
// gives the rule's bytes and value or, where the form cannot decide from the
// double it is given, says so.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include "numeric/batch.h"
#include "numeric/simd/arch.h"
#if XOR_TARGET(VECTOR_FORMS)
#include "numeric/vector-real48.h"
#include "tests/support/vector_lanes.h"
#endif
#include "tests/support/reference.h"
#include "tests/support/test_scale.h"
#include "tests/support/x87.h"

using namespace xt;

namespace {

// A random extended value over the whole stored range and its edges, with
// the dropped bits often exactly at, just below or just above a midpoint.
long double RandomExtended(std::mt19937_64& rng, int c) {
  std::uint64_t significand = rng() | (std::uint64_t{1} << 63);
  switch (c % 5) {
    case 0: significand = (significand & ~0xFFFFFFull) | 0x800000; break;  // a midpoint
    case 1: significand = (significand & ~0xFFFFFFull) | 0x7FFFFF; break;  // just below
    case 2: significand = (significand & ~0xFFFFFFull) | 0x800001; break;  // just above
    case 3: significand |= 0xFFFFFFFFFF000000ull; break;                   // carries out
    default: break;
  }
  const int exponent = -129 + static_cast<int>(rng() % 256);
  const long double v = std::ldexp(static_cast<long double>(significand), exponent - 63);
  return rng() % 2 ? -v : v;
}

// A random stored real between 2^(top - 40) and 2^(top + 1) in magnitude,
// sometimes zero, 1, or near 2^-128.
Real48 RandomReal(std::mt19937_64& rng, int top) {
  const std::uint64_t bits = rng();
  switch (bits % 16) {
    case 0: return Real48{};
    case 1: return ld::Narrow(1.0L);
    case 2: return ld::Narrow(std::ldexp(1.0L + static_cast<long double>(bits >> 24) * 0x1p-40L, -120 - static_cast<int>(bits >> 60)));
    default: {
      const long double v = std::ldexp(1.0L + static_cast<long double>(bits >> 25) * 0x1p-39L, top - static_cast<int>((bits >> 8) % 40));
      return ld::Narrow(bits & 16 ? -v : v);
    }
  }
}

// The six bytes of r in the low bits, random bits above them.
std::uint64_t RawImage(std::mt19937_64& rng, Real48 r) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= std::uint64_t{r.bytes[i]} << (8 * i);
  return bits | (rng() << 48);
}

Real48 FromImage(std::uint64_t image) {
  Real48 r;
  for (int i = 0; i < 6; ++i) r.bytes[i] = static_cast<std::uint8_t>(image >> (8 * i));
  return r;
}

TEST(NarrowingHelpers, AgreeWithTheReferenceRule) {
  std::mt19937_64 rng(8);
  for (int c = 0; c < Scaled(50'000); ++c) {
    const long double v = RandomExtended(rng, c);
    const std::optional<Real48> want = RefNarrowFast(v);
    if (!want) continue;  // above the range: fatal, tested with Narrow
    Real48 field{};
    const long double into = ld::NarrowInto(field, v);
    ASSERT_EQ(Hex(field), Hex(*want)) << Hex(v);
    ASSERT_EQ(Hex(into), Hex(RefWidenFast(*want))) << Hex(v);
    ASSERT_EQ(Hex(ld::NarrowValue(v)), Hex(RefWidenFast(*want))) << Hex(v);
    ASSERT_EQ(Hex(ld::Narrow(v)), Hex(*want)) << Hex(v);
    ASSERT_EQ(Hex(ld::Widen(*want)), Hex(RefWidenFast(*want)));
  }
}

// A batch either narrows every value as the rule does or reports that one of
// them needs the extended value. Batches of every size, mixing the edge
// values above with zeros of both signs and values at and below 2^-128.
TEST(BatchNarrowing, AgreesWithTheReferenceRuleOrAsksForTheExtendedValues) {
  std::mt19937_64 rng(9);
  int fast = 0, slow = 0;
  for (int c = 0; c < 20'000; ++c) {
    const auto count = static_cast<std::uint32_t>(1 + rng() % 17);
    // Zeros and values below 2^-128 whose doubles show no midpoint pattern
    // (the test for one ignores the magnitude): never slow.
    const bool onlyEasy = c % 4 == 0;
    long double v[17];
    double values[17 + BatchSpare] = {};
    std::uint64_t packed[17 + BatchSpare];
    Real48 want[17];
    for (std::uint32_t i = 0; i < count; ++i) {
      switch (onlyEasy ? rng() % 2 : rng() % 8) {
        case 0: v[i] = rng() % 2 ? 0.0L : -0.0L; break;
        case 1:  // below 2^-128, away from the midpoint pattern a double's low bits can show
          v[i] = std::ldexp(1.0L + static_cast<long double>(rng() >> 40) * 0x1p-24L, -129 - static_cast<int>(rng() % 40));
          break;
        case 2: v[i] = -0x1p-128L * (1.0L - static_cast<long double>(rng() >> 12) * 0x1p-70L); break;  // rounds to 2^-128 as a double
        default: v[i] = RandomExtended(rng, static_cast<int>(rng() % 5));
      }
      std::optional<Real48> w = RefNarrowFast(v[i]);
      while (!w) w = RefNarrowFast(v[i] = RandomExtended(rng, 4) / 4);
      want[i] = *w;
      values[i] = static_cast<double>(v[i]);
    }
    double narrowed[17 + BatchSpare];
    std::memcpy(narrowed, values, sizeof values);
    const bool narrowOk = NarrowDoubles(narrowed, count);
    const bool packOk = NarrowPackDoubles(values, packed, count);
    ASSERT_EQ(narrowOk, packOk);
    if (onlyEasy) {
      ASSERT_TRUE(packOk) << "case " << c;
    }
    if (!packOk) {
      ++slow;
      continue;
    }
    ++fast;
    for (std::uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(Hex(values[i]), Hex(static_cast<double>(RefWidenFast(want[i])))) << "case " << c << ": " << Hex(v[i]);
      ASSERT_EQ(Hex(narrowed[i]), Hex(values[i]));
      ASSERT_EQ(Hex(FromImage(packed[i])), Hex(want[i])) << "case " << c << ": " << Hex(v[i]);
    }
  }
  // Both outcomes occurred, so both were checked.
  EXPECT_GT(fast, 0);
  EXPECT_GT(slow, 0);
}

TEST(BatchWideningAndPacking, AgreeWithTheReferenceRule) {
  std::mt19937_64 rng(10);
  for (int c = 0; c < 5'000; ++c) {
    const auto count = static_cast<std::uint32_t>(1 + rng() % 17);
    Real48 r[17];
    std::uint64_t raw[17 + BatchSpare] = {}, packed[17 + BatchSpare];
    double wide[17 + BatchSpare];
    for (std::uint32_t i = 0; i < count; ++i) {
      r[i] = RandomReal(rng, static_cast<int>(rng() % 216) - 90);
      if (rng() % 8 == 0) r[i].bytes[0] = 0;  // exponent 0 is zero, whatever the rest
      raw[i] = RawImage(rng, r[i]);           // bits above the six bytes are ignored
    }
    WidenDoubles(raw, wide, count);
    PackDoubles(wide, packed, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(Hex(static_cast<long double>(wide[i])), Hex(RefWidenFast(r[i]))) << Hex(r[i]);
      const Real48 canonical = r[i].bytes[0] == 0 ? Real48{} : r[i];
      ASSERT_EQ(Hex(FromImage(packed[i])), Hex(canonical));
      ASSERT_EQ(packed[i] >> 48, 0u);
    }
  }
}

#if XOR_TARGET(VECTOR_FORMS)  // the vector pass's forms exist there alone
// --- The vector forms ------------------------------------------------------

// Each vector form in turn, skipped where the processor lacks it.
using vector_lanes::Form;
class VectorForms : public testing::TestWithParam<const Form*> {
 protected:
  void SetUp() override {
    if (!GetParam()->has()) GTEST_SKIP() << "no " << GetParam()->name << ": the form is not used here";
  }
  void TearDown() override { EXPECT_EQ(vector_lanes::EightLaneDisagreements(), 0u); }
  const Form& form = *GetParam();
};
INSTANTIATE_TEST_SUITE_P(Vector, VectorForms, testing::ValuesIn(vector_lanes::FormsHere()),
                         [](const testing::TestParamInfo<const Form*>& p) { return std::string(p.param->id); });

template <int Slack>
void NarrowFour(const Form& form, const double (&near)[4], double (&got)[4], bool (&flagged)[4]) {
  constexpr int i = Slack == 0 ? 0 : Slack == 1 ? 1 : Slack == 4 ? 2 : Slack == 8 ? 3 : 4;
  static_assert(vector_lanes::Slacks[i] == Slack);
  form.narrow[i](near, got, flagged);
}

TEST_P(VectorForms, WideningAndPackingAgreeWithTheReferenceRule) {
  std::mt19937_64 rng(12);
  for (int c = 0; c < 20'000; ++c) {
    Real48 r[4];
    std::uint64_t raw[4];
    for (int i = 0; i < 4; ++i) {
      r[i] = RandomReal(rng, static_cast<int>(rng() % 216) - 90);
      if (rng() % 8 == 0) r[i].bytes[0] = 0;
      raw[i] = RawImage(rng, r[i]);
    }
    double wide[4];
    form.widen(raw, wide);
    Real48 fields[4];
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(Hex(static_cast<long double>(wide[i])), Hex(RefWidenFast(r[i]))) << Hex(r[i]);
      std::memset(fields[i].bytes, 0xA5, 6);
    }
    std::uint64_t packed[4];
    form.pack(wide, packed, fields);
    for (int i = 0; i < 4; ++i) {
      const Real48 canonical = r[i].bytes[0] == 0 ? Real48{} : r[i];
      ASSERT_EQ(Hex(FromImage(packed[i])), Hex(canonical));
      ASSERT_EQ(packed[i] >> 48, 0u);
      ASSERT_EQ(Hex(fields[i]), Hex(canonical)) << "lane " << i;
    }
  }
}

// For each slack: every extended value within slack + 1/2 units of the
// double handed over (so within the bound the slack covers) narrows as the
// rule says unless its lane is flagged; lanes are flagged near midpoints
// and near 2^-128 and the range's end, and not elsewhere.
template <int Slack>
void CheckNarrowLanes(const Form& form, std::uint64_t seed) {
  static_assert(vector_real48::SlackCovers(Slack, Slack + 0.5));
  std::mt19937_64 rng(seed);
  int decided = 0, flagged = 0;
  for (int c = 0; c < 40'000; ++c) {
    long double v[4];
    double near[4];
    for (int i = 0; i < 4; ++i) {
      std::optional<Real48> w;
      do {
        v[i] = rng() % 16 == 0 ? 0.0L : RandomExtended(rng, static_cast<int>(rng() % 5));
        w = RefNarrowFast(v[i]);
      } while (!w);
      // A double Slack units or fewer from v's nearest (and of v's sign).
      auto bits = std::bit_cast<std::uint64_t>(static_cast<double>(v[i]));
      if ((bits << 1) != 0 && Slack > 0) {
        const auto k = static_cast<std::int64_t>(rng() % (2 * Slack + 1)) - Slack;
        bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) + k);
      }
      near[i] = std::bit_cast<double>(bits);
    }
    double got[4];
    bool rare[4];
    NarrowFour<Slack>(form, near, got, rare);
    for (int i = 0; i < 4; ++i) {
      if (rare[i]) {
        ++flagged;
        continue;
      }
      ++decided;
      const long double want = RefWidenFast(*RefNarrowFast(v[i]));
      ASSERT_EQ(Hex(static_cast<long double>(got[i])), Hex(want))
          << "slack " << Slack << ", " << Hex(v[i]) << " handed over as " << Hex(near[i]);
    }
  }
  // About two values in five lie on or beside a midpoint, or near an end.
  EXPECT_GT(decided, 40'000);
  EXPECT_GT(flagged, 10'000);
}

TEST_P(VectorForms, NarrowingAgreesWithTheReferenceRuleOrFlagsTheLaneForEachSlack) {
  CheckNarrowLanes<0>(form, 20);
  CheckNarrowLanes<1>(form, 21);
  CheckNarrowLanes<4>(form, 22);
  CheckNarrowLanes<8>(form, 23);
  CheckNarrowLanes<16>(form, 24);
}

// The range check at its edges, each value in every lane beside plain
// values: flagged outside 2^-127 .. 2^126 but for zero, and not inside.
TEST_P(VectorForms, NarrowingFlagsExactlyTheValuesOutsideThePlainRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    bool outside;
  } cases[] = {
      {0.0, false},
      {1.0, false},
      {0x1p-127, false},
      {std::nextafter(0x1p-127, 0.0), true},
      {0x1p-128, true},
      {std::numeric_limits<double>::denorm_min(), true},
      {std::nextafter(0x1p126, 0.0), false},
      {0x1p126, true},
      {inf, true},
      {std::numeric_limits<double>::quiet_NaN(), true},
  };
  for (const auto& c : cases)
    for (const double sign : {1.0, -1.0})
      for (int lane = 0; lane < 4; ++lane) {
        double near[4] = {0.75, 0.0, -3.5, 0x1p-100}, got[4];
        near[lane] = sign * c.value;
        bool flagged[4];
        NarrowFour<16>(form, near, got, flagged);
        for (int i = 0; i < 4; ++i)
          EXPECT_EQ(flagged[i], i == lane && c.outside) << Hex(static_cast<long double>(near[lane])) << " in lane " << lane;
      }
}

#endif  // XOR_TARGET(VECTOR_FORMS)

}  // namespace

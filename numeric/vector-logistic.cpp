// The tables and constants of the vector logistic, derived at compile time
// from the exponential's fixed-point tables and the extended constants.
// The vector pass exists on x86-64 alone.
#include "numeric/simd/arch.h"

#if XOR_TARGET(VECTOR_FORMS)
#include "numeric/vector-logistic.h"

#include "numeric/exp-internal.h"
#include "numeric/numeric.h"

namespace xt {

namespace {

using u128 = unsigned __int128;
using namespace exp_table;
constexpr long double Ln2 = exp_internal::Ln2LongDouble;
constexpr long double Log2E = exp_internal::Log2ELongDouble;

// v / 2^scale as high + low doubles.
struct Halves {
  double high, low;
};
constexpr Halves HalvesOf(u128 v, int scale) {
  const auto high = static_cast<double>(v);  // the nearest double
  const auto whole = static_cast<u128>(high);
  const double low = whole > v ? -static_cast<double>(whole - v) : static_cast<double>(v - whole);
  double unit = 1.0;
  for (int i = 0; i < scale; ++i) unit /= 2;
  return {high * unit, low * unit};
}

constexpr vector_logistic::Pow2Pairs MakePairs() {
  vector_logistic::Pow2Pairs p{};
  for (int k = 0; k < 16; ++k) p.sixteenths[k] = HalvesOf(Pow2Coarse[4 * k], 127).high;
  for (int j = 0; j < 64; ++j) {
    const Halves coarse = HalvesOf(Pow2Coarse[j], 127), fine = HalvesOf(Pow2Fine[j], 127);
    p.coarseHigh[j] = coarse.high;
    p.coarseLow[j] = coarse.low;
    p.fineHigh[j] = fine.high;
    p.fineLow[j] = fine.low;
  }
  return p;
}

constexpr auto Log2EHigh = static_cast<double>(Log2E);
constexpr Halves Ln2Halves = HalvesOf(Pow2Coef1, 128);  // Pow2Coef1 is ln(2) / 2^12 at scale 140
static_assert(Log2E - Log2EHigh == static_cast<double>(Log2E - Log2EHigh), "the low part is exact");

// The bit patterns the vector forms compare and add, each from what it is.
constexpr std::int64_t Sign = INT64_MIN;
constexpr std::int64_t One = std::int64_t{1};
// The low n bits.
constexpr std::int64_t LowBits(int n) { return (One << n) - 1; }
// n binades as a difference of a double's bits: adding it scales by 2^n.
constexpr std::int64_t Binades(int n) { return std::int64_t{n} << 52; }
// The bits of 2^e.
constexpr std::int64_t PowerBits(int e) { return Binades(1023 + e); }
// The top fraction bit: a significand of 1.5.
constexpr std::int64_t HalfSignificand = One << 51;
// 2^e's bits less this are those of 1.5 * 2^(e - 11), whose unit is that of
// the 64-bit grid in 2^e's binade (64 - 53 = 11 bits below the double's).
constexpr std::int64_t RoundOffset = Binades(64 - 53) - HalfSignificand;
// And 1.5 * 2^(e - 11)'s bits less this are those of 2^(e - 64), the
// 64-bit half unit: a tie.
constexpr std::int64_t TieOffset = Binades(53) + HalfSignificand;
// The same less a window of 2^-w of the half unit: the bits of
// 2^(e - 64) (1 - 2^-w), which |low - rounded| may not exceed.
constexpr std::int64_t WindowOffset(int w) { return TieOffset + (One << (53 - w)); }
static_assert(PowerBits(0) - RoundOffset - WindowOffset(24) == PowerBits(-64) - (One << (53 - 24)),
              "for 2^0: the bits of 2^-64 (1 - 2^-24)");
// The plain range of the sums: magnitudes from 2^-60 up to 2^9.
constexpr std::int64_t PlainLow = PowerBits(-60), PlainHigh = PowerBits(vector_logistic::budget::QuickRangeLog);
namespace budget = vector_logistic::budget;

using vec::All;
using vec::AllDouble;

}  // namespace

namespace vector_logistic {

alignas(64) constinit const Pow2Pairs pow2Pairs = MakePairs();

alignas(32) constinit const Constants constants = {
    .log2eHigh = AllDouble(Log2EHigh),
    .log2eLow = AllDouble(static_cast<double>(Log2E - Log2EHigh)),
    .ln2High = AllDouble(Ln2Halves.high),
    .ln2Low = AllDouble(Ln2Halves.low),
    .c2 = AllDouble(static_cast<double>(Ln2 * Ln2 / 2)),
    .c3 = AllDouble(static_cast<double>(Ln2 * Ln2 * Ln2 / 6)),
    .c4 = AllDouble(static_cast<double>(Ln2 * Ln2 * Ln2 * Ln2 / 24)),
    .c5 = AllDouble(static_cast<double>(Ln2 * Ln2 * Ln2 * Ln2 * Ln2 / 120)),
    .c6 = AllDouble(static_cast<double>(Ln2 * Ln2 * Ln2 * Ln2 * Ln2 * Ln2 / 720)),
    .c7 = AllDouble(static_cast<double>(Ln2 * Ln2 * Ln2 * Ln2 * Ln2 * Ln2 * Ln2 / 5040)),
    .scale4096 = AllDouble(4096.0),
    .negativeInverse4096 = AllDouble(-1.0 / 4096),
    .sixteenthsShift = AllDouble(0x1.8p48),
    .two52 = AllDouble(0x1p52),
    .one = AllDouble(1.0),
    .magnitude = All<~Sign>,
    .exponentField = All<Binades(0x7FF)>,
    .fraction = All<LowBits(52)>,
    .notStored = All<LowBits(real48_detail::DroppedBits)>,  // more bits than a stored value
    .plainLow = All<PlainLow>,
    .plainRange = All<(PlainHigh - PlainLow - 1) ^ Sign>,
    .sign = All<Sign>,
    .nearPower = All<One << (52 - budget::NearPowerBits)>,
    .nearPowerWidth = All<One << (53 - budget::NearPowerBits)>,
    .roundOffset = All<RoundOffset>,
    .tieOffset = All<TieOffset>,
    .tightWindow = All<WindowOffset(budget::TightWindowBits)>,
    .looseWindow = All<WindowOffset(budget::LooseWindowBits)>,
    .exponentBias = All<1023>,
    .sixteenth = All<15>,
};

}  // namespace vector_logistic

}  // namespace xt

#endif  // XOR_TARGET(VECTOR_FORMS)

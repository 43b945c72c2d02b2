// The tables and constants of the vector logistic, derived at compile time
// from the exponential's fixed-point tables and the extended constants.
#include "numeric/vector-logistic.h"

#include "numeric/exp-internal.h"

namespace xt {

namespace {

using u128 = unsigned __int128;
using namespace exp_table;
using exp_internal::Ln2;
using exp_internal::Log2E;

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

constexpr std::int64_t Sign = INT64_MIN;
constexpr std::int64_t One = std::int64_t{1};
// The window below the half unit |low - rounded| may reach: 2^-w of it.
constexpr std::int64_t WindowBits(int w) { return (std::int64_t{54} << 52) - (One << 51) + (One << (53 - w)); }
constexpr std::int64_t PlainLow = std::int64_t{1023 - 60} << 52, PlainHigh = std::int64_t{1023 + 9} << 52;

using vec::All;
using vec::AllDouble;

}  // namespace

namespace vector_logistic {

alignas(32) constinit const Pow2Pairs pow2Pairs = MakePairs();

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
    .scale4096 = AllDouble(4096.0),
    .negativeInverse4096 = AllDouble(-1.0 / 4096),
    .scale64 = AllDouble(64.0),
    .negativeInverse64 = AllDouble(-1.0 / 64),
    .two52 = AllDouble(0x1p52),
    .one = AllDouble(1.0),
    .magnitude = All<~Sign>,
    .exponentField = All<std::int64_t{0x7FF} << 52>,
    .fraction = All<(One << 52) - 1>,
    .notStored = All<0x1FFF>,
    .plainLow = All<PlainLow>,
    .plainRange = All<(PlainHigh - PlainLow - 1) ^ Sign>,
    .sign = All<Sign>,
    .nearPower = All<One << 12>,
    .nearPowerWidth = All<One << 13>,
    .roundOffset = All<(std::int64_t{11} << 52) - (One << 51)>,
    .tieOffset = All<(std::int64_t{53} << 52) + (One << 51)>,
    .tightWindow = All<WindowBits(24)>,
    .looseWindow = All<WindowBits(10)>,
    .exponentBias = All<1023>,
};

}  // namespace vector_logistic

}  // namespace xt

// The exact decimal digits: the value m * 2^q times 10^s, s chosen so that
// 18 digits stand before the point, formed twice over as a multiple-word
// integer with a sticky bit for what the floor drops, then rounded once.
#include "numeric/decimal.h"

#include <array>
#include <bit>
#include <cstddef>

#include "numeric/soft-extended.h"

namespace xt {

namespace {

using soft_extended_detail::DivideWords;
using u128 = unsigned __int128;

// The largest integers formed: m * 5^4968 for the smallest denormal, some
// 11600 bits, and m * 2^11404 / 5^4915 before its divisions for the largest
// value.
constexpr int Words = 192;

// A non-negative integer, least significant word first, and whether the
// exact value it stands for had bits below it.
struct Wide {
  std::uint64_t word[Words];
  int size;  // the words in use; the rest are zero
  bool sticky;
};

void MultiplyBy(Wide& w, std::uint64_t factor) {
  std::uint64_t carry = 0;
  for (int i = 0; i < w.size; ++i) {
    const u128 t = u128{w.word[i]} * factor + carry;
    w.word[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  if (carry != 0) w.word[w.size++] = carry;
}

// w := floor(w * 2^n), for n of either sign.
void Scale2(Wide& w, int n) {
  if (n >= 0) {
    const int words = n / 64;
    const unsigned bits = static_cast<unsigned>(n % 64);
    w.word[w.size + words] = 0;
    for (int i = w.size - 1; i >= 0; --i) {
      w.word[i + words + 1] |= bits != 0 ? w.word[i] >> (64 - bits) : 0;
      w.word[i + words] = w.word[i] << bits;
    }
    for (int i = 0; i < words; ++i) w.word[i] = 0;
    w.size += words + 1;
  } else {
    const int words = -n / 64;
    const unsigned bits = static_cast<unsigned>(-n % 64);
    for (int i = 0; i < words && i < w.size; ++i) w.sticky |= w.word[i] != 0;
    if (words < w.size) w.sticky |= bits != 0 && (w.word[words] << (64 - bits)) != 0;
    for (int i = 0; i + words < w.size; ++i) {
      const std::uint64_t high = i + words + 1 < w.size && bits != 0 ? w.word[i + words + 1] << (64 - bits) : 0;
      w.word[i] = (w.word[i + words] >> bits) | high;
    }
    for (int i = w.size - words < 0 ? 0 : w.size - words; i < w.size; ++i) w.word[i] = 0;
    w.size = w.size - words < 0 ? 0 : w.size - words;
  }
  while (w.size > 0 && w.word[w.size - 1] == 0) --w.size;
}

// The sign of a - b.
int Compare(const Wide& a, const Wide& b) {
  if (a.size != b.size) return a.size < b.size ? -1 : 1;
  for (int i = a.size - 1; i >= 0; --i) {
    if (a.word[i] != b.word[i]) return a.word[i] < b.word[i] ? -1 : 1;
  }
  return 0;
}

// a := a - b, for a >= b.
void Subtract(Wide& a, const Wide& b) {
  std::uint64_t borrow = 0;
  for (int i = 0; i < a.size; ++i) {
    const std::uint64_t x = i < b.size ? b.word[i] : 0;
    const std::uint64_t d = a.word[i] - x - borrow;
    borrow = (a.word[i] < x) | ((a.word[i] == x) & borrow);
    a.word[i] = d;
  }
  while (a.size > 0 && a.word[a.size - 1] == 0) --a.size;
}

// n := n mod d (only its being zero kept, in sticky), quotient := floor(n / d);
// false where the quotient would not fit a word. One quotient word by
// Knuth's rule: with d's top bit set, the estimate from the top two words
// of n over d's top word is at most 2 too large.
bool DivideByWide(Wide& n, Wide& d, std::uint64_t& quotient) {
  const int shift = std::countl_zero(d.word[d.size - 1]);
  Scale2(d, shift);
  Scale2(n, shift);
  const int size = d.size;
  if (n.size > size + 1) return false;
  quotient = 0;
  if (n.size >= size) {
    // The quotient fits a word where n / 2^64 < d.
    Wide high = n;
    Scale2(high, -64);
    if (Compare(high, d) >= 0) return false;
    const std::uint64_t top = n.size > size ? n.word[size] : 0;
    const std::uint64_t divisor = d.word[size - 1];
    std::uint64_t rem;
    quotient = top == divisor ? ~std::uint64_t{0} : DivideWords(top, n.word[size - 1], divisor, rem);
  }
  Wide product = d;
  MultiplyBy(product, quotient);
  while (product.size > 0 && product.word[product.size - 1] == 0) --product.size;
  while (Compare(product, n) > 0) {
    Subtract(product, d);
    --quotient;
  }
  n.sticky |= Compare(product, n) != 0;
  return true;
}

// 5^0 to 5^27, the largest power of 5 in a word.
constexpr int Pow5Step = 27;
using Pow5Powers = std::array<std::uint64_t, Pow5Step + 1>;
// (A named function, not a lambda called in place: cppcheck 2.10 cannot
// parse the latter.)
constexpr Pow5Powers MakePow5Table() {
  Pow5Powers p{};
  p[0] = 1;
  for (std::size_t k = 1; k < std::tuple_size_v<Pow5Powers>; ++k) p[k] = 5 * p[k - 1];
  return p;
}
constexpr Pow5Powers Pow5Table = MakePow5Table();
// 5^min(k, 27), for k >= 1.
constexpr std::uint64_t Pow5Chunk(int k) { return Pow5Table[static_cast<std::size_t>(k < Pow5Step ? k : Pow5Step)]; }

// floor(2 * m * 2^q * 10^s), with whether it was inexact; the result must
// be below 2^128.
u128 TwiceScaled(std::uint64_t m, int q, int s, bool& inexact) {
  Wide w;
  w.word[0] = m;
  w.size = 1;
  w.sticky = false;
  // 10^s = 5^s 2^s; the products and left shifts first, so that only the
  // last steps floor (and floor(floor(x / a) / b) = floor(x / (a b))).
  if (s >= 0) {
    for (int k = s; k > 0; k -= Pow5Step) MultiplyBy(w, Pow5Chunk(k));
    Scale2(w, q + s + 1);
  } else {
    Scale2(w, q + s + 1);
    Wide divisor;
    divisor.word[0] = 1;
    divisor.size = 1;
    divisor.sticky = false;
    for (int k = -s; k > 0; k -= Pow5Step) MultiplyBy(divisor, Pow5Chunk(k));
    std::uint64_t quotient;
    // A quotient of 2^64 or more is far too large as it is.
    if (!DivideByWide(w, divisor, quotient)) return ~u128{0};
    inexact = w.sticky;
    return quotient;
  }
  inexact = w.sticky;
  return (w.size > 1 ? u128{w.word[1]} << 64 : 0) | (w.size > 0 ? w.word[0] : 0);
}

constexpr std::uint64_t Pow10_17 = 100'000'000'000'000'000;
constexpr std::uint64_t Pow10_18 = 10 * Pow10_17;

// floor(e * log10(2)) for |e| < 2^15: log10(2) * 2^32 rounded down; off by
// one at most, which the caller corrects.
constexpr int Log10Pow2(int e) { return static_cast<int>((static_cast<std::int64_t>(e) * 1292913986) >> 32); }

}  // namespace

DecimalDigits DecimalDigits18(std::uint16_t signExponent, std::uint64_t significand) {
  if (significand == 0) return {0, 0};
  const int biased = signExponent & soft_extended_detail::ExponentMask;
  // value = significand * 2^q, at least 2^top and below 2^(top + 1).
  const int q = (biased == 0 ? 1 : biased) - soft_extended_detail::ExponentBias - 63;
  const int top = q + 63 - std::countl_zero(significand);
  int power = Log10Pow2(top);
  for (;;) {
    bool inexact;
    const u128 twice = TwiceScaled(significand, q, 17 - power, inexact);
    if (twice >= 2 * u128{Pow10_18}) {
      ++power;
      continue;
    }
    if (twice < 2 * u128{Pow10_17}) {
      --power;
      continue;
    }
    auto digits = static_cast<std::uint64_t>(twice >> 1);
    // The bit below the last digit and the sticky bit round to nearest even.
    const bool half = (twice & 1) != 0;
    digits += static_cast<std::uint64_t>(half && (inexact || (digits & 1) != 0));
    if (digits == Pow10_18) return {Pow10_17, power + 1};
    return {digits, power};
  }
}

}  // namespace xt

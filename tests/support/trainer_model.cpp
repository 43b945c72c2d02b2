// The trainer's references: a rational report formatter, and the run as the
// training loop's rules give it, on the model of the network unit.
#include "tests/support/trainer_model.h"

#include <cmath>

#include "tests/support/net_model.h"

namespace {
mpz_class Pow10(unsigned long n) {
  mpz_class r;
  mpz_ui_pow_ui(r.get_mpz_t(), 10, n);
  return r;
}

mpq_class Pow10q(long n) {
  return n >= 0 ? mpq_class(Pow10(static_cast<unsigned long>(n))) : mpq_class(1, Pow10(static_cast<unsigned long>(-n)));
}

// The extended value nearest to 0.99999, never stored.
Ext DecayFactor() { return Ext(RoundToExtended(mpq_class(99999, 100000))); }

Real48 Decayed(Real48 rate, Ext decay) { return Round48(Wide(rate) * decay); }
}  // namespace

std::string ReferenceFormat(long double error) {
  if (error == 0) return "0.0000000000";
  const mpq_class v = ExactValue(error);
  // p with 10^p <= v < 10^(p+1), from an estimate made exact.
  long p = static_cast<long>(std::floor(std::log10(error)));
  while (Pow10q(p) > v) --p;
  while (Pow10q(p + 1) <= v) ++p;
  // 18 significant digits, to nearest, ties to the even digit.
  const mpq_class scaled = v * Pow10q(17 - p);
  mpz_class digits = scaled.get_num() / scaled.get_den();  // floor: scaled > 0
  const mpq_class rest = scaled - mpq_class(digits);
  const int half = cmp(rest, mpq_class(1, 2));
  if (half > 0 || (half == 0 && mpz_odd_p(digits.get_mpz_t()))) digits += 1;
  if (digits == Pow10(18)) {
    digits = Pow10(17);
    ++p;
  }
  if (p >= 36) {
    const std::string d = digits.get_str();
    std::string exponent = std::to_string(p);
    exponent.insert(0, 4 - exponent.size(), '0');
    return " " + d.substr(0, 1) + "." + d.substr(1) + "E+" + exponent;
  }
  // The value in units of 10^-10; half up when digits are dropped.
  const long shift = p - 7;
  mpz_class units;
  if (shift >= 0) {
    units = digits * Pow10(static_cast<unsigned long>(shift));
  } else {
    const mpz_class q = Pow10(static_cast<unsigned long>(-shift));
    units = (digits + q / 2) / q;
  }
  const mpz_class scale = Pow10(10);
  const mpz_class whole = units / scale;
  std::string fraction = mpz_class(units % scale).get_str();
  fraction.insert(0, 10 - fraction.size(), '0');
  return whole.get_str() + "." + fraction;
}

std::uint32_t ModelSeed(unsigned hours, unsigned minutes, unsigned seconds, unsigned hundredths) {
  return ((seconds * 256u + hundredths) << 16) | (hours * 256u + minutes);
}

std::vector<ModelLine> ModelRun(std::uint32_t state, int lines) {
  Net net{};  // zero-filled, as the program starts
  ModelInitNet(net, 2, 3, 2, 1, state);
  Real48 rate = ToReal48(1);
  const Ext decay = DecayFactor();
  const Real48 momentum = Round48(Ext(RoundToExtended(mpq_class(9, 10))));
  std::int64_t iteration = 0;  // kept far from the wrap in these runs
  std::vector<ModelLine> result;
  while (static_cast<int>(result.size()) < lines) {
    const std::uint16_t a = ModelRandom(state, 2);
    const std::uint16_t b = ModelRandom(state, 2);
    net.inputs[1] = ToReal48(a);
    net.inputs[2] = ToReal48(b);
    net.valid = false;
    const Real48 target = ToReal48(a == b ? 0 : 1);
    if (iteration % 100 == 0) {
      ModelPropagate(net);
      const long double e = Abs(Wide(net.outputs[1].output) - Wide(target)).value;
      result.push_back({"Fehler:" + ReferenceFormat(e), e});
    }
    rate = Decayed(rate, decay);
    ++iteration;
    ModelTrain(net, 1, target, rate, momentum);
  }
  return result;
}

long double ModelRate(int decays) {
  const Ext decay = DecayFactor();
  Real48 rate = ToReal48(1);
  for (int i = 0; i < decays; ++i) rate = Decayed(rate, decay);
  return Wide(rate).value;
}

// The exact references: a rational report formatter and an MPFR model of the
// training run, both written from the rules rather than from the code.
#include "tests/trainer/exact_model.h"

#include <gmpxx.h>
#include <mpfr.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {
// Replays a training run in MPFR arithmetic and writes its report lines, giving tests values to
// compare with. ModelRun puts the generator state into a Model, lets Init draw the weights, then
// loops over drawing inputs, reporting, decaying the rate and training. One generator feeds
// weights and inputs, so the order of draws decides every later number. Intermediate results are
// held at 64 bits and pass through Store wherever a value is kept, so the places where Store is
// called are part of the result. ReferenceFormat works apart from this, in exact rationals, and
// turns each error into text.
mpz_class Pow10(unsigned long n) {
  mpz_class r;
  mpz_ui_pow_ui(r.get_mpz_t(), 10, n);
  return r;
}

mpq_class Pow10q(long n) {
  return n >= 0 ? mpq_class(Pow10(static_cast<unsigned long>(n))) : mpq_class(1, Pow10(static_cast<unsigned long>(-n)));
}

// The exact value of an extended number.
mpq_class Exact(long double x) {
  // An x87 extended has 64 significand bits, so this conversion loses nothing. Zero must not come
  // here, because its exponent in MPFR is the range minimum and the shift would be enormous;
  // ReferenceFormat returns before that.
  mpfr_t t;
  mpfr_init2(t, 64);
  mpfr_set_ld(t, x, MPFR_RNDN);
  mpz_class m;
  const long k = mpfr_get_z_2exp(m.get_mpz_t(), t);
  mpfr_clear(t);
  mpq_class v = k >= 0 ? mpq_class(mpz_class(m << static_cast<unsigned long>(k)))
                       : mpq_class(m, mpz_class(1) << static_cast<unsigned long>(-k));
  // For 0.25, m is 2^63 and k is -65, so the fraction starts as 2^63 / 2^65; GMP's rational
  // operations need it reduced to 1/4.
  v.canonicalize();
  return v;
}

// An extended value: an MPFR number at 64 bits, each operation rounded to
// nearest, ties to even, as the x87 unit does at full precision.
struct Ext {
  mpfr_t v;
  Ext() {
    mpfr_init2(v, 64);
    // mpfr_init2 leaves a NaN; sums and momentum steps rely on a new Ext being zero.
    mpfr_set_zero(v, 1);
  }
  explicit Ext(long n) {
    mpfr_init2(v, 64);
    mpfr_set_si(v, n, MPFR_RNDN);
  }
  // Each Ext owns its limbs. A memberwise copy would share them, and both destructors would clear
  // the same memory.
  Ext(const Ext& o) {
    mpfr_init2(v, 64);
    mpfr_set(v, o.v, MPFR_RNDN);
  }
  Ext& operator=(const Ext& o) {
    mpfr_set(v, o.v, MPFR_RNDN);
    return *this;
  }
  ~Ext() { mpfr_clear(v); }
};

Ext operator+(const Ext& a, const Ext& b) {
  Ext r;
  mpfr_add(r.v, a.v, b.v, MPFR_RNDN);
  return r;
}
Ext operator-(const Ext& a, const Ext& b) {
  Ext r;
  mpfr_sub(r.v, a.v, b.v, MPFR_RNDN);
  return r;
}
Ext operator*(const Ext& a, const Ext& b) {
  Ext r;
  mpfr_mul(r.v, a.v, b.v, MPFR_RNDN);
  return r;
}
Ext operator/(const Ext& a, const Ext& b) {
  Ext r;
  mpfr_div(r.v, a.v, b.v, MPFR_RNDN);
  return r;
}

// Storing into the 6-byte real: zero below 2^-128 (judged before rounding),
// otherwise the top 40 significand bits plus the first dropped one.
Ext Store(const Ext& x) {
  // The exponent of a zero is undefined in MPFR, so zero leaves before the range test.
  if (mpfr_zero_p(x.v)) return Ext();
  // x = m * 2^exp with 1/2 <= |m| < 1, so |x| < 2^-128 exactly when exp <= -128.
  if (mpfr_get_exp(x.v) <= -128) return Ext();
  mpz_class m;
  const long k = mpfr_get_z_2exp(m.get_mpz_t(), x.v);  // |m| has 64 bits
  const bool negative = m < 0;
  mpz_class a = abs(m);
  // Works on the magnitude, so a tie moves away from zero for either sign: 2^63 + 2^23 gives 2^39
  // with the dropped bit set, hence 2^39 + 1.
  mpz_class top = a >> 24;
  if (mpz_tstbit(a.get_mpz_t(), 23)) top += 1;
  Ext r;
  mpfr_set_z_2exp(r.v, top.get_mpz_t(), k + 24, MPFR_RNDN);  // at most 41 bits: exact
  if (negative) mpfr_neg(r.v, r.v, MPFR_RNDN);
  // Tested after rounding, since a carry can lift a value just below 2^127 to 2^127, which has
  // exponent 128 here.
  if (mpfr_get_exp(r.v) > 127) throw std::runtime_error("model: value beyond the stored range");
  return r;
}

// exp(x) = 2^RN(|x| * RN(log2 e)), correctly rounded, its reciprocal for x < 0.
Ext ModelExp(const Ext& x) {
  static const Ext log2e = [] {
    mpfr_t ln2;
    mpfr_init2(ln2, 256);
    mpfr_const_log2(ln2, MPFR_RNDN);
    // 1 / ln 2 is log2 e. The 256-bit working precision keeps its own error far below the final
    // rounding to 64 bits.
    mpfr_ui_div(ln2, 1, ln2, MPFR_RNDN);
    Ext l;
    mpfr_set(l.v, ln2, MPFR_RNDN);
    mpfr_clear(ln2);
    return l;
  }();
  Ext magnitude;
  mpfr_abs(magnitude.v, x.v, MPFR_RNDN);
  const Ext y = magnitude * log2e;
  // MPFR's exponent range is far wider than the extended type's, so the limit 2^16384 has to be
  // enforced by hand.
  if (mpfr_cmp_ui(y.v, 16384) >= 0) throw std::runtime_error("model: exponential out of range");
  Ext p;
  mpfr_exp2(p.v, y.v, MPFR_RNDN);
  // The reciprocal adds a second rounding, so exp(-1) here may differ from the correctly rounded
  // value.
  return mpfr_sgn(x.v) < 0 ? Ext(1) / p : p;
}

Ext Logistic(const Ext& sum) {
  Ext minus;
  mpfr_neg(minus.v, sum.v, MPFR_RNDN);
  return Ext(1) / (ModelExp(minus) + Ext(1));
}

struct ModelNeuron {
  Ext weight[4];  // 1-based; at most 3 incoming weights in this shape
  Ext step[4];
  Ext output, sum, bias, biasStep, delta;
};

// The trainer's 2-3-3-1 network and variables.
struct Model {
  std::uint32_t state;
  Ext inputs[3];
  ModelNeuron hidden[4][3];  // [neuron][layer], 1-based
  ModelNeuron out;
  // True while the outputs belong to the current inputs and weights; Train runs Forward when it is
  // false.
  bool valid = false;
  Ext rate;
  std::int64_t iteration = 0;  // kept small in these runs

  unsigned Draw(unsigned n) {
    // Unsigned wrap-around supplies the reduction modulo 2^32.
    state = state * 134775813u + 1u;
    // Scales the state to 0..n-1 by taking the high half of the product; with n = 2 this is the
    // top bit.
    return static_cast<unsigned>((static_cast<std::uint64_t>(state) * n) >> 32);
  }
  // Draws 0..1999 become -1 to 0.999; 1500 gives 0.5.
  Ext RandomWeight() { return Store(Ext(Draw(2000)) / Ext(1000) - Ext(1)); }

  void Init() {
    // Neurons are the outer loop and layers the inner one, with each bias drawn after its weights.
    // Swapping the loops would hand the same 25 draws to other weights.
    for (int n = 1; n <= 3; ++n)
      for (int l = 1; l <= 2; ++l) {
        ModelNeuron& h = hidden[n][l];
        const int w = l == 1 ? 2 : 3;
        for (int k = 1; k <= w; ++k) h.weight[k] = RandomWeight();
        h.bias = RandomWeight();
      }
    for (int k = 1; k <= 3; ++k) out.weight[k] = RandomWeight();
    out.bias = RandomWeight();
    rate = Ext(1);
  }

  Ext Incoming(int layer, int k) const { return layer == 1 ? inputs[k] : hidden[k][layer - 1].output; }

  void Forward() {
    for (int l = 1; l <= 2; ++l)
      for (int n = 1; n <= 3; ++n) {
        ModelNeuron& h = hidden[n][l];
        h.sum = Ext();
        // The product stays at 64 bits but the running sum is stored after each term, so the order
        // of the terms affects the last bits.
        for (int k = 1; k <= (l == 1 ? 2 : 3); ++k) h.sum = Store(h.sum + h.weight[k] * Incoming(l, k));
        h.sum = Store(h.sum + h.bias);
        h.output = Store(Logistic(h.sum));
      }
    out.sum = Ext();
    for (int k = 1; k <= 3; ++k) out.sum = Store(out.sum + out.weight[k] * hidden[k][2].output);
    out.sum = Store(out.sum + out.bias);
    // The output neuron is linear: its sum is the output, without Logistic.
    out.output = out.sum;
    valid = true;
  }

  static void Update(ModelNeuron& n, int count, const Ext* x, const Ext& r, const Ext& mu) {
    for (int k = 1; k <= count; ++k) {
      // The new step uses the old one and is stored before the weight uses it. The bias below
      // follows the same rule with an input of 1.
      n.step[k] = Store(mu * n.step[k] + n.delta * x[k]);
      n.weight[k] = Store(n.weight[k] + r * n.step[k]);
    }
    n.biasStep = Store(mu * n.biasStep + n.delta);
    n.bias = Store(n.bias + r * n.biasStep);
  }

  void Train(const Ext& target, const Ext& mu) {
    if (!valid) Forward();
    {
      Ext minus;
      mpfr_neg(minus.v, out.sum.v, MPFR_RNDN);
      const Ext e = ModelExp(minus);
      // The delta is the error times the logistic's slope at the sum, although the output itself
      // is linear. With sum 0 and target 1, e is 1, q and r are 0.5, and delta is 0.25.
      const Ext q = (target - out.output) / (e + Ext(1));
      const Ext r = Ext(1) - Ext(1) / (e + Ext(1));
      out.delta = Store(q * r);
    }
    // Layer 2 comes first because layer 1 sums its deltas. All deltas are finished before any
    // weight changes, so they see the weights of the forward pass.
    for (int l = 2; l >= 1; --l)
      for (int i = 1; i <= 3; ++i) {
        Ext s;
        if (l == 2) s = Store(s + out.weight[i] * out.delta);
        else
          for (int m = 1; m <= 3; ++m) s = Store(s + hidden[m][2].weight[i] * hidden[m][2].delta);
        // Recomputed from the sum at 64 bits; the stored output has already lost the low bits.
        const Ext g = Logistic(hidden[i][l].sum);
        hidden[i][l].delta = Store((g * (Ext(1) - g)) * s);
      }
    for (int l = 1; l <= 2; ++l)
      for (int i = 1; i <= 3; ++i) {
        Ext x[4];
        for (int k = 1; k <= 3; ++k) x[k] = l == 1 ? (k <= 2 ? inputs[k] : Ext()) : hidden[k][1].output;
        Update(hidden[i][l], l == 1 ? 2 : 3, x, rate, mu);
      }
    Ext x[4];
    for (int k = 1; k <= 3; ++k) x[k] = hidden[k][2].output;
    Update(out, 3, x, rate, mu);
    // The weights have moved, so the outputs are stale.
    valid = false;
  }
};

Ext DecayFactor() {
  Ext d;
  mpfr_set_str(d.v, "0.99999", 10, MPFR_RNDN);
  return d;
}
}  // namespace

std::string ReferenceFormat(long double error) {
  if (error == 0) return "0.0000000000";
  const mpq_class v = Exact(error);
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
  // Rounding up eighteen nines gives 10^18, which is 19 digits; it becomes 10^17 with the next
  // exponent.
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
    // Adding half the divisor before the floor rounds half up. For 0.25, p is -1, digits 25 *
    // 10^16 and q 10^8, so units is 2500000000.
    units = (digits + q / 2) / q;
  }
  const mpz_class scale = Pow10(10);
  const mpz_class whole = units / scale;
  std::string fraction = mpz_class(units % scale).get_str();
  // Restores leading zeros lost in the integer: 1 unit becomes "0000000001".
  fraction.insert(0, 10 - fraction.size(), '0');
  return whole.get_str() + "." + fraction;
}

std::uint32_t ModelSeed(unsigned hours, unsigned minutes, unsigned seconds, unsigned hundredths) {
  // For 10:20:30.40 the high word is 0x1E28 and the low word 0x0A14, giving 0x1E280A14.
  return ((seconds * 256u + hundredths) << 16) | (hours * 256u + minutes);
}

std::vector<ModelLine> ModelRun(std::uint32_t state, int lines) {
  Model model;
  model.state = state;
  model.Init();
  const Ext decay = DecayFactor();
  Ext mu;  // the stored real nearest to 0.9
  mpfr_set_str(mu.v, "0.9", 10, MPFR_RNDN);
  mu = Store(mu);
  std::vector<ModelLine> result;
  while (static_cast<int>(result.size()) < lines) {
    const unsigned a = model.Draw(2);
    const unsigned b = model.Draw(2);
    model.inputs[1] = Ext(a);
    model.inputs[2] = Ext(b);
    model.valid = false;
    const Ext target(a == b ? 0 : 1);
    // The report precedes this iteration's training, so the first line shows the untrained
    // network. Forward sets valid, and Train then reuses its outputs.
    if (model.iteration % 100 == 0) {
      model.Forward();
      Ext error = model.out.output - target;
      mpfr_abs(error.v, error.v, MPFR_RNDN);
      const long double e = mpfr_get_ld(error.v, MPFR_RNDN);
      result.push_back({"Fehler:" + ReferenceFormat(e), e});
    }
    // Decays before training, so the first step already uses the stored 0.99999.
    model.rate = Store(model.rate * decay);
    ++model.iteration;
    model.Train(target, mu);
  }
  return result;
}

std::string Hex(long double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%La", x);
  return text;
}

long double ModelRate(int decays) {
  const Ext decay = DecayFactor();
  Ext rate(1);
  // Storing after every factor accumulates rounding as the training loop does, which a single
  // power would not.
  for (int i = 0; i < decays; ++i) rate = Store(rate * decay);
  return mpfr_get_ld(rate.v, MPFR_RNDN);
}

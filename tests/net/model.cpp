// The exact model of the network unit's arithmetic: MPFR at 64 bits for the
// extended format, integer bit work for the 6-byte real, and the forward
// pass and training step as the record's rules give them.
#include "model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {
// Recomputes propagation and training slowly, one rounding at a time, so that tests can compare
// whole records byte for byte. Wide lifts a stored real to Ext, the operators round each result to
// 64 bits, and Round48 brings it back to six bytes wherever the model stores a value.
// ModelPropagate fills sums and outputs and sets valid; ModelTrain runs it first when valid is
// false, then forms the deltas from the top layer down, and only then changes weights. RecordDiff
// reports differences as text, empty when the records agree.
constexpr mpfr_prec_t ExtendedBits = 64;
constexpr std::uint64_t Hidden40 = std::uint64_t{1} << 39;  // the implicit bit

// log2(e) nearest in extended, from a much wider quotient.
const Ext& Log2E() {
  static const Ext value = [] {
    mpfr_t ln2;
    mpfr_init2(ln2, 256);
    // Despite its name, mpfr_const_log2 gives the natural logarithm of 2, so its reciprocal is
    // log2(e).
    mpfr_const_log2(ln2, MPFR_RNDN);
    mpfr_ui_div(ln2, 1, ln2, MPFR_RNDN);
    Ext e;
    mpfr_set(e.v, ln2, MPFR_RNDN);
    mpfr_clear(ln2);
    return e;
  }();
  return value;
}
}  // namespace

// mpfr_init2 leaves a NaN, so zero is set explicitly; Wide returns this value for a stored zero.
Ext::Ext() { mpfr_init2(v, ExtendedBits), mpfr_set_zero(v, 1); }
Ext::Ext(long n) { mpfr_init2(v, ExtendedBits), mpfr_set_si(v, n, MPFR_RNDN); }
Ext::Ext(const Ext& other) { mpfr_init2(v, ExtendedBits), mpfr_set(v, other.v, MPFR_RNDN); }
// Both sides have the same precision, so the copy is exact and the existing storage is reused.
Ext& Ext::operator=(const Ext& other) {
  mpfr_set(v, other.v, MPFR_RNDN);
  return *this;
}
Ext::~Ext() { mpfr_clear(v); }

// Each operator rounds once, to nearest with ties to even, so the grouping of a formula built from
// them is part of its result.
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
Ext operator-(const Ext& a) {
  Ext r;
  mpfr_neg(r.v, a.v, MPFR_RNDN);
  return r;
}

// Byte 0 is the exponent, bytes 1 to 5 the fraction from its low end, and the top bit of byte 5
// the sign. Exponent 0 means zero whatever the other bytes hold. For 1.0 the exponent is 129 and
// the fraction 0: 2^39 * 2^(129 - 168) = 1.
Ext Wide(Real48 r) {
  Ext x;
  const int exponent = r.bytes[0];
  if (exponent == 0) return x;
  std::uint64_t fraction = r.bytes[5] & 0x7Fu;
  for (int i = 4; i >= 1; --i) fraction = fraction << 8 | r.bytes[i];
  // (2^39 + f) * 2^(e - 129 - 39), both parts exact in 64 bits.
  mpfr_set_ui(x.v, Hidden40 + fraction, MPFR_RNDN);
  mpfr_mul_2si(x.v, x.v, exponent - 129 - 39, MPFR_RNDN);
  if (r.bytes[5] & 0x80u) mpfr_neg(x.v, x.v, MPFR_RNDN);
  return x;
}

// Halves round away from zero, not to even. For 1 + 2^-40 the significand is 2^63 + 2^23, so kept
// is 2^39 + 1 and the result is 1 + 2^-39.
Real48 Round48(const Ext& x) {
  Real48 r{};
  if (mpfr_zero_p(x.v)) return r;
  // |x| = 1.m * 2^u.
  long u = mpfr_get_exp(x.v) - 1;
  // A value just under 2^-128 becomes zero even though rounding would have carried it up to
  // 2^-128.
  if (u < -128) return r;  // on the exponent, before any rounding
  // The 64-bit significand as an integer in [2^63, 2^64).
  mpfr_t s;
  mpfr_init2(s, ExtendedBits);
  mpfr_abs(s, x.v, MPFR_RNDN);
  mpfr_mul_2si(s, s, 63 - u, MPFR_RNDN);
  const std::uint64_t significand = mpfr_get_ui(s, MPFR_RNDN);
  mpfr_clear(s);
  // Top 40 bits plus the first dropped bit; the bits below are ignored.
  std::uint64_t kept = (significand >> 24) + ((significand >> 23) & 1u);
  // A significand of all ones rounds up to 2^40, one bit too wide; halving it and raising the
  // exponent keeps the value.
  if (kept == Hidden40 << 1) kept = Hidden40, ++u;
  const long exponent = u + 129;
  // Tested after the carry, so a value that only rounding lifts to 2^127 also aborts.
  if (exponent > 255) {
    std::fprintf(stderr, "model: narrowing overflow\n");
    std::abort();
  }
  const std::uint64_t fraction = kept - Hidden40;
  r.bytes[0] = static_cast<std::uint8_t>(exponent);
  for (int i = 1; i <= 5; ++i) r.bytes[i] = static_cast<std::uint8_t>(fraction >> (8 * (i - 1)));
  // Taking away the implicit bit left the top bit of byte 5 clear for the sign.
  if (mpfr_sgn(x.v) < 0) r.bytes[5] |= 0x80u;
  return r;
}

// A double's 53 bits fit in an Ext exactly, so the only rounding is Round48's.
Real48 ToReal48(double d) {
  Ext x;
  mpfr_set_d(x.v, d, MPFR_RNDN);
  return Round48(x);
}

// Forms 2^(|x| log2(e)) and inverts it for negative x. The product is rounded before the power is
// taken, and the inversion rounds again, so the last bits can differ from a correctly rounded e^x.
Ext ExpModel(const Ext& x) {
  Ext magnitude;
  mpfr_abs(magnitude.v, x.v, MPFR_RNDN);
  const Ext y = magnitude * Log2E();
  Ext p;
  mpfr_exp2(p.v, y.v, MPFR_RNDN);
  return mpfr_sgn(x.v) < 0 ? Ext(1) / p : p;
}

namespace {
// sum := 0, sum := sum + weight[k] * x(k) for each weight, sum := sum + bias.
template <class Incoming>
void ModelSum(Neuron& neuron, std::uint16_t count, Incoming x) {
  neuron.sum = Real48{};
  for (std::uint32_t k = 1; k <= count; ++k)
    neuron.sum = Round48(Wide(neuron.sum) + Wide(neuron.weight[k]) * Wide(x(k)));
  // With a count of 0 this leaves the bias alone as the sum.
  neuron.sum = Round48(Wide(neuron.sum) + Wide(neuron.bias));
}

template <class Incoming>
void ModelUpdate(Neuron& neuron, std::uint16_t count, Incoming x, const Ext& rate, const Ext& momentum) {
  const Ext d = Wide(neuron.delta);
  for (std::uint32_t k = 1; k <= count; ++k) {
    // The new step is stored, and so rounded, before the weight uses it. With momentum 0.5, old
    // step 2, d 1 and input 3 the step becomes 4; a rate of 0.25 then adds 1 to the weight.
    neuron.step[k] = Round48(momentum * Wide(neuron.step[k]) + d * Wide(x(k)));
    neuron.weight[k] = Round48(Wide(neuron.weight[k]) + rate * Wide(neuron.step[k]));
  }
  // The bias moves like a weight whose input is always 1.
  neuron.biasStep = Round48(momentum * Wide(neuron.biasStep) + d);
  neuron.bias = Round48(Wide(neuron.bias) + rate * Wide(neuron.biasStep));
}
}  // namespace

void ModelPropagate(Net& net) {
  for (std::uint32_t l = 1; l <= net.layerCount; ++l)
    for (std::uint32_t n = 1; n <= net.neuronCount; ++n) {
      Neuron& neuron = net.hidden[n][l];
      if (l == 1)
        ModelSum(neuron, net.inputCount, [&](std::uint32_t k) { return net.inputs[k]; });
      else
        ModelSum(neuron, net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][l - 1].output; });
      // A sum of 0 gives 1 / (1 + 1) = 0.5. Dividing e^s by e^s + 1 instead can round to another
      // stored value.
      neuron.output = Round48(Ext(1) / (ExpModel(-Wide(neuron.sum)) + Ext(1)));
    }
  for (std::uint32_t o = 1; o <= net.outputCount; ++o) {
    Neuron& neuron = net.outputs[o];
    ModelSum(neuron, net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][net.layerCount].output; });
    neuron.output = neuron.sum;
  }
  net.valid = true;
}

void ModelTrain(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum) {
  if (!net.valid) ModelPropagate(net);
  // Only the trained output gets a delta below, so the others add nothing to the hidden layers'
  // error sums.
  for (std::uint32_t m = 1; m <= net.outputCount; ++m) net.outputs[m].delta = Real48{};

  Neuron& trained = net.outputs[index];
  const Ext e = ExpModel(-Wide(trained.sum));
  // q * r is (target - output) * g * (1 - g), with g the logistic of the sum, although the output
  // itself is the plain sum. For sum 0 and target 1 it is 0.5 * 0.5 = 0.25.
  const Ext q = (Wide(target) - Wide(trained.output)) / (e + Ext(1));
  const Ext r = Ext(1) - Ext(1) / (e + Ext(1));
  trained.delta = Round48(q * r);

  const std::uint16_t top = net.layerCount;
  // Each layer needs the deltas of the one above, and the weights as they were before this step,
  // so no weight changes until this loop has ended.
  for (std::uint32_t l = top; l >= 1; --l)
    for (std::uint32_t i = 1; i <= net.neuronCount; ++i) {
      Real48 s{};
      if (l == top) {
        for (std::uint32_t m = 1; m <= net.outputCount; ++m)
          s = Round48(Wide(s) + Wide(net.outputs[m].weight[i]) * Wide(net.outputs[m].delta));
      } else {
        for (std::uint32_t m = 1; m <= net.neuronCount; ++m)
          s = Round48(Wide(s) + Wide(net.hidden[m][l + 1].weight[i]) * Wide(net.hidden[m][l + 1].delta));
      }
      Neuron& neuron = net.hidden[i][l];
      // g is formed again from the sum because the stored output has already lost its extended
      // bits.
      const Ext g = Ext(1) / (ExpModel(-Wide(neuron.sum)) + Ext(1));
      neuron.delta = Round48(g * (Ext(1) - g) * Wide(s));
    }

  const Ext rateX = Wide(rate);
  const Ext momentumX = Wide(momentum);
  for (std::uint32_t l = 1; l <= top; ++l)
    for (std::uint32_t i = 1; i <= net.neuronCount; ++i) {
      if (l == 1)
        ModelUpdate(net.hidden[i][l], net.inputCount, [&](std::uint32_t k) { return net.inputs[k]; }, rateX,
                    momentumX);
      else
        ModelUpdate(net.hidden[i][l], net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][l - 1].output; },
                    rateX, momentumX);
    }
  // Outputs other than the trained one are updated too: their delta is 0, but momentum still
  // carries their old steps into the weights.
  for (std::uint32_t m = 1; m <= net.outputCount; ++m)
    ModelUpdate(net.outputs[m], net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][top].output; }, rateX,
                momentumX);
  // The stored outputs no longer match the changed weights, so the next use must propagate again.
  net.valid = false;
}

std::string Hex(Real48 r) {
  char text[64];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X %02X %02X (%.17g)", r.bytes[0], r.bytes[1], r.bytes[2],
                r.bytes[3], r.bytes[4], r.bytes[5], mpfr_get_d(Wide(r).v, MPFR_RNDN));
  return text;
}

void PrintTo(const Real48& r, std::ostream* os) { *os << Hex(r); }

namespace {
// Bytes are compared, not values: two zeros with different fraction bytes count as different.
void Compare(std::ostringstream& out, const std::string& name, Real48 a, Real48 b) {
  if (std::memcmp(a.bytes, b.bytes, sizeof a.bytes) != 0)
    out << name << ": " << Hex(a) << " expected " << Hex(b) << "\n";
}

// Runs over the full capacity, not the counts in use, so a write outside the active network is
// reported.
void CompareNeuron(std::ostringstream& out, const std::string& name, const Neuron& a, const Neuron& b) {
  for (std::uint32_t k = 1; k <= MaxWeights; ++k) {
    Compare(out, name + ".weight[" + std::to_string(k) + "]", a.weight[k], b.weight[k]);
    Compare(out, name + ".step[" + std::to_string(k) + "]", a.step[k], b.step[k]);
  }
  Compare(out, name + ".output", a.output, b.output);
  Compare(out, name + ".sum", a.sum, b.sum);
  Compare(out, name + ".bias", a.bias, b.bias);
  Compare(out, name + ".biasStep", a.biasStep, b.biasStep);
  Compare(out, name + ".delta", a.delta, b.delta);
}

void CompareCount(std::ostringstream& out, const char* name, unsigned a, unsigned b) {
  if (a != b) out << name << ": " << a << " expected " << b << "\n";
}
}  // namespace

std::string RecordDiff(const Net& actual, const Net& expected) {
  std::ostringstream out;
  for (std::uint32_t k = 1; k <= MaxInputs; ++k)
    Compare(out, "inputs[" + std::to_string(k) + "]", actual.inputs[k], expected.inputs[k]);
  for (std::uint32_t n = 1; n <= MaxNeurons; ++n)
    for (std::uint32_t l = 1; l <= MaxLayers; ++l)
      CompareNeuron(out, "hidden[" + std::to_string(n) + "," + std::to_string(l) + "]", actual.hidden[n][l],
                    expected.hidden[n][l]);
  for (std::uint32_t o = 1; o <= MaxOutputs; ++o)
    CompareNeuron(out, "outputs[" + std::to_string(o) + "]", actual.outputs[o], expected.outputs[o]);
  CompareCount(out, "inputCount", actual.inputCount, expected.inputCount);
  CompareCount(out, "neuronCount", actual.neuronCount, expected.neuronCount);
  CompareCount(out, "layerCount", actual.layerCount, expected.layerCount);
  CompareCount(out, "outputCount", actual.outputCount, expected.outputCount);
  // The byte itself, so that a stray value other than 0 or 1 shows.
  unsigned char a, b;
  std::memcpy(&a, &actual.valid, 1);
  std::memcpy(&b, &expected.valid, 1);
  CompareCount(out, "valid", a, b);
  return out.str();
}

void Scribble(Net& net) {
  auto* bytes = reinterpret_cast<unsigned char*>(&net);
  // 151 is odd, so the pattern repeats only after 256 bytes and neighbouring bytes differ.
  for (std::size_t i = 0; i < sizeof net; ++i) bytes[i] = static_cast<unsigned char>(i * 151 + 7);
  // The pattern may leave a byte that is no proper bool, so valid is set last.
  net.valid = true;
}

void RandomNet(Net& net, std::uint16_t inputCount, std::uint16_t neuronCount, std::uint16_t layerCount,
               std::uint16_t outputCount, std::uint32_t state) {
  Scribble(net);
  SetRandomState(state);
  InitNet(net, inputCount, neuronCount, layerCount, outputCount);
  // The inputs continue the sequence InitNet drew from, so one state fixes the whole network.
  for (std::uint32_t k = 1; k <= inputCount; ++k) net.inputs[k] = ToReal48((Random(2001) - 1000) / 400.0);
}

// The address is matched by its form alone, four hexadecimal digits on each side of the colon.
std::string FatalReport(int code) {
  return "Runtime error " + std::to_string(code) + " at [0-9A-F]{4}:[0-9A-F]{4}\\.";
}

// The optimised forward pass and training step against a straightforward
// one, bit for bit: the plain loops over the record, every value widened from
// its six bytes and narrowed back by the shared reference's integer rule.
// Covers the trainer's loop over many passes, random shapes and records, the
// two shape views of the 2-3-3-1 network, the narrowing helpers the pass
// uses, and that a pass allocates nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "net/pass.h"
#include "tests/support/reference.h"
#include "trainer/trainer.h"

// Counts allocations, so a test can see that passes make none.
namespace {
std::size_t allocations = 0;
}
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// --- The straightforward pass ----------------------------------------------

long double W(Real48 r) { return RefWidenFast(r); }
Real48 N(long double v) {
  const std::optional<Real48> r = RefNarrowFast(v);
  if (!r) {
    // The records below stay far from the range's end; getting here is a fault of the fixture.
    std::fprintf(stderr, "reference narrowing out of range: %s\n", Hex(v).c_str());
    std::abort();
  }
  return *r;
}

template <class Incoming>
Real48 RefWeightedSum(const Neuron& neuron, std::uint16_t count, Incoming incoming) {
  Real48 sum{};
  for (std::uint32_t k = 1; k <= count; ++k) sum = N(W(sum) + W(neuron.weight[k]) * W(incoming(k)));
  return N(W(sum) + W(neuron.bias));
}

void RefPropagate(Net& net) {
  for (std::uint32_t l = 1; l <= net.layerCount; ++l)
    for (std::uint32_t n = 1; n <= net.neuronCount; ++n) {
      Neuron& neuron = net.hidden[n][l];
      if (l == 1)
        neuron.sum = RefWeightedSum(neuron, net.inputCount, [&](std::uint32_t k) { return net.inputs[k]; });
      else
        neuron.sum =
            RefWeightedSum(neuron, net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][l - 1].output; });
      neuron.output = N(1.0L / (Exp(-W(neuron.sum)) + 1.0L));
    }
  for (std::uint32_t o = 1; o <= net.outputCount; ++o) {
    Neuron& neuron = net.outputs[o];
    neuron.sum =
        RefWeightedSum(neuron, net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][net.layerCount].output; });
    neuron.output = neuron.sum;
  }
  net.valid = true;
}

template <class Incoming>
void RefUpdate(Neuron& neuron, std::uint16_t count, Incoming incoming, long double rate, long double momentum) {
  const long double d = W(neuron.delta);
  for (std::uint32_t k = 1; k <= count; ++k) {
    neuron.step[k] = N(momentum * W(neuron.step[k]) + d * W(incoming(k)));
    neuron.weight[k] = N(W(neuron.weight[k]) + rate * W(neuron.step[k]));
  }
  neuron.biasStep = N(momentum * W(neuron.biasStep) + d);
  neuron.bias = N(W(neuron.bias) + rate * W(neuron.biasStep));
}

void RefTrain(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum) {
  if (!net.valid) RefPropagate(net);
  for (std::uint32_t m = 1; m <= net.outputCount; ++m) net.outputs[m].delta = Real48{};
  {
    Neuron& trained = net.outputs[index];
    const long double e = Exp(-W(trained.sum));
    const long double q = (W(target) - W(trained.output)) / (e + 1.0L);
    const long double r = 1.0L - 1.0L / (e + 1.0L);
    trained.delta = N(q * r);
  }
  const std::uint16_t top = net.layerCount;
  for (std::uint32_t l = top; l >= 1; --l)
    for (std::uint32_t i = 1; i <= net.neuronCount; ++i) {
      Real48 s{};
      if (l == top)
        for (std::uint32_t m = 1; m <= net.outputCount; ++m)
          s = N(W(s) + W(net.outputs[m].weight[i]) * W(net.outputs[m].delta));
      else
        for (std::uint32_t m = 1; m <= net.neuronCount; ++m)
          s = N(W(s) + W(net.hidden[m][l + 1].weight[i]) * W(net.hidden[m][l + 1].delta));
      Neuron& neuron = net.hidden[i][l];
      const long double g = 1.0L / (Exp(-W(neuron.sum)) + 1.0L);
      neuron.delta = N((g * (1.0L - g)) * W(s));
    }
  const long double r = W(rate), mu = W(momentum);
  for (std::uint32_t l = 1; l <= top; ++l)
    for (std::uint32_t i = 1; i <= net.neuronCount; ++i) {
      if (l == 1)
        RefUpdate(net.hidden[i][l], net.inputCount, [&](std::uint32_t k) { return net.inputs[k]; }, r, mu);
      else
        RefUpdate(net.hidden[i][l], net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][l - 1].output; },
                  r, mu);
    }
  for (std::uint32_t m = 1; m <= net.outputCount; ++m)
    RefUpdate(net.outputs[m], net.neuronCount, [&](std::uint32_t k) { return net.hidden[k][top].output; }, r, mu);
  net.valid = false;
}

// The loop's pass written out from its rules, on the straightforward pass.
struct RefTrainer {
  Net net;
  std::uint8_t inputA, inputB;
  Real48 rate;
  std::int32_t iteration;
};

Real48 Bit(int b) { return N(b); }

void RefTrainingPass(RefTrainer& t, long double& reported) {
  t.inputA = static_cast<std::uint8_t>(Random(2));
  t.inputB = static_cast<std::uint8_t>(Random(2));
  t.net.inputs[1] = Bit(t.inputA);
  t.net.inputs[2] = Bit(t.inputB);
  t.net.valid = false;
  const Real48 target = Bit(t.inputA != t.inputB);
  if (t.iteration % 100 == 0) {
    RefPropagate(t.net);
    const long double difference = W(t.net.outputs[1].output) - W(target);
    reported = difference < 0 ? -difference : difference;
  }
  t.rate = N(W(t.rate) * 0.99999L);
  t.iteration = static_cast<std::int32_t>(static_cast<std::uint32_t>(t.iteration) + 1u);
  RefTrain(t.net, 1, target, t.rate, Momentum);
}

// --- Comparing records -----------------------------------------------------

// The record's bytes up to and including valid; the padding after it is never written.
constexpr std::size_t RecordBytes = offsetof(Net, valid) + 1;

// Where two records first differ, as a field name and both values in hex.
std::string FirstDifference(const Net& got, const Net& want) {
  const auto* a = reinterpret_cast<const unsigned char*>(&got);
  const auto* b = reinterpret_cast<const unsigned char*>(&want);
  std::size_t at = 0;
  while (at < RecordBytes && a[at] == b[at]) ++at;
  if (at == RecordBytes) return "";
  char where[96];
  const std::size_t hidden = offsetof(Net, hidden), outputs = offsetof(Net, outputs);
  std::size_t neuronStart = 0;
  if (at < hidden) {
    std::snprintf(where, sizeof where, "inputs[%zu]", at / 6 + 1);
    neuronStart = at / 6 * 6;
  } else if (at < outputs) {
    const std::size_t i = (at - hidden) / sizeof(Neuron);
    std::snprintf(where, sizeof where, "hidden[%zu][%zu] byte %zu", i / MaxLayers + 1, i % MaxLayers + 1,
                  (at - hidden) % sizeof(Neuron));
    neuronStart = hidden + i * sizeof(Neuron);
  } else if (at < offsetof(Net, inputCount)) {
    const std::size_t i = (at - outputs) / sizeof(Neuron);
    std::snprintf(where, sizeof where, "outputs[%zu] byte %zu", i + 1, (at - outputs) % sizeof(Neuron));
    neuronStart = outputs + i * sizeof(Neuron);
  } else {
    std::snprintf(where, sizeof where, "counts/valid byte %zu", at);
    return std::string(where) + ": got " + std::to_string(a[at]) + ", want " + std::to_string(b[at]);
  }
  // The stored real holding the first differing byte, both ways.
  const std::size_t field = at < hidden ? neuronStart : neuronStart + (at - neuronStart) / 6 * 6;
  Real48 x, y;
  std::memcpy(&x, a + field, 6);
  std::memcpy(&y, b + field, 6);
  return std::string(where) + ": got " + Hex(x) + ", want " + Hex(y);
}

bool SameRecord(const Net& a, const Net& b) { return std::memcmp(&a, &b, RecordBytes) == 0; }

struct NullConsole {
  void Write(const char*, std::size_t) {}
  void LineEnd() {}
};

// Records the reported error, to compare it with the reference's.
struct ErrorConsole {
  long double error = -1;
  void Write(const char*, std::size_t) {}
  void LineEnd() {}
  void Observe(const ReportRecord& r) { error = r.error; }
};

// --- The trainer's loop ----------------------------------------------------

TEST(PassEquivalence, TrainerLoopMatchesTheStraightforwardPassForManyPasses) {
  // A few seeds, each run long enough for the rate to fall well below 1 and
  // the weights to settle; every pass's record is compared.
  constexpr std::uint32_t seeds[] = {0, 1, 0x12345678, 0xDEADBEEF};
  constexpr int passes = 25'000;
  static Trainer t;
  static RefTrainer ref;
  for (const std::uint32_t seed : seeds) {
    t = Trainer{};
    ref = RefTrainer{};
    SetRandomState(seed);
    StartTrainer(t);
    SetRandomState(seed);
    InitNet(ref.net, 2, 3, 2, 1);
    ref.rate = Bit(1);
    ASSERT_TRUE(SameRecord(t.net, ref.net)) << FirstDifference(t.net, ref.net);
    ErrorConsole console;
    for (int pass = 0; pass < passes; ++pass) {
      const std::uint32_t state = GetRandomState();
      long double reported = -1;
      console.error = -1;
      TrainingPass(t, console);
      const std::uint32_t after = GetRandomState();
      SetRandomState(state);
      RefTrainingPass(ref, reported);
      ASSERT_EQ(after, GetRandomState());
      ASSERT_TRUE(SameRecord(t.net, ref.net))
          << "seed " << seed << ", pass " << pass << ": " << FirstDifference(t.net, ref.net);
      ASSERT_EQ(Hex(t.rate), Hex(ref.rate)) << "seed " << seed << ", pass " << pass;
      ASSERT_EQ(t.iteration, ref.iteration);
      ASSERT_EQ(Hex(console.error), Hex(reported)) << "seed " << seed << ", pass " << pass;
    }
  }
}

// --- Random shapes and records ---------------------------------------------

// A random stored real: mostly of moderate size, sometimes tiny (so products
// fall below the smallest stored value), sometimes zero or exactly 1.
Real48 RandomReal(std::mt19937_64& rng, int maxExponent) {
  const std::uint64_t bits = rng();
  Real48 r;
  switch (bits % 16) {
    case 0: return Real48{};
    case 1: return Bit(1);
    case 2:
      r = N(std::ldexp(1.0L + static_cast<long double>(bits >> 24) * 0x1p-40L, -120 - static_cast<int>(bits >> 60)));
      break;
    default: {
      const int exponent = maxExponent - static_cast<int>((bits >> 8) % 40);
      long double v = std::ldexp(1.0L + static_cast<long double>(bits >> 25) * 0x1p-39L, exponent);
      r = N(bits & 16 ? -v : v);
    }
  }
  return r;
}

void RandomRecord(std::mt19937_64& rng, Net& net) {
  std::memset(&net, 0, sizeof net);
  net.inputCount = static_cast<std::uint16_t>(rng() % (MaxInputs + 1));
  net.neuronCount = static_cast<std::uint16_t>(rng() % (MaxNeurons + 1));
  net.layerCount = static_cast<std::uint16_t>(1 + rng() % MaxLayers);
  net.outputCount = static_cast<std::uint16_t>(rng() % (MaxOutputs + 1));
  if (rng() % 4 == 0) {  // the trainer's shape, whose fixed view is optimised most
    net.inputCount = 2;
    net.neuronCount = 3;
    net.layerCount = 2;
    net.outputCount = 1;
  }
  // Every field, in use or not, so that writes beyond the counts show.
  for (auto& input : net.inputs.at) input = RandomReal(rng, 1);
  auto fill = [&](Neuron& n) {
    for (auto& w : n.weight.at) w = RandomReal(rng, 1);
    for (auto& s : n.step.at) s = RandomReal(rng, -2);
    n.output = RandomReal(rng, 0);
    n.sum = RandomReal(rng, 3);
    n.bias = RandomReal(rng, 1);
    n.biasStep = RandomReal(rng, -2);
    n.delta = RandomReal(rng, -2);
  };
  for (auto& column : net.hidden.at)
    for (auto& n : column.at) fill(n);
  for (auto& n : net.outputs.at) fill(n);
  net.valid = rng() % 2 == 0;
}

TEST(PassEquivalence, RandomShapesAndRecordsMatchTheStraightforwardPass) {
  std::mt19937_64 rng(6);
  static Net got, want;
  for (int c = 0; c < 1500; ++c) {
    RandomRecord(rng, got);
    want = got;
    const auto index = static_cast<std::uint16_t>(1 + rng() % MaxOutputs);
    const Real48 target = RandomReal(rng, 0), rate = RandomReal(rng, 0), momentum = RandomReal(rng, 0);
    const int op = static_cast<int>(rng() % 3);
    for (int call = 0; call < 3; ++call) {
      if (op == 0) {
        Propagate(got);
        RefPropagate(want);
      } else if (op == 1) {
        const Real48 a = GetOutput(got, index);
        if (!want.valid) RefPropagate(want);
        ASSERT_EQ(Hex(a), Hex(want.outputs[index].output)) << "case " << c;
        Train(got, index, target, rate, momentum);
        RefTrain(want, index, target, rate, momentum);
      } else {
        Train(got, index, target, rate, momentum);
        RefTrain(want, index, target, rate, momentum);
      }
      ASSERT_TRUE(SameRecord(got, want)) << "case " << c << " (shape " << got.inputCount << "-" << got.neuronCount
                                         << "x" << got.layerCount << "-" << got.outputCount << ", index " << index
                                         << ", op " << op << ", call " << call << "): " << FirstDifference(got, want);
    }
  }
}

// --- The two shape views ---------------------------------------------------

TEST(PassEquivalence, RecordAndFixedShapeGiveTheSameRecords) {
  std::mt19937_64 rng(7);
  static Net fixed, record;
  for (int c = 0; c < 500; ++c) {
    RandomRecord(rng, fixed);
    fixed.inputCount = 2;
    fixed.neuronCount = 3;
    fixed.layerCount = 2;
    fixed.outputCount = 1;
    record = fixed;
    const Real48 target = RandomReal(rng, 0), rate = RandomReal(rng, 0), momentum = RandomReal(rng, 0);
    if (c % 2 == 0) {
      Propagate(fixed);
      PropagateAs(record, RecordShape(record));
    } else {
      Train(fixed, 1, target, rate, momentum);
      TrainAs(record, RecordShape(record), 1, target, rate, momentum);
    }
    ASSERT_TRUE(SameRecord(fixed, record)) << "case " << c << ": " << FirstDifference(fixed, record);
  }
}

// --- The narrowing helpers -------------------------------------------------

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

TEST(PassEquivalence, NarrowingHelpersAgreeWithTheReferenceRule) {
  std::mt19937_64 rng(8);
  for (int c = 0; c < 50'000; ++c) {
    const long double v = RandomExtended(rng, c);
    const std::optional<Real48> want = RefNarrowFast(v);
    if (!want) continue;  // above the range: fatal, tested with Narrow
    Real48 field{};
    const long double into = NarrowInto(field, v);
    ASSERT_EQ(Hex(field), Hex(*want)) << Hex(v);
    ASSERT_EQ(Hex(into), Hex(RefWidenFast(*want))) << Hex(v);
    ASSERT_EQ(Hex(NarrowValue(v)), Hex(RefWidenFast(*want))) << Hex(v);
    ASSERT_EQ(Hex(Narrow(v)), Hex(*want)) << Hex(v);
    ASSERT_EQ(Hex(Widen(*want)), Hex(RefWidenFast(*want)));
  }
}

// The batch forms: a batch either narrows every value as the rule does or
// reports that one of them needs the extended value. Batches of every size,
// mixing the edge values above with zeros of both signs and values at and
// below 2^-128.
TEST(PassEquivalence, BatchNarrowingAgreesWithTheReferenceRuleOrAsksForTheExtendedValues) {
  std::mt19937_64 rng(9);
  int fast = 0, slow = 0;
  for (int c = 0; c < 20'000; ++c) {
    const auto count = static_cast<std::uint32_t>(1 + rng() % 17);
    // Zeros and values below 2^-128 whose doubles show no midpoint pattern
    // (the test for one ignores the magnitude): never slow.
    const bool onlyEasy = c % 4 == 0;
    long double v[17];
    double values[17 + BatchSpare] = {}, packed[17 + BatchSpare];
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
      Real48 field;
      std::memcpy(field.bytes, &packed[i], 6);
      ASSERT_EQ(Hex(field), Hex(want[i])) << "case " << c << ": " << Hex(v[i]);
    }
  }
  // Both outcomes occurred, so both were checked.
  EXPECT_GT(fast, 0);
  EXPECT_GT(slow, 0);
}

TEST(PassEquivalence, BatchWideningAndPackingAgreeWithTheReferenceRule) {
  std::mt19937_64 rng(10);
  for (int c = 0; c < 5'000; ++c) {
    const auto count = static_cast<std::uint32_t>(1 + rng() % 17);
    Real48 r[17];
    double raw[17 + BatchSpare] = {}, wide[17 + BatchSpare], packed[17 + BatchSpare];
    for (std::uint32_t i = 0; i < count; ++i) {
      r[i] = RandomReal(rng, static_cast<int>(rng() % 216) - 90);
      if (rng() % 8 == 0) r[i].bytes[0] = 0;  // exponent 0 is zero, whatever the rest
      // Garbage above the six bytes is ignored.
      const std::uint64_t bits = (rng() << 48) | (std::uint64_t{r[i].bytes[5]} << 40) |
                                 (std::uint64_t{r[i].bytes[4]} << 32) | (std::uint64_t{r[i].bytes[3]} << 24) |
                                 (std::uint64_t{r[i].bytes[2]} << 16) | (std::uint64_t{r[i].bytes[1]} << 8) | r[i].bytes[0];
      std::memcpy(&raw[i], &bits, 8);
    }
    WidenDoubles(raw, wide, count);
    PackDoubles(wide, packed, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(Hex(static_cast<long double>(wide[i])), Hex(RefWidenFast(r[i]))) << Hex(r[i]);
      const Real48 canonical = r[i].bytes[0] == 0 ? Real48{} : r[i];
      Real48 back;
      std::memcpy(back.bytes, &packed[i], 6);
      ASSERT_EQ(Hex(back), Hex(canonical));
    }
  }
}

// --- Allocation ------------------------------------------------------------

TEST(PassEquivalence, PassesAllocateNothing) {
  static Trainer t;
  t = Trainer{};
  SetRandomState(3);
  StartTrainer(t);
  NullConsole console;
  const std::size_t before = allocations;
  for (int pass = 0; pass < 1000; ++pass) TrainingPass(t, console);
  EXPECT_EQ(allocations, before);
}

}  // namespace

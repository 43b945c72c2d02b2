// The optimised forward pass and training step against a straightforward
// one, bit for bit: the plain loops over the record, every value widened from
// its six bytes and narrowed back by the shared reference's integer rule.
// Covers the trainer's loop over many passes, random shapes and records, the
// two shape views of the 2-3-3-1 network, and that a pass allocates nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "net/any-shape.h"
#include "net/fast-pass.h"
#include "net/reference/straightforward-pass.h"
#include "net/extended/pass.h"
#include "numeric/simd/cpu.h"
#include "tests/support/reference.h"
#include "tests/support/test_scale.h"
#include "tests/support/x87.h"
#include "trainer/trainer.h"

using namespace xt;
using namespace xt::straightforward;

// Counts allocations, so a test can see that passes make none.
namespace {
std::size_t allocations = 0;
}
// Out of line, new and delete alike: inlined beside a new expression or a
// delete, malloc and free would draw a warning of mismatched allocation
// functions.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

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
  void Observe(const ReportRecord& r) { error = ToX87(r.error); }
};

// The passes the tests run, each under its own name: the vector pass in
// each form, the best first, and the extended pass. The AVX-512 form runs
// where the processor has it, and its source built for AVX2
// (Avx512OnAvx2) wherever AVX2 is, so that no test of that source waits on
// the machine. The vector pass exists on x86-64 alone (VectorCodeBuilt);
// elsewhere its tests skip and the extended pass's run by themselves.
enum class Pass { Avx512, Avx512OnAvx2, Avx2, Extended };
std::vector<Pass> PassesHere() {
  std::vector<Pass> passes;
  if (ProcessorHas(VectorIsa::Avx512)) passes.push_back(Pass::Avx512);
  for (const Pass p : {Pass::Avx512OnAvx2, Pass::Avx2, Pass::Extended}) passes.push_back(p);
  return passes;
}
const std::vector<Pass> Passes = PassesHere();
const char* NameOf(Pass p) {
  return p == Pass::Avx512 ? "Avx512" : p == Pass::Avx512OnAvx2 ? "Avx512OnAvx2" : p == Pass::Avx2 ? "Avx2" : "Extended";
}
void PrintTo(Pass p, std::ostream* os) { *os << NameOf(p); }
std::string PassParamName(const testing::TestParamInfo<Pass>& p) { return NameOf(p.param); }
bool IsVector(Pass p) { return p != Pass::Extended; }
VectorForm FormOf(Pass p) {
  return p == Pass::Avx512 ? VectorForm::Avx512 : p == Pass::Avx512OnAvx2 ? VectorForm::Avx512OnAvx2 : VectorForm::Avx2;
}
constexpr bool VectorPassBuilt = VectorCodeBuilt;

// Why a test of pass cannot run here, or nullptr where it can.
const char* Unavailable(Pass p) {
  if (!IsVector(p)) return nullptr;
  if (!VectorPassBuilt) return "no vector pass is built for this architecture";
  if (!HasVectorForm(FormOf(p))) return "this processor lacks AVX2, FMA or BMI2";
  return nullptr;
}
#define SKIP_IF_UNAVAILABLE(pass) \
  if (const char* why = Unavailable(pass)) GTEST_SKIP() << why

// Turns the vector pass on (in a form: by default the one in use) or off
// for a scope, and back as it was after it. inUse: the pass is on in that
// form.
struct FastPassAs {
  explicit FastPassAs(bool on, VectorForm form = VectorFormInUse())
      : wasOn(FastPassInUse()), wasForm(VectorFormInUse()) {
    const bool has = SetVectorForm(form);
    inUse = SetFastPass(on && has);
  }
  ~FastPassAs() {
    SetVectorForm(wasForm);
    SetFastPass(wasOn);
  }
  FastPassAs(const FastPassAs&) = delete;
  FastPassAs& operator=(const FastPassAs&) = delete;
  bool wasOn;
  VectorForm wasForm;
  bool inUse;
};
// FastPassAs for one of the tests' passes.
struct PassAs : FastPassAs {
  explicit PassAs(Pass p) : FastPassAs(IsVector(p), FormOf(p)) {}
};

// --- The trainer's loop ----------------------------------------------------

// The trainer started from seed, and the reference beside it from the same
// state; the generator is left as the trainer's start-up leaves it.
void StartBoth(Trainer& t, RefTrainer& ref, std::uint32_t seed) {
  ref = RefTrainer{};
  StartRun(t, FromState{seed});
  SetRandomState(seed);
  InitNet(ref.net, 2, 3, 2, 1);
  ref.rate = Bit(1);
}

// With the vector pass in each form (where the processor has it) and with
// the extended pass.
class TrainerLoop : public testing::TestWithParam<Pass> {};

TEST_P(TrainerLoop, MatchesTheStraightforwardPassForManyPasses) {
  SKIP_IF_UNAVAILABLE(GetParam());
  const PassAs on(GetParam());
  ASSERT_EQ(FastPassInUse(), IsVector(GetParam()));
  // A few seeds, each run long enough for the rate to fall well below 1 and
  // the weights to settle; every pass's record is compared.
  constexpr std::uint32_t seeds[] = {0, 1, 0x12345678, 0xDEADBEEF};
  constexpr int passes = 25'000;
  static Trainer t;
  static RefTrainer ref;
  for (const std::uint32_t seed : seeds) {
    StartBoth(t, ref, seed);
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

// The trainer's loop (RunTrainer), which hands the passes between two
// reports to the training pass in one call, against the straightforward
// pass: the generator, the rate, the count and the report after every pass,
// where the key test is asked; the whole record where the loop has ended,
// after a seeded number of passes (either pass stores its weights and
// steps as the call ends), and then goes on.
TEST_P(TrainerLoop, RunsThePassesOfTheStraightforwardPass) {
  SKIP_IF_UNAVAILABLE(GetParam());
  const PassAs on(GetParam());
  constexpr std::uint32_t seeds[] = {2, 0xCAFEF00D};
  constexpr int passes = 12'345;
  static Trainer t;
  static RefTrainer ref;
  for (const std::uint32_t seed : seeds) {
    StartBoth(t, ref, seed);
    // The reference keeps its own generator state beside the loop's.
    std::uint32_t refState = GetRandomState();
    ErrorConsole console;
    std::mt19937 stops(seed);
    int pass = 0;
    bool same = true;
    while (same && pass < passes) {
      const int stop = std::min(passes, pass + 1 + static_cast<int>(stops() % 250));
      RunTrainer(t, console, [&] {
        const std::uint32_t loopState = GetRandomState();
        SetRandomState(refState);
        long double reported = -1;
        RefTrainingPass(ref, reported);
        refState = GetRandomState();
        SetRandomState(loopState);
        same = loopState == refState && Hex(t.rate) == Hex(ref.rate) && t.iteration == ref.iteration &&
               (reported < 0 || Hex(console.error) == Hex(reported));
        ++pass;
        return !same || pass == stop;
      });
      same = same && SameRecord(t.net, ref.net);
    }
    ASSERT_TRUE(same) << "seed " << seed << ", pass " << pass << ": " << FirstDifference(t.net, ref.net);
    ASSERT_EQ(pass, passes);
  }
}

INSTANTIATE_TEST_SUITE_P(PassEquivalence, TrainerLoop, testing::ValuesIn(Passes), PassParamName);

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
  for (int c = 0; c < Scaled(1500); ++c) {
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
      PropagateAnyShape(record);
    } else {
      Train(fixed, 1, target, rate, momentum);
      TrainAnyShape(record, 1, target, rate, momentum);
    }
    ASSERT_TRUE(SameRecord(fixed, record)) << "case " << c << ": " << FirstDifference(fixed, record);
  }
}

// --- The vector pass at its rare lanes -------------------------------------

// The vector pass decides a value from a double near its extended value and
// hands the cases the double cannot decide to the extended pass. The records
// below are aimed at those cases: sums exactly on a 40-bit midpoint or a
// unit beside it, terms that cancel, values near 2^-128 and near the end of
// the range, and logistics that are 1, nearly 1 or nearly 2^-128.

long double Ulp(long double v) { return std::ldexp(1.0L, std::ilogb(v) - 39); }
// The stored value units steps from r (r itself for zero).
Real48 Nudge(Real48 r, int units) {
  const long double v = Value(r);
  return v == 0 ? r : N(v + units * Ulp(v));
}
Real48 Signed(std::mt19937_64& rng, long double v) { return N(rng() % 2 ? -v : v); }

// The stored value nearest to the sum whose logistic is 1 - (2m + 1) 2^-41:
// a midpoint just below 1, hit by the double of the logistic itself.
Real48 NearlyOneSum(int m) {
  const long double below = (2 * m + 1) * 0x1p-41L;
  return N(std::log((1.0L - below) / below));
}

// A weight, bias or input for an edge record.
Real48 EdgeReal(std::mt19937_64& rng, bool huge) {
  const std::uint64_t b = rng();
  const auto odd = static_cast<long double>(1 + 2 * ((b >> 8) % 8));  // few significant bits
  const int pick = static_cast<int>(b % 16);
  switch (pick) {
    case 0: return Real48{};
    case 1: return Signed(rng, 1);
    case 2:
    case 3:
    case 4: return Signed(rng, std::ldexp(odd, -4 + static_cast<int>((b >> 12) % 6)));
    case 5: return Signed(rng, std::ldexp(odd, -44 + static_cast<int>((b >> 12) % 8)));  // a few units of 1
    case 6: return Signed(rng, std::ldexp(odd, -70 + static_cast<int>((b >> 12) % 10)));  // times e^-45: near 2^-128
    case 7:
      if (b & (1u << 20))  // at and below 2^-128
        return Signed(rng, std::ldexp(odd, -131 + static_cast<int>((b >> 12) % 8)));
      // 2^-128 (1 - 2^-k): times an input 1 + 2^-k it lies below 2^-128 by
      // less than a double's unit.
      return Signed(rng, std::ldexp(1.0L - std::ldexp(1.0L, -25 - static_cast<int>((b >> 12) % 11)),
                                    -128 + static_cast<int>((b >> 16) % 2)));
    case 8: return Nudge(NearlyOneSum(static_cast<int>((b >> 12) % 3)), static_cast<int>((b >> 16) % 3) - 1);
    case 9: return Signed(rng, 44.0L + static_cast<long double>((b >> 12) % 8));  // a logistic of 1, or e^-sum
    case 10: return N(-88.72L - static_cast<long double>((b >> 12) % 64) * 0x1p-8L);  // a logistic near 2^-128
    case 11:
      if (huge)  // only the output neuron's, only for the forward pass: the sum stays below 2^127
        return Signed(rng, std::ldexp(1.0L + static_cast<long double>((b >> 12) % 8) / 8, 122 + static_cast<int>((b >> 16) % 3)));
      [[fallthrough]];
    default: return RandomReal(rng, 1);
  }
}

// The running sum of a neuron's first `terms` terms, as the reference forms it.
template <class Incoming>
Real48 PartialSum(const Neuron& neuron, std::uint32_t terms, Incoming incoming) {
  Real48 sum{};
  for (std::uint32_t k = 1; k <= terms; ++k) sum = N(Value(sum) + Value(neuron.weight[k]) * Value(incoming(k)));
  return sum;
}

// Sometimes makes one of the neuron's later terms or its bias cancel the
// running sum before it, exactly or to a unit or two.
template <class Incoming>
void MaybeCancel(std::mt19937_64& rng, Neuron& neuron, std::uint32_t count, Incoming incoming) {
  if (rng() % 2) return;
  const auto t = static_cast<std::uint32_t>(2 + rng() % count);  // term 2..count, or count + 1: the bias
  const int units = static_cast<int>(rng() % 5) - 2;
  const long double s = Value(PartialSum(neuron, t - 1, incoming));
  if (t <= count) {
    const long double x = Value(incoming(t));
    if (std::fabs(x) < 0x1p-8L || std::fabs(s / x) > 100) return;
    neuron.weight[t] = Nudge(N(-s / x), units);
  } else {
    neuron.bias = Nudge(N(-s), units);
  }
}

// An old step for which momentum*step + dx, as one extended formula,
// lies within a double's unit of a 40-bit midpoint, where the vector pass's
// two roundings may have crossed it: old steps around the one for a
// midpoint near 2 dx (or 1), until one comes that close to a midpoint.
Real48 StepBesideMidpoint(std::mt19937_64& rng, long double mu, long double dx) {
  const long double near = std::ldexp(dx == 0 ? 1.0L : std::fabs(dx), 1 + static_cast<int>(rng() % 2));
  const long double unit = Ulp(near);
  const long double midpoint = (rng() % 2 ? -1 : 1) * (std::floor(near / unit) + 0.5L) * unit;
  const long double start = Value(N((midpoint - dx) / mu));
  // A momentum of few bits keeps momentum*step on a grid too coarse to come
  // that close: the step for the midpoint itself is the nearest then.
  int exponent;
  if (start == 0 || std::fmod(std::ldexp(std::frexp(mu, &exponent), 24), 1.0L) == 0) return N(start);
  const long double stepUnit = Ulp(start);  // the candidates stay in start's binade
  long double step = start;
  for (int k = 0; k < 1024; ++k) {
    step = start + (k % 2 ? -(k / 2) : k / 2) * stepUnit;
    const long double formed = std::fabs(mu * step + dx), u = Ulp(formed);
    const long double above = formed / u - std::floor(formed / u);  // in units of 40 bits
    if (std::fabs(above - 0.5L) <= 0x1p-13L) break;  // within one unit of 53 bits
  }
  return N(step);
}

// Old steps aimed at the update's cases: momentum*step cancelling d*x, the
// new step cancelling the weight (weight + rate*step near 0), either sum of
// two values an exponent apart (a midpoint half the time), or the new step's
// extended value beside a midpoint.
void AimSteps(std::mt19937_64& rng, Net& net, Real48 rate, Real48 momentum, Real48 target) {
  static Net trained;
  trained = net;
  trained.valid = false;
  RefTrain(trained, 1, target, rate, momentum);
  const long double mu = Value(momentum), r = Value(rate);
  if (mu == 0 || r == 0) return;
  auto aim = [&](Real48& step, const Real48& weight, long double d, long double x) {
    const long double w = Value(weight);
    const int units = static_cast<int>(rng() % 3) - 1;
    switch (rng() % 6) {
      case 0: step = Nudge(N(-d * x / mu), units); break;                      // the new step near 0
      case 1: step = N((Value(Nudge(N(-w / r), units)) - d * x) / mu); break;     // the new weight near 0
      case 2: step = N(d * x * (rng() % 2 ? 2.0L : -0.5L) / mu); break;       // the new step a midpoint
      case 3: step = N((w * (rng() % 2 ? 2.0L : -0.5L) / r - d * x) / mu); break;  // the new weight a midpoint
      case 4: step = StepBesideMidpoint(rng, mu, d * x); break;
      default: break;
    }
  };
  auto neuron = [&](Neuron& n, const Neuron& after, std::uint32_t count, auto incoming) {
    const long double d = Value(after.delta);
    for (std::uint32_t k = 1; k <= count; ++k) aim(n.step[k], n.weight[k], d, Value(incoming(k)));
    aim(n.biasStep, n.bias, d, 1.0L);
  };
  for (std::uint32_t i = 1; i <= 3; ++i) {
    neuron(net.hidden[i][1], trained.hidden[i][1], 2, [&](std::uint32_t k) { return trained.inputs[k]; });
    neuron(net.hidden[i][2], trained.hidden[i][2], 3, [&](std::uint32_t k) { return trained.hidden[k][1].output; });
  }
  neuron(net.outputs[1], trained.outputs[1], 3, [&](std::uint32_t k) { return trained.hidden[k][2].output; });
}

// A 2-3-3-1 record of edge values; `huge` lets the output neuron's weights
// reach 2^124, for the forward pass only (the training step's exponential
// of such a sum ends the program).
void EdgeRecord(std::mt19937_64& rng, Net& net, bool huge) {
  RandomRecord(rng, net);
  net.inputCount = 2;
  net.neuronCount = 3;
  net.layerCount = 2;
  net.outputCount = 1;
  net.valid = false;
  // Inputs 0 and 1 mostly, else short or 1 + 2^-k, so that the sums stay
  // well inside the exponential's range.
  for (Real48& input : {std::ref(net.inputs[1]), std::ref(net.inputs[2])}) {
    const std::uint64_t b = rng();
    if (b % 4)
      input = Bit(static_cast<int>(b % 2));
    else if (b & 4)
      input = Signed(rng, std::ldexp(static_cast<long double>(1 + 2 * ((b >> 8) % 8)), -4 - static_cast<int>((b >> 12) % 4)));
    else
      input = Signed(rng, std::ldexp(1.0L + std::ldexp(b & 8 ? 1.0L : -1.0L, -25 - static_cast<int>((b >> 16) % 11)),
                                     -static_cast<int>((b >> 20) % 2)));
  }
  auto fill = [&](Neuron& n, bool h) {
    for (std::uint32_t k = 1; k <= 3; ++k) n.weight[k] = EdgeReal(rng, h);
    n.bias = EdgeReal(rng, h);
  };
  for (std::uint32_t i = 1; i <= 3; ++i) {
    fill(net.hidden[i][1], false);
    fill(net.hidden[i][2], false);
  }
  fill(net.outputs[1], huge);
  // Layer by layer, each on the outputs the reference gives the one below.
  static Net below;
  for (std::uint32_t i = 1; i <= 3; ++i)
    MaybeCancel(rng, net.hidden[i][1], 2, [&](std::uint32_t k) { return net.inputs[k]; });
  below = net;
  RefPropagate(below);
  for (std::uint32_t i = 1; i <= 3; ++i)
    MaybeCancel(rng, net.hidden[i][2], 3, [&](std::uint32_t k) { return below.hidden[k][1].output; });
  below = net;
  RefPropagate(below);
  if (!huge) MaybeCancel(rng, net.outputs[1], 3, [&](std::uint32_t k) { return below.hidden[k][2].output; });
}

// Whether every weight and bias in use is below 256, so that no sum of the
// next pass reaches the exponential's end (about 11356).
bool WithinExpRange(const Net& net) {
  auto small = [](const Neuron& n) {
    for (std::uint32_t k = 1; k <= 3; ++k)
      if (std::fabs(Value(n.weight[k])) >= 256) return false;
    return std::fabs(Value(n.bias)) < 256;
  };
  for (std::uint32_t i = 1; i <= 3; ++i)
    if (!small(net.hidden[i][1]) || !small(net.hidden[i][2])) return false;
  return small(net.outputs[1]);
}

// Rates and momentums with few significant bits, the trainer's, or any.
Real48 EdgeFactor(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return Momentum;
    case 1: return N(std::ldexp(static_cast<long double>(1 + 2 * (rng() % 4)), -static_cast<int>(1 + rng() % 4)));
    default: return N(0.25L + static_cast<long double>(rng() >> 12) * 0x1p-52L);
  }
}

// The training steps of an edge record as a source for FastTrainSteps:
// `calls` times the step's target and rate; a valid record (op 2) before
// the first. On either pass the record holds a run's weights and steps
// only once it ends.
struct StepsRun {
  int op, calls;
  Real48 target, rate;
  Net* net;
  int call = 0;

  static bool Next(void* context, TrainingStep& step) {
    auto& r = *static_cast<StepsRun*>(context);
    if (r.call == r.calls) return false;
    if (r.op == 2 && r.call == 0) (void)GetOutput(*r.net, 1);
    step = TrainingStep{r.target, r.rate, StoredDouble(r.target), StoredDouble(r.rate)};
    ++r.call;
    return true;
  }
};

// The edge records of one part: `cases` records from its seed, each through
// the pass in use (the vector pass if `vector`, else the extended pass) and
// the reference: a forward pass or a training step (from a stale record or
// a valid one), then a training step.
void RunEdgeRecords(std::uint64_t seed, int cases, bool vector) {
  std::mt19937_64 rng(seed);
  const char* name = vector ? "vector pass " : "extended pass ";
  static Net got, want, start, steps, after[2];
  for (int c = 0; c < cases; ++c) {
    const int op = static_cast<int>(rng() % 3);
    EdgeRecord(rng, want, op == 0 && rng() % 2);
    const Real48 rate = EdgeFactor(rng), momentum = EdgeFactor(rng);
    const Real48 target = rng() % 2 ? Bit(static_cast<int>(rng() % 2)) : EdgeReal(rng, false);
    if (op != 0) AimSteps(rng, want, rate, momentum, target);
    got = start = want;
    int calls = 0;
    for (int call = 0; call < (op == 0 ? 1 : 2); ++call) {
      if (call == 1 && !WithinExpRange(want)) break;
      if (op == 0)
        Propagate(got);
      else {
        if (op == 2 && call == 0) (void)GetOutput(got, 1);  // valid: the step recalls the forward pass
        Train(got, 1, target, rate, momentum);
      }
      if (op == 0) {
        RefPropagate(want);
      } else {
        if (op == 2 && call == 0) RefPropagate(want);
        RefTrain(want, 1, target, rate, momentum);
      }
      ASSERT_TRUE(SameRecord(got, want)) << "seed " << seed << ", case " << c << ", op " << op << ", call " << call
                                         << ": " << name << FirstDifference(got, want);
      after[call] = want;
      calls = call + 1;
    }
    // The same steps in one run (FastTrainSteps), which keeps the weights
    // and steps widened from one step to the next: a run of each length,
    // against the single steps.
    for (int length = 1; op != 0 && length <= calls; ++length) {
      StepsRun run{op, length, target, rate, &steps};
      steps = start;
      FastTrainSteps(steps, momentum, StepSource{&StepsRun::Next, &run});
      ASSERT_EQ(run.call, length);
      ASSERT_TRUE(SameRecord(steps, after[length - 1])) << "seed " << seed << ", case " << c << ": a run of " << length
                                                        << " steps on the " << name << FirstDifference(steps, after[length - 1]);
    }
  }
}

// The edge records in parts, which ctest runs side by side. Each part also
// checks that its records still take every way back to the extended form,
// the vector pass's and the extended pass's own from its quick forms
// (counted in debug builds): a change to the records, or to the pass, that
// stops reaching one shows here.
constexpr int EdgeParts = 4, EdgeCasesPerPart = 5'000;
constexpr std::uint64_t EdgeSeed = 11;

// Each part on each pass.
class EdgeRecords : public testing::TestWithParam<std::tuple<int, Pass>> {};
INSTANTIATE_TEST_SUITE_P(PassEquivalence, EdgeRecords, testing::Combine(testing::Range(0, EdgeParts), testing::ValuesIn(Passes)),
                         [](const testing::TestParamInfo<std::tuple<int, Pass>>& p) {
                           return std::to_string(std::get<0>(p.param)) + NameOf(std::get<1>(p.param));
                         });

TEST_P(EdgeRecords, GiveTheStraightforwardPassesBytes) {
  const auto [part, pass] = GetParam();
  SKIP_IF_UNAVAILABLE(pass);
  const PassAs on(pass);
  [[maybe_unused]] std::uint64_t before[FastPathCount];
  for (int p = 0; p < FastPathCount; ++p) before[p] = FastPathTaken(static_cast<FastPath>(p));
#ifndef NDEBUG
  std::uint64_t quickBefore[QuickPathCount];
  for (int p = 0; p < QuickPathCount; ++p) quickBefore[p] = quickPathsTaken[p];
#endif
  RunEdgeRecords(EdgeSeed + static_cast<std::uint64_t>(part), EdgeCasesPerPart, IsVector(pass));
#ifndef NDEBUG
  if (IsVector(pass)) {
    constexpr const char* names[FastPathCount] = {
      "HiddenSums",      "FormedLogistics",       "ExtendedLogistics", "HiddenOutputs",    "OutputSum",
      "OutputErrorTerm", "EarlyFormedErrorTerms", "EarlyErrorTerms",   "FormedErrorTerms", "Updates"};
    for (int p = 0; p < FastPathCount; ++p) {
      const std::uint64_t taken = FastPathTaken(static_cast<FastPath>(p)) - before[p];
      std::printf("%-21s taken %llu times\n", names[p], static_cast<unsigned long long>(taken));
      EXPECT_GT(taken, 0u) << names[p] << " is no longer reached";
    }
  } else {
    constexpr const char* quickNames[QuickPathCount] = {"Outputs", "Slopes", "ErrorTerms", "OutputErrorTerm"};
    for (int p = 0; p < QuickPathCount; ++p) {
      const std::uint64_t taken = quickPathsTaken[p] - quickBefore[p];
      std::printf("quick %-14s taken %llu times\n", quickNames[p], static_cast<unsigned long long>(taken));
      EXPECT_GT(taken, 0u) << "the extended pass's " << quickNames[p] << " is no longer reached";
    }
  }
#endif
}

// Where a record ends the program, the vector pass ends it with the runtime
// error the extended pass meets first: a logistic's exponential (205 from
// 12000, 207 from 30000) against a sum or an update beyond the stored range
// (205), in either order, within a layer and across layers.
constexpr double Largest = 0x1.fffffffffep126;  // the largest stored real

struct FatalCase {
  const char* what;
  void (*build)(Net&);
  bool train;
  int code;
};

// Inputs 1 and 1, every weight, bias and step 0: each hidden sum is its bias.
void FatalBase(Net& net) {
  std::memset(&net, 0, sizeof net);
  net.inputCount = 2;
  net.neuronCount = 3;
  net.layerCount = 2;
  net.outputCount = 1;
  net.inputs[1] = net.inputs[2] = Bit(1);
}
// A sum beyond the range: largest + largest, on inputs of 1.
void Overflowing(Neuron& n) { n.weight[1] = n.bias = N(Largest); }

const FatalCase fatalCases[] = {
    {"layer 1: a logistic, then a sum beyond the range",
     [](Net& net) {
       net.hidden[1][1].bias = N(30000);
       Overflowing(net.hidden[2][1]);
     },
     false, 207},
    {"layer 1: a sum beyond the range, then a logistic",
     [](Net& net) {
       Overflowing(net.hidden[2][1]);
       net.hidden[3][1].bias = N(30000);
     },
     false, 205},
    {"a logistic in layer 1, a sum beyond the range in layer 2",
     [](Net& net) {
       net.hidden[3][1].bias = N(-30000);
       Overflowing(net.hidden[1][2]);
     },
     false, 207},
    {"a sum beyond the range in layer 1, a logistic in layer 2",
     [](Net& net) {
       Overflowing(net.hidden[3][1]);
       net.hidden[1][2].bias = N(30000);
     },
     false, 205},
    {"layer 2: the third logistic fails, the second sum reaches 2^126",
     [](Net& net) {
       net.hidden[2][2].bias = N(0x1p126);
       net.hidden[3][2].bias = N(-12000);
     },
     false, 207},
    {"layer 2: the first logistic at 12000, the third 30000",
     [](Net& net) {
       net.hidden[1][2].bias = N(12000);
       net.hidden[3][2].bias = N(30000);
     },
     false, 205},
    {"the output's sum beyond the range",
     [](Net& net) {
       net.outputs[1].weight[2] = N(Largest);
       net.outputs[1].bias = N(Largest);
     },
     false, 205},
    {"the output's sum a double below 2^127, rounding beyond the range",
     [](Net& net) {
       net.outputs[1].weight[2] = N(0x1p87);  // times a logistic of 1/2
       net.outputs[1].bias = N(Largest);
     },
     false, 205},
    {"the output's exponential, before any update beyond the range",
     [](Net& net) {
       net.outputs[1].bias = N(30000);
       net.hidden[1][1].biasStep = N(Largest);
     },
     true, 207},
    {"a step beyond the range",
     [](Net& net) { net.hidden[2][2].step[3] = N(Largest); },
     true, 205},
    {"a weight beyond the range",  // on an input of 0, which no sum sees
     [](Net& net) {
       net.inputs[2] = Real48{};
       net.hidden[1][1].weight[2] = N(Largest);
       net.hidden[1][1].step[2] = N(Largest / 2);
     },
     true, 205},
};

void RunFatal(const FatalCase& c, bool vector) {
  static Net net;
  FatalBase(net);
  c.build(net);
  SCOPED_TRACE(std::string(c.what) + (vector ? ", vector pass" : ", extended pass"));
  EXPECT_EXIT(
      {
        SetFastPass(vector);
        dup2(2, 1);  // the report goes to standard output
        if (c.train)
          Train(net, 1, Bit(0), N(2), N(1.5L));
        else
          Propagate(net);
      },
      testing::ExitedWithCode(c.code), "Runtime error " + std::to_string(c.code) + " at [0-9A-F]{4}:[0-9A-F]{4}\\.");
}

class PassEquivalenceDeathTest : public testing::TestWithParam<Pass> {};
INSTANTIATE_TEST_SUITE_P(Passes, PassEquivalenceDeathTest, testing::ValuesIn(Passes), PassParamName);

TEST_P(PassEquivalenceDeathTest, EachPassEndsWithTheExtendedPassesFirstError) {
  SKIP_IF_UNAVAILABLE(GetParam());
  const PassAs pass(GetParam());
  for (const FatalCase& c : fatalCases) RunFatal(c, IsVector(GetParam()));
}

// A runtime error inside a run of steps meets the record that the single
// steps leave there, on either pass: each case below ends the program in
// the third step, at another stage, while the other weights, the sums and
// the error terms move at every step (and the value that ends it grows at
// every step, so that a record holding another step's shows); the fatal
// flush throws past the report, as the survey's does.
struct RunFaulted {};
void ThrowRunFault() { throw RunFaulted{}; }

struct CountedSteps {
  int left;
  Real48 rate;
  static bool Next(void* context, TrainingStep& step) {
    auto& c = *static_cast<CountedSteps*>(context);
    step = TrainingStep{Bit(1), c.rate, 1.0, StoredDouble(c.rate)};
    return c.left-- > 0;
  }
};

struct RunFaultCase {
  const char* what;
  void (*build)(Net&);
  long double rate;
};
// On FatalBase with input 2 at 0 and a few weights of 0.5, so that every
// layer's error terms are nonzero; momentum 1.5. A bias step of 2000 takes
// its bias to about 6000 and then 15000, where the logistic's exponential
// (or the output error term's) ends the program.
const RunFaultCase runFaultCases[] = {
    {"a weight beyond the range in the updates",  // on the input of 0, which no sum sees
     [](Net& net) {
       net.hidden[1][1].weight[2] = N(-Largest);
       net.hidden[1][1].step[2] = N(Largest / 4);
     },
     2},
    {"a step beyond the range in the updates",
     [](Net& net) { net.hidden[1][1].step[2] = N(Largest / 3); }, 0.5L},
    {"a logistic of the first layer", [](Net& net) { net.hidden[2][1].biasStep = N(2000); }, 2},
    {"a logistic of the second layer", [](Net& net) { net.hidden[3][2].biasStep = N(2000); }, 2},
    {"the output error term", [](Net& net) { net.outputs[1].biasStep = N(2000); }, 2},
};

// Each test on each pass.
class EachPass : public testing::TestWithParam<Pass> {};
INSTANTIATE_TEST_SUITE_P(PassEquivalence, EachPass, testing::ValuesIn(Passes), PassParamName);

TEST_P(EachPass, ARuntimeErrorInARunOfStepsMeetsTheRecordOfTheSingleSteps) {
  SKIP_IF_UNAVAILABLE(GetParam());
  const bool vector = IsVector(GetParam());
  const char* name = vector ? "vector pass" : "extended pass";
  static Net start, want, single, run;
  const Real48 momentum = N(1.5L);
  SetFatalFlush(ThrowRunFault);
  for (const RunFaultCase& c : runFaultCases) {
    SCOPED_TRACE(c.what);
    FatalBase(start);
    start.inputs[2] = Real48{};
    for (std::uint32_t k = 1; k <= 3; ++k) start.outputs[1].weight[k] = start.hidden[k][2].weight[k] = N(0.5L);
    c.build(start);
    const Real48 rate = N(c.rate);
    // The single steps, on the extended pass (the record every pass must
    // leave) and on the pass under test.
    for (int i = 0; i < (vector ? 2 : 1); ++i) {
      const Pass p = i == 0 ? Pass::Extended : GetParam();
      const PassAs pass(p);
      Net& net = i == 0 ? want : single;
      net = start;
      int steps = 0;
      try {
        for (; steps < 5; ++steps) Train(net, 1, Bit(1), rate, momentum);
      } catch (const RunFaulted&) {
      }
      EXPECT_EQ(steps, 2) << NameOf(p);
    }
    if (vector) {
      EXPECT_TRUE(SameRecord(single, want)) << FirstDifference(single, want);
    }
    // The run of steps.
    const PassAs pass(GetParam());
    run = start;
    CountedSteps source{5, rate};
    bool faulted = false;
    try {
      FastTrainSteps(run, momentum, StepSource{&CountedSteps::Next, &source});
    } catch (const RunFaulted&) {
      faulted = true;
    }
    EXPECT_TRUE(faulted) << name;
    EXPECT_EQ(source.left, 2) << name;
    EXPECT_TRUE(SameRecord(run, want)) << name << ": " << FirstDifference(run, want);
  }
  SetFatalFlush(nullptr);
}

// A step source may run the forward pass only before a run's first step:
// after it the record holds older weights, and a pass that took its
// forward pass would give other bits than the single steps. Both passes
// assert it the same way; this source breaks it before the fourth step of
// six.
struct PeekingSteps {
  Net& net;
  int taken = 0;
  static bool Next(void* context, TrainingStep& step) {
    auto& p = *static_cast<PeekingSteps*>(context);
    if (++p.taken == 4) (void)GetOutput(p.net, 1);
    step = TrainingStep{Bit(1), Bit(1), 1.0, 1.0};
    return p.taken <= 6;
  }
};

class StepSourceContractDeathTest : public testing::TestWithParam<Pass> {};
INSTANTIATE_TEST_SUITE_P(PassEquivalence, StepSourceContractDeathTest, testing::ValuesIn(Passes), PassParamName);

TEST_P(StepSourceContractDeathTest, AForwardPassAfterTheFirstStepIsAsserted) {
#ifdef NDEBUG
  GTEST_SKIP() << "a release build: the step source's contract is the caller's alone";
#else
  SKIP_IF_UNAVAILABLE(GetParam());
  const PassAs pass(GetParam());
  static Trainer t;
  StartRun(t, FromState{0});
  PeekingSteps peeking{t.net};
  EXPECT_DEATH(FastTrainSteps(t.net, Momentum, StepSource{&PeekingSteps::Next, &peeking}),
               "step source ran the forward pass after the run's first step");
  // Before the first step it may.
  struct Early {
    int taken = 0;
    Net* net;
    static bool Next(void* context, TrainingStep& step) {
      auto& e = *static_cast<Early*>(context);
      if (e.taken++ == 0) (void)GetOutput(*e.net, 1);
      step = TrainingStep{Bit(1), Bit(1), 1.0, 1.0};
      return e.taken <= 6;
    }
  } early{0, &t.net};
  FastTrainSteps(t.net, Momentum, StepSource{&Early::Next, &early});
  EXPECT_EQ(early.taken, 7);
#endif
}

// The smallest record of the edge records' kind that showed a fault: a
// hidden logistic of exactly 1 (sum 64) meets a negative weighted error sum,
// so its error term g (1 - g) s is formed as -0. The vector pass narrows it
// by adding to the double's bits as signed lanes, which overflows there:
// the same bytes on the machine, but undefined, and fatal under the
// sanitizers.
TEST_P(EachPass, ALogisticOfOneBesideANegativeErrorSumGivesTheSameBytes) {
  SKIP_IF_UNAVAILABLE(GetParam());
  static Net got, want;
  FatalBase(want);
  want.hidden[1][1].bias = N(64);           // g = 1 exactly
  want.hidden[1][2].weight[1] = N(-1);      // s of hidden[1][1] is -1 times the error term above
  want.outputs[1].weight[1] = N(1);
  got = want;
  {
    const PassAs pass(GetParam());
    Train(got, 1, Bit(1), N(0.5L), Momentum);
  }
  RefTrain(want, 1, Bit(1), N(0.5L), Momentum);
  EXPECT_TRUE(SameRecord(got, want)) << NameOf(GetParam()) << " " << FirstDifference(got, want);
}

// --- Allocation ------------------------------------------------------------

TEST(PassEquivalence, PassesAllocateNothing) {
  static Trainer t;
  StartRun(t, FromState{3});
  NullConsole console;
  const std::size_t before = allocations;
  for (int pass = 0; pass < 1000; ++pass) TrainingPass(t, console);
  EXPECT_EQ(allocations, before);
}

}  // namespace
